# The GPU SOR benchmark runs wfsolve_vulcan's driver directly.
if(TARGET gpu_sor_bench AND TARGET wfsolve_vulcan_impl)
  target_link_libraries(gpu_sor_bench PRIVATE wfsolve_vulcan_impl)
  target_compile_definitions(gpu_sor_bench PRIVATE SKELVANE_HAVE_VULKAN_IMPL=1)
endif()
