# kelmi_desktop_test(NAME <ctest name> FILE <pytest file> [EXE <target>] [TIMEOUT <s>]
#                    [ENV <VAR=value>...] [SESSION <session.sh flag>...])
# Registers a CTest test that runs the pytest file in a private sandbox and desktop session
# (tests/platform/sandbox.sh, session.sh --display: Xvfb with openbox, private D-Bus with
# gnome-keyring, the test host names and CA) with the harness plugin kelmi_desktop loaded.
# KELMI_EXE names the program under test: kelmi-notes-wiki, or the target given as EXE.
# SESSION adds flags of session.sh (--no-keyring, --stuck-keyring).
# Nothing is registered unless KELMI_DESKTOP_TESTS is ON.
include_guard(GLOBAL)

function(kelmi_desktop_test)
  cmake_parse_arguments(arg "" "NAME;FILE;EXE;TIMEOUT" "ENV;SESSION" ${ARGN})
  if(NOT KELMI_DESKTOP_TESTS)
    return()
  endif()
  if(NOT arg_NAME OR NOT arg_FILE)
    message(FATAL_ERROR "kelmi_desktop_test: NAME and FILE are required")
  endif()
  if(NOT arg_EXE)
    set(arg_EXE kelmi-notes-wiki)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 240)
  endif()
  get_filename_component(file ${arg_FILE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(platform ${PROJECT_SOURCE_DIR}/tests/platform)
  set(harness ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/harness)
  add_test(NAME ${arg_NAME}
           COMMAND ${CMAKE_COMMAND} -E env
                   KELMI_EXE=$<TARGET_FILE:${arg_EXE}>
                   KELMI_BUILD_DIR=${PROJECT_BINARY_DIR}
                   PYTHONPATH=${harness}:${platform}
                   PYTHONDONTWRITEBYTECODE=1
                   ${arg_ENV}
                   ${platform}/sandbox.sh ${platform}/session.sh --display ${arg_SESSION}
                   /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider -p kelmi_desktop ${file})
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS desktop)
endfunction()
