# kelmi_embed_text(<target> <symbol> <file>): compiles <file> into <target> as
#   extern const std::string_view <symbol>;   (namespace kelmi::embedded)
# declared in the generated header "kelmi/embedded/<symbol>.h". The file stays a real file in the
# tree; the bytes are embedded at build time.
function(kelmi_embed_text target symbol file)
  set(out_dir ${PROJECT_BINARY_DIR}/generated/kelmi/embedded)
  set(cpp ${out_dir}/${symbol}.cpp)
  set(hdr ${out_dir}/${symbol}.h)
  add_custom_command(
    OUTPUT ${cpp} ${hdr}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DCPP=${cpp} -DHDR=${hdr} -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_text.cmake
    DEPENDS ${file} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_text.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  # The generating rule lives in this directory, so the object library that uses it does too.
  add_library(${symbol}_embedded OBJECT ${cpp} ${hdr})
  target_include_directories(${symbol}_embedded PUBLIC ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${symbol}_embedded)
endfunction()
