# The node's file operations, uploads and transfers, with their tests and
# the upload helper the crash test kills. Included from the node's build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/grants.cmake)

set(_fs_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_fs
  SOURCES
    ${_fs_dir}/fs.cc
    ${_fs_dir}/fs_walk.cc
    ${_fs_dir}/write.cc
    ${_fs_dir}/transfer.cc
    ${_fs_dir}/contained.cc
  DEPS tessary_node_grants tessary_proto tessary_domain tessary_computerspec tessary_json tessary_id
    tessary_utf8 tessary_context tessary_platform OpenSSL::Crypto)

# Uploads a file in chunks through the file layer, announcing each chunk,
# so the crash test can kill it in the middle.
add_executable(fs_upload_helper ${_fs_dir}/fs_upload_helper.cc)
target_link_libraries(fs_upload_helper PRIVATE tessary_options tessary_node_fs)

# tessary_test checks its sources relative to the including folder.
file(RELATIVE_PATH _fs_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_fs_dir})
if(_fs_rel)
  string(APPEND _fs_rel "/")
endif()
tessary_test(fs_test
  SOURCES ${_fs_rel}fs_test.cc ${_fs_rel}write_test.cc ${_fs_rel}transfer_test.cc
  DEPS tessary_node_fs)
if(TARGET fs_test)
  target_compile_definitions(fs_test PRIVATE TESSARY_FS_UPLOAD_HELPER="$<TARGET_FILE:fs_upload_helper>")
  add_dependencies(fs_test fs_upload_helper)
endif()
