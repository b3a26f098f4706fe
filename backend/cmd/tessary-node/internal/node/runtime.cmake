# The downloadable runtime manager, its tests and its fuzzers. Included
# from the node's build.
include_guard(GLOBAL)
find_package(LibArchive REQUIRED)

# Deployment settings: the content host the manifest comes from, and the
# Ed25519 public key (standard base64, 44 characters) its signature is
# checked with. A build without a key trusts no manifest.
set(TESSARY_CONTENT_ORIGIN "https://content.tessary.app" CACHE STRING
  "Origin of the content host serving the runtime manifest")
set(TESSARY_RUNTIME_KEY "" CACHE STRING
  "Ed25519 public key (standard base64) that runtime manifests must be signed with")
include(${PROJECT_SOURCE_DIR}/cmake/DevRuntimeKey.cmake)

set(_runtime_dir ${CMAKE_CURRENT_LIST_DIR})
tessary_library(tessary_node_runtime
  SOURCES ${_runtime_dir}/runtime.cc
  DEPS tessary_proto tessary_httpclient tessary_platform tessary_json tessary_log tessary_sync tessary_context tessary_errors
    LibArchive::LibArchive OpenSSL::Crypto Threads::Threads)
target_compile_definitions(tessary_node_runtime PRIVATE
  TESSARY_CONTENT_ORIGIN_BUILTIN="${TESSARY_CONTENT_ORIGIN}"
  TESSARY_RUNTIME_KEY_BUILTIN="${TESSARY_RUNTIME_KEY_IN_USE}")

# tessary_test checks its sources relative to the including folder.
file(RELATIVE_PATH _runtime_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_runtime_dir})
if(_runtime_rel)
  string(APPEND _runtime_rel "/")
endif()
# The content host the tests download from.
include(${PROJECT_SOURCE_DIR}/backend/cmd/tessary-devcloud/content.cmake OPTIONAL)
tessary_test(runtime_test
  SOURCES ${_runtime_rel}runtime_test.cc
  DEPS tessary_node_runtime tessary_devcloud_content tessary_devcloud tessary_platform
  LABELS concurrency)
tessary_fuzzer(runtime_manifest_fuzzer SOURCES ${_runtime_dir}/runtime_manifest_fuzzer.cc
  DEPS tessary_node_runtime tessary_devcloud_content)
tessary_fuzzer(runtime_unpack_fuzzer SOURCES ${_runtime_dir}/runtime_unpack_fuzzer.cc
  DEPS tessary_node_runtime tessary_devcloud_content)
