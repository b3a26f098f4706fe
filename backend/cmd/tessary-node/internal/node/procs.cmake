# The command table: commands in jobs with their logs, their output and the
# reports of background commands, with their tests. Included from the
# node's build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/grants.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/env_git.cmake)

set(_procs_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_procs
  SOURCES
    ${_procs_dir}/proc.cc
    ${_procs_dir}/proc_report.cc
  DEPS tessary_node_grants tessary_node_env tessary_proclog tessary_platform tessary_proto tessary_domain tessary_log tessary_context
    tessary_sync tessary_errors Threads::Threads)

# tessary_test checks its sources relative to the including folder.
file(RELATIVE_PATH _procs_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_procs_dir})
if(_procs_rel)
  string(APPEND _procs_rel "/")
endif()
tessary_test(procs_test
  SOURCES ${_procs_rel}proc_test.cc ${_procs_rel}proc_report_test.cc
  DEPS tessary_node_procs
  LABELS concurrency)
# The same tests with the process-group containment forced, so both job
# modes run on a machine that offers cgroups.
if(TARGET procs_test)
  add_test(NAME procs_test_process_group COMMAND procs_test)
  set_tests_properties(procs_test_process_group PROPERTIES
    ENVIRONMENT "TESSARY_JOB_MODE=process-group;TESSARY_BUILD_DIR=${PROJECT_BINARY_DIR}" LABELS concurrency)
endif()
