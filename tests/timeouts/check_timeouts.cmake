# Fails when a test of the build has no time-out of its own: without one, a hang
# runs until CTest's default of 1,500 s. The tests of each built test binary are
# those it listed after its build. Run as
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<build folder> -P check_timeouts.cmake
execute_process(
  COMMAND ${CTEST} --show-only=json-v1 --test-dir ${BUILD_DIR}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests (status ${status})")
endif()

# Each lookup parses the text it is given, so each test's own entry is taken out
# once and read on its own.
string(JSON tests GET "${listing}" tests)
string(JSON test_count LENGTH "${tests}")
set(without "")
math(EXPR last "${test_count} - 1")
foreach(i RANGE ${last})
  string(JSON test GET "${tests}" ${i})
  string(JSON name GET "${test}" name)
  # The stand-in for a test binary that is not built yet fails by itself.
  if(name MATCHES "_NOT_BUILT$")
    continue()
  endif()
  string(JSON property_count ERROR_VARIABLE no_properties LENGTH "${test}" properties)
  set(has_timeout FALSE)
  if(NOT no_properties AND property_count GREATER 0)
    math(EXPR last_property "${property_count} - 1")
    foreach(p RANGE ${last_property})
      string(JSON property GET "${test}" properties ${p} name)
      if(property STREQUAL "TIMEOUT")
        set(has_timeout TRUE)
      endif()
    endforeach()
  endif()
  if(NOT has_timeout)
    list(APPEND without "${name}")
  endif()
endforeach()

list(LENGTH without missing)
if(missing GREATER 0)
  list(JOIN without "\n  " names)
  message(FATAL_ERROR "${missing} of ${test_count} tests have no TIMEOUT property:\n  ${names}")
endif()
message(STATUS "All ${test_count} tests have a time-out of their own")
