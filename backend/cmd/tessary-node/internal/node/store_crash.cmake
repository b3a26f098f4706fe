# The account store and the crash reports of the node, with their tests;
# included by the node's CMakeLists.txt. Test sources are named relative to
# the including folder, as tessary_test expects.
include_guard(GLOBAL)
set(_node_dir ${CMAKE_CURRENT_LIST_DIR})
file(RELATIVE_PATH _node_rel ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
find_package(CURL REQUIRED)
tessary_library(tessary_node_store SOURCES ${_node_dir}/store.cc
  DEPS tessary_cloudapi tessary_errors tessary_context tessary_log tessary_json tessary_httpclient tessary_platform tessary_computerspec
       CURL::libcurl)
tessary_library(tessary_node_crash SOURCES ${_node_dir}/crash.cc
  DEPS tessary_node_store tessary_cloudapi tessary_httpclient tessary_log tessary_json tessary_platform)

tessary_test(node_store_test SOURCES ${_node_rel}/store_test.cc
  DEPS tessary_node_store tessary_devcloud tessary_devcloud_proxy tessary_httpclient)
# The crash test runs this helper, which crashes on purpose.
add_executable(node_crash_helper ${_node_dir}/crash_helper.cc)
target_link_libraries(node_crash_helper PRIVATE tessary_options tessary_node_crash)
tessary_test(node_crash_test SOURCES ${_node_rel}/crash_test.cc
  DEPS tessary_node_crash tessary_devcloud tessary_httpclient)
if(TARGET node_crash_test)
  add_dependencies(node_crash_test node_crash_helper)
  target_compile_definitions(node_crash_test PRIVATE TESSARY_CRASH_HELPER="$<TARGET_FILE:node_crash_helper>")
endif()
