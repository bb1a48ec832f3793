# Helpers shared by every package folder.
#
# vune_library(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   One library target per package; includes are written from the project root
#   ("cid/cid.h", "datastore/query/query.h").
# vune_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   A GoogleTest program registered with CTest. Label "concurrent" marks the
#   tests that also run under ThreadSanitizer.

set(VUNE_WARNINGS -Wall -Wextra -Werror)

# While several people work in one tree, a target whose sources are not all
# written yet is skipped with a warning; VUNE_STRICT (set by scripts/test.sh
# and CI) turns that into an error.
option(VUNE_STRICT "fail on targets with missing sources" OFF)
function(vune_sources_present out)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src} AND NOT src MATCHES "\\.pb\\.")
      if(VUNE_STRICT)
        message(FATAL_ERROR "missing source ${src}")
      endif()
      message(WARNING "skipping a target: missing source ${src}")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(vune_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  vune_sources_present(ok ${ARG_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(vune_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  vune_sources_present(ok ${ARG_SOURCES})
  if(NOT ok)
    return()
  endif()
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
  vune_sources_present(ok ${ARG_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${VUNE_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
