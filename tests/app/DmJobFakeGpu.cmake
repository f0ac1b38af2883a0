# The DM job tests run a search through stand-in solver libraries whose upload or
# context creation fails, to see the CPU take over inside the job.
add_dependencies(test_app fake_solver_dm_modes_fail fake_solver_dm_create_fails)
