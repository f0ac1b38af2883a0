# A small Qt program for the batch-guard tests: it starts like the program (the
# application object, the contract from its command line, the guard) and then
# lets an event handler fail on purpose.
add_executable(skelvane_batchguard_probe ${CMAKE_CURRENT_LIST_DIR}/BatchGuardProbe.cpp)
target_link_libraries(skelvane_batchguard_probe PRIVATE ${SKELVANE_LIBS})
add_dependencies(test_app skelvane_batchguard_probe)
