# Folder search (glob and grep) on the file operations' walker.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fs.cmake)
tessary_library(tessary_node_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/search.cc
  DEPS tessary_node_fs tessary_domain tessary_utf8 PkgConfig::TESSARY_RE2 PkgConfig::TESSARY_ICU_UC)
file(RELATIVE_PATH _search_rel ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
tessary_test(search_test SOURCES ${_search_rel}/search_test.cc DEPS tessary_node_search tessary_proto_check)
