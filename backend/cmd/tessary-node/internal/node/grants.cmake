# The grant roots, path resolution, file errors and the temp and tasks
# roots of the node, with their tests. Included from the node's build.
include_guard(GLOBAL)

# Sources relative to the including folder, so the test helper's check that
# each source exists finds them wherever this file is included from.
file(RELATIVE_PATH _grants_dir ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_grants
  SOURCES
    ${_grants_dir}/errors.cc
    ${_grants_dir}/grants.cc
    ${_grants_dir}/tasks.cc
    ${_grants_dir}/temp.cc
  DEPS tessary_platform tessary_computerspec tessary_errors tessary_proto)

tessary_test(grants_test
  SOURCES ${_grants_dir}/grants_test.cc ${_grants_dir}/errors_test.cc
  DEPS tessary_node_grants)
tessary_test(grants_concurrency_test
  SOURCES ${_grants_dir}/grants_concurrency_test.cc
  DEPS tessary_node_grants
  LABELS concurrency)
