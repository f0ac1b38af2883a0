# The job benchmark runs the bundled sample set of the source tree.
target_compile_definitions(job_bench PRIVATE SKELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
