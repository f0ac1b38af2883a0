# The process tests of the program need the program.
if(TARGET skelvane)
  add_dependencies(test_app skelvane)
endif()
