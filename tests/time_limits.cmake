# Each test's time limit, from the rows of tests/time_limits.txt, scaled for the build. Included
# by tests/CMakeLists.txt, for the tests it adds by name, and by ctest itself (through the
# file made below), for the tests gtest_discover_tests finds only once the test programs are
# built.

file(STRINGS "${LUMARO_TIME_LIMITS}" lumaro_time_limit_rows REGEX "^[^#]")

# lumaro_limit_of(NAME VAR): the limit in seconds of the first row whose pattern matches the
# whole of NAME, scaled; empty when no row does.
function(lumaro_limit_of name var)
  foreach(row IN LISTS lumaro_time_limit_rows)
    if(row MATCHES "^([^ \t]+)[ \t]+([0-9]+)")
      set(limit ${CMAKE_MATCH_2})
      if(name MATCHES "^${CMAKE_MATCH_1}$")
        math(EXPR limit "${limit} * ${LUMARO_TIMEOUT_SCALE}")
        set(${var} ${limit} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${var} "" PARENT_SCOPE)
endfunction()

# lumaro_apply_time_limits(TEST...): gives each test its limit; a test no row matches keeps
# none, which Tests.EveryOneHasATimeLimit reports.
function(lumaro_apply_time_limits)
  foreach(test IN LISTS ARGN)
    lumaro_limit_of("${test}" limit)
    if(limit)
      set_tests_properties("${test}" PROPERTIES TIMEOUT ${limit})
    endif()
  endforeach()
endfunction()
