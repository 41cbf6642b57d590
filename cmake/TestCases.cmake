include_guard(GLOBAL)

# zorvik_add_test_cases(NAME TARGET SOURCE [EXCLUDE case...]): one CTest test
# NAME.Suite.Case per TEST/TEST_F of SOURCE, each running TARGET filtered to
# its case, so that a binary's independent process cases overlap instead of
# running one after another. The cases are read from the source at configure
# time (a change to it configures again); their names come back in NAME_CASES.
# A filter that selects no case fails rather than passing empty.
function(zorvik_add_test_cases name target source)
  cmake_parse_arguments(C "" "" "EXCLUDE" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} lines REGEX "^TEST(_F)?\\(")
  set(cases)
  foreach(line IN LISTS lines)
    if(line MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
      set(case ${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
      if(NOT case IN_LIST C_EXCLUDE)
        add_test(NAME ${name}.${case} COMMAND ${target} --gtest_filter=${case})
        set_tests_properties(${name}.${case} PROPERTIES FAIL_REGULAR_EXPRESSION "Running 0 tests")
        list(APPEND cases ${name}.${case})
      endif()
    endif()
  endforeach()
  if(NOT cases)
    message(FATAL_ERROR "zorvik_add_test_cases: no TEST in ${source}")
  endif()
  set(${name}_CASES ${cases} PARENT_SCOPE)
endfunction()
