# Helpers shared by every package folder. A source file that does not exist
# is CMake's own error ("Cannot find source file"): no target is ever left out.
#
# vune_library(NAME <name> SOURCES <files...> [DEPS <targets...>])
#   The package's static library, target vune_<name>, which other targets link
#   as vune::<name>. Link project libraries by that namespaced name: CMake
#   knows a name with "::" is a target, so a misspelt one stops the configure
#   step instead of becoming a "-l" flag. Includes are written from the project
#   root ("cid/cid.h", "datastore/query/query.h").
# vune_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   A GoogleTest program registered with CTest under its own name. Label
#   "concurrent" marks the tests that also run under ThreadSanitizer.

set(VUNE_WARNINGS -Wall -Wextra -Werror)

function(vune_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target vune_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(vune::${ARG_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${target} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(vune_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 300)
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# vune_benchmark(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   A Google Benchmark (or plain) program; never registered as a test. Built
#   only with VUNE_BENCHMARKS on and Google Benchmark found (the top-level
#   CMakeLists.txt says so at configure time when it is not).
function(vune_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VUNE_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
