# The DM benchmark runs the bundled sample set of the source tree as a DM job.
target_compile_definitions(dm_bench PRIVATE SKELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
