# The content host of the local cloud: the signed runtime manifest, runtime
# archives and skill files, with scripted failures for tests.
include_guard(GLOBAL)
find_package(LibArchive REQUIRED)
tessary_library(tessary_devcloud_content SOURCES ${CMAKE_CURRENT_LIST_DIR}/content.cc
  DEPS tessary_devcloud tessary_errors LibArchive::LibArchive OpenSSL::Crypto nlohmann_json::nlohmann_json
    Boost::headers Threads::Threads)
