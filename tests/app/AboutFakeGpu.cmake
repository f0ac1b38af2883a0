# The About box's test reads the backend line with a stand-in GPU library that
# supports FP32 only.
add_dependencies(test_app fake_solver_fp32_only)
