# kelmi_use_recorder(<target>): gives a test target the recorders that stand in for the programs
# the shell starts: stand_in.h on its include path and KELMI_RECORDER_SCRIPT naming recorder.sh.
include_guard(GLOBAL)

function(kelmi_use_recorder target)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  target_compile_definitions(${target} PRIVATE
                             KELMI_RECORDER_SCRIPT="${CMAKE_CURRENT_FUNCTION_LIST_DIR}/recorder.sh")
endfunction()
