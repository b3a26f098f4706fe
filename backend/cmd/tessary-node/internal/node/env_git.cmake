# The command environment and shells, and git.exec, with their tests.
# Included from the node's build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/grants.cmake)

set(_env_git_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_env
  SOURCES
    ${_env_git_dir}/env.cc
    ${_env_git_dir}/env_linux.cc
  DEPS tessary_platform tessary_proto tessary_computerspec tessary_log tessary_context tessary_errors)
tessary_library(tessary_node_git
  SOURCES ${_env_git_dir}/git.cc
  DEPS tessary_node_env tessary_node_grants tessary_headbuf tessary_domain tessary_proto tessary_platform
    tessary_context tessary_errors)

# tessary_test checks its sources relative to the including folder.
file(RELATIVE_PATH _env_git_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_env_git_dir})
if(_env_git_rel)
  string(APPEND _env_git_rel "/")
endif()
tessary_test(env_test SOURCES ${_env_git_rel}env_test.cc DEPS tessary_node_env)
tessary_test(git_test SOURCES ${_env_git_rel}git_test.cc DEPS tessary_node_git LABELS concurrency)
