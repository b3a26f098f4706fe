# Build-time embedding of files into C++ sources (see embed/embed_asset.cc).
#
# tessary_embed(<output.cc> MODE brotli|rgba INPUT <file> NAMESPACE <ns> SYMBOL <name>)
# adds a rule that regenerates <output.cc> (in the current binary folder)
# whenever the input or the tool changes.
pkg_check_modules(TESSARY_PNG REQUIRED IMPORTED_TARGET libpng)

add_executable(tessary_embed ${CMAKE_CURRENT_LIST_DIR}/embed/embed_asset.cc)
target_link_libraries(tessary_embed PRIVATE PkgConfig::BROTLI PkgConfig::TESSARY_PNG)
# A build tool: never instrumented, whatever the tree is built for.
target_compile_options(tessary_embed PRIVATE -fno-sanitize=all)
target_link_options(tessary_embed PRIVATE -fno-sanitize=all)

function(tessary_embed output)
  cmake_parse_arguments(A "" "MODE;INPUT;NAMESPACE;SYMBOL" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${output})
  add_custom_command(OUTPUT ${out}
    COMMAND tessary_embed ${A_MODE} ${A_INPUT} ${out} ${A_NAMESPACE} ${A_SYMBOL}
    DEPENDS tessary_embed ${A_INPUT}
    COMMENT "Embedding ${A_INPUT}"
    VERBATIM)
endfunction()
