# The diffraction-model benchmark runs wfsolve_vulcan's device code directly.
if(TARGET gpu_dm_bench AND TARGET wfsolve_vulcan_impl)
  target_link_libraries(gpu_dm_bench PRIVATE wfsolve_vulcan_impl)
  target_compile_definitions(gpu_dm_bench PRIVATE SKELVANE_HAVE_VULKAN_IMPL=1)
endif()
