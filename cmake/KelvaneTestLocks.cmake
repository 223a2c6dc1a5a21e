# RESOURCE_LOCK with more than one resource for the tests that gtest_discover_tests (PRE_TEST)
# finds in a target: its PROPERTIES option flattens a list value, so only the first name would
# reach CTest. Call after gtest_discover_tests for the target:
#   kelvane_test_locks(<target> <resource>...)
function(kelvane_test_locks target)
  set(locks "${ARGN}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake)
  file(WRITE ${script} "set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${locks}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
