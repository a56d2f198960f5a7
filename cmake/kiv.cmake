# A folder whose first source files are not written yet builds from one empty file.
macro(kiv_sources_or_empty var)
  if(NOT ${var})
    set(_kiv_empty ${CMAKE_BINARY_DIR}/kiv_empty.cc)
    if(NOT EXISTS ${_kiv_empty})
      file(WRITE ${_kiv_empty} "")
    endif()
    set(${var} ${_kiv_empty})
  endif()
endmacro()

# Precompiled headers: one per kind of target (libraries, test programs), built once and reused by
# every target of that kind (REUSE_FROM), since all of them compile with the same flags. Off by
# default: measured on the sanitizer build they save nothing overall (template instantiation and
# code generation, not header parsing, dominate a unit), and ccache does not cache units that use
# one.
option(KIV_PCH "Compile with precompiled headers" OFF)
if(KIV_PCH)
  set(_kiv_pch_dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  kiv_sources_or_empty(_kiv_pch_src)
  add_library(kiv_pch STATIC ${_kiv_pch_src})
  target_link_libraries(kiv_pch PRIVATE tl::expected fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(kiv_pch PRIVATE ${_kiv_pch_dir}/kiv_pch.h)
endif()

macro(kiv_use_pch target)
  if(KIV_PCH)
    target_precompile_headers(${target} REUSE_FROM kiv_pch)
  endif()
endmacro()

# kiv_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem folder; headers are included as "folder/file.h" from src/.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  kiv_sources_or_empty(ARG_SOURCES)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kiv_use_pch(${name})
endfunction()

# kiv_test(<name> SOURCES ... DEPS ...): one GoogleTest executable per subsystem.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kiv_sources_or_empty(ARG_SOURCES)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv_test_support GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${KIV_TEST_COMPILE_OPTIONS})
  if(KIV_PCH)
    target_precompile_headers(${name} REUSE_FROM kiv_test_pch)
  endif()
  # One CTest entry per test program: starting a sanitizer-built program per test case costs
  # more than most cases themselves. GoogleTest prints each failing case.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
