# Helpers shared by every package folder. A source file that does not exist
# is CMake's own error ("Cannot find source file"): no target is ever left out.
#
# vune_library(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   One library target per package; includes are written from the project root
#   ("cid/cid.h", "datastore/query/query.h").
# vune_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   A GoogleTest program registered with CTest. Label "concurrent" marks the
#   tests that also run under ThreadSanitizer.

set(VUNE_WARNINGS -Wall -Wextra -Werror)

function(vune_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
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
#   A Google Benchmark (or plain) program; never registered as a test.
function(vune_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VUNE_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
