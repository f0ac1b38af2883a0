# The pool size is computed once per process: each setting gets a process of its own.
foreach(setting "1:1" "100:64" "abc:0" "0:0" "3:3")
  string(REPLACE ":" ";" parts ${setting})
  list(GET parts 0 value)
  list(GET parts 1 expected)
  add_test(NAME PoolSizeFromEnvironment.${value}
           COMMAND test_imaging --gtest_filter=PoolSizeFromEnvironment.*)
  set_tests_properties(PoolSizeFromEnvironment.${value} PROPERTIES
    ENVIRONMENT "RODDIER_MP_THREADS=${value};SKELVANE_EXPECT_POOL=${expected}")
endforeach()
