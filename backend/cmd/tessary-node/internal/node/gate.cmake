# The loopback gate: its exchange (parser, router, handlers), its socket
# server, the test and the request fuzzer. Included from the node's build.
include_guard(GLOBAL)

set(_gate_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_gate
  SOURCES ${_gate_dir}/gate_http.cc ${_gate_dir}/gate.cc
  DEPS tessary_gate_protocol tessary_computerspec tessary_json tessary_proto tessary_context tessary_errors
    Boost::headers Threads::Threads)

# tessary_test checks its sources relative to the including folder.
file(RELATIVE_PATH _gate_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_gate_dir})
if(_gate_rel)
  string(APPEND _gate_rel "/")
endif()
tessary_test(gate_test
  SOURCES ${_gate_rel}gate_test.cc
  DEPS tessary_node_gate tessary_httpclient tessary_platform
  LABELS concurrency)
# The end-to-end cases run the real tqx.
if(TARGET gate_test AND TARGET tqx)
  add_dependencies(gate_test tqx)
endif()
tessary_fuzzer(gate_http_fuzzer SOURCES ${_gate_dir}/gate_http_fuzzer.cc DEPS tessary_node_gate)
# The runtime route in front of the real runtime manager, when it is built.
if(TARGET tessary_node_runtime)
  tessary_test(gate_runtime_test
    SOURCES ${_gate_rel}gate_runtime_test.cc
    DEPS tessary_node_gate tessary_node_runtime tessary_httpclient tessary_platform
    LABELS concurrency)
endif()
