# Shared build rules: warnings, sanitizers, and the helpers every folder uses.

add_library(tessary_options INTERFACE)
# Options structs are filled with designated initializers that name only the
# fields they change; every field has its default in the struct, so g++ 12's
# note that the others were left out says nothing and would bury a real one.
target_compile_options(tessary_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_definitions(tessary_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  TESSARY_VERSION="${PROJECT_VERSION}")

if(TESSARY_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TESSARY_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(TESSARY_SANITIZE)
  message(FATAL_ERROR "TESSARY_SANITIZE must be empty, address or thread")
endif()
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(TESSARY_FUZZ)
  # clang 16 implements what libstdc++ 12's <expected> needs but still
  # reports the older concepts level, which hides std::expected.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tessary_library(name SOURCES ... DEPS ...): a static library of our own code.
function(tessary_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC tessary_options ${A_DEPS})
endfunction()

# tessary_test(name SOURCES ... DEPS ... [LABELS ...] [NEEDS target ...]
#              [DEFINES name=value ...]): a GoogleTest binary registered with
# ctest. LABELS (e.g. "concurrency") select subsets; NEEDS are programs the
# test runs, built before it; DEFINES are compile definitions of the test
# (generator expressions such as $<TARGET_FILE:helper> allowed).
function(tessary_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;NEEDS;DEFINES" ${ARGN})
  if(TESSARY_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tessary_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_NEEDS)
    add_dependencies(${name} ${A_NEEDS})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  # A GoogleTest skip shows in ctest (and the test summary) as skipped.
  set(_props ENVIRONMENT "TESSARY_BUILD_DIR=${PROJECT_BINARY_DIR}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
endfunction()

# tessary_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target, built only
# in the fuzz configuration.
function(tessary_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TESSARY_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tessary_options ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TESSARY_FUZZERS ${name})
endfunction()
