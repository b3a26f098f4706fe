# The tools placed for commands (tqx, the Python shim, their variables) and
# the skill packages, with their test. Included from the node's build.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/methods.cmake)

set(_tools_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_tools
  SOURCES ${_tools_dir}/tools.cc
  DEPS tessary_node_methods tessary_node_env tessary_httpclient tessary_platform tessary_domain tessary_computerspec
    tessary_gate_protocol tessary_log tessary_proto tessary_context tessary_errors OpenSSL::Crypto Threads::Threads)

# tessary_test checks its sources relative to the including folder.
file(RELATIVE_PATH _tools_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_tools_dir})
if(_tools_rel)
  string(APPEND _tools_rel "/")
endif()
# The content host the skill tests download from.
include(${PROJECT_SOURCE_DIR}/backend/cmd/tessary-devcloud/content.cmake OPTIONAL)
tessary_test(tools_test
  SOURCES ${_tools_rel}tools_test.cc
  DEPS tessary_node_tools tessary_devcloud_content tessary_devcloud tessary_platform
  LABELS concurrency)
