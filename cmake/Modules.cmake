# One static library per source folder, its *Tests.cpp files gathered into
# the test executable of its deliverable.
include(GoogleTest)

# Test files are over half of the build's compile time and gain nothing from
# -O2 at run time; the product's libraries they test keep the release level.
set(ZORVIK_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation of the test files in optimised builds (empty: as the product)")
function(zorvik_test_optimize target)
  if(ZORVIK_TEST_OPTIMIZE)
    # Given after the configuration's -O2, so it wins; Debug (the sanitizer presets) stays as it is.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:${ZORVIK_TEST_OPTIMIZE}>)
  endif()
endfunction()

# zorvik_test_files_optimize(<folder>): the same for a folder's process-test
# executables, by their own *Test.cpp files only; the product sources some of
# them compile in keep the product's level.
function(zorvik_test_files_optimize folder)
  if(NOT ZORVIK_TEST_OPTIMIZE)
    return()
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*Test.cpp)
  if(files)
    set_property(SOURCE ${files} DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} APPEND PROPERTY COMPILE_OPTIONS
                 $<$<CONFIG:Release,RelWithDebInfo>:${ZORVIK_TEST_OPTIMIZE}>)
  endif()
endfunction()

# Every test file parses GoogleTest and the same standard headers again (about
# 3 s a file here), so the test folders share one precompiled header. GCC takes
# it only with the flags it was made with: every test folder is built
# position-independent and with -pthread, as the Qt ones are anyway.
option(ZORVIK_TEST_PCH "One precompiled header for the test folders" ON)
if(ZORVIK_TEST_PCH)
  add_library(zorvik_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/TestPCH.cpp)
  target_link_libraries(zorvik_test_pch PRIVATE GTest::gtest)
  # The header is made with the flags of the files that take it.
  zorvik_test_optimize(zorvik_test_pch)
  target_precompile_headers(zorvik_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
    <future> <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)
endif()

# The rest of a test file's time is parsing and instantiating the same project
# headers again, so a folder's test files are compiled a few to a unit. A file
# that cannot share its unit (macros or names of its own that would leak into
# the next file) is listed in TestUnityAlone.cmake and keeps a unit of its own.
option(ZORVIK_TEST_UNITY "Compile each test folder's files in batches (unity build)" ON)
set(ZORVIK_TEST_UNITY_BATCH 8 CACHE STRING "Test files per unity unit")
include(${CMAKE_CURRENT_LIST_DIR}/TestUnityAlone.cmake)

# zorvik_unity_units(<target> <batch> <alone>): the target's sources `batch` to
# a unit; those of the calling folder named in the list variable `alone` (paths
# from the project's root) keep units of their own. By the folder, so that
# sources added to the target later are covered too.
function(zorvik_unity_units target batch alone)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # GCC takes a file included into a unit for a header and warns of every class
  # whose member's or base's type is in that file's anonymous namespace.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(rel IN LISTS ${alone})
    get_filename_component(dir ${rel} DIRECTORY)
    if(dir STREQUAL here)
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${rel} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# zorvik_test_objects(<target>): an OBJECT library of test files takes the shared header.
function(zorvik_test_objects target)
  zorvik_test_optimize(${target})
  if(ZORVIK_TEST_UNITY)
    zorvik_unity_units(${target} ${ZORVIK_TEST_UNITY_BATCH} ZORVIK_TEST_UNITY_ALONE)
  endif()
  if(NOT ZORVIK_TEST_PCH)
    return()
  endif()
  foreach(t ${target} zorvik_test_pch)
    set_property(TARGET ${t} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${t} PRIVATE -pthread)
    # ccache caches a compile that reads a precompiled header only with this sloppiness.
    if(CCACHE_PROGRAM)
      set_property(TARGET ${t} PROPERTY CXX_COMPILER_LAUNCHER
                   ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM zorvik_test_pch)
endfunction()

# The product's folder libraries likewise: each source parses much the same
# project and standard headers again, so a folder's sources are compiled a few
# to a unit. A source that cannot share its unit is listed in UnityAlone.cmake.
option(ZORVIK_UNITY "Compile each folder library's sources in batches (unity build)" ON)
set(ZORVIK_UNITY_BATCH 8 CACHE STRING "Library sources per unity unit")
include(${CMAKE_CURRENT_LIST_DIR}/UnityAlone.cmake)


# zorvik_module(<target> DELIVERABLE <name> [DEPS targets...] [PRIVATE_DEPS targets...])
function(zorvik_module target)
  cmake_parse_arguments(M "" "DELIVERABLE" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  list(FILTER sources EXCLUDE REGEX "Tests\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "Fuzz\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(ZORVIK_UNITY)
      zorvik_unity_units(${target} ${ZORVIK_UNITY_BATCH} ZORVIK_UNITY_ALONE)
    endif()
  else()
    # A folder with headers only (or not yet any sources).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_library(${target}_tests OBJECT ${tests})
    target_link_libraries(${target}_tests PUBLIC ${target} zorvik_testing GTest::gtest GTest::gmock ${M_TEST_DEPS})
    zorvik_test_objects(${target}_tests)
    # A per-folder test binary for quick iteration; CTest runs the deliverable's.
    add_executable(${target}_devtests EXCLUDE_FROM_ALL)
    target_link_libraries(${target}_devtests PRIVATE ${target}_tests zorvik_testing_main)
    set_property(GLOBAL APPEND PROPERTY ZORVIK_TESTS_${M_DELIVERABLE} ${target}_tests)
    set_property(GLOBAL APPEND PROPERTY ZORVIK_DELIVERABLES ${M_DELIVERABLE})
  endif()
endfunction()

function(zorvik_finish_test_executables)
  get_property(deliverables GLOBAL PROPERTY ZORVIK_DELIVERABLES)
  if(deliverables)
    list(REMOVE_DUPLICATES deliverables)
  endif()
  foreach(d IN LISTS deliverables)
    get_property(objs GLOBAL PROPERTY ZORVIK_TESTS_${d})
    add_executable(${d}Tests)
    target_link_libraries(${d}Tests PRIVATE ${objs} zorvik_testing_main)
    gtest_discover_tests(${d}Tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
