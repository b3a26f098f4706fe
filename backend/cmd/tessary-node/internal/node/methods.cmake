# The cloud method table, its test and its decoder fuzzer. Included from the
# node's build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/search.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/procs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/env_git.cmake)

set(_methods_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_methods
  SOURCES ${_methods_dir}/methods.cc
  DEPS tessary_node_fs tessary_node_search tessary_node_procs tessary_node_git tessary_node_env tessary_node_grants
    tessary_worksyncwire tessary_proto tessary_proto_check tessary_context tessary_errors)

file(RELATIVE_PATH _methods_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_methods_dir})
if(_methods_rel)
  string(APPEND _methods_rel "/")
endif()
tessary_test(methods_test SOURCES ${_methods_rel}methods_test.cc DEPS tessary_node_methods tessary_platform)
tessary_fuzzer(methods_fuzzer SOURCES ${_methods_dir}/methods_fuzzer.cc DEPS tessary_node_methods)
