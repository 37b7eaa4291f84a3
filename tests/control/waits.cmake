# Read by ctest after the test list of test_control: the loop's tests against
# the made-up PLC spend their time waiting on the wall clock, next to no CPU;
# tools/test.sh runs the tests labelled waits many at a time, apart from the
# others.
foreach(test IN LISTS test_control_TESTS)
  if(test MATCHES "^ControlLoop\\.")
    set_tests_properties(${test} PROPERTIES LABELS "unit;waits")
  endif()
endforeach()
