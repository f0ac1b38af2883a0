# The multi-plane GPU benchmark also times the Vulkan library's own FFT engine.
if(TARGET gpu_multiplane_bench AND TARGET wfsolve_vulcan_impl)
  target_link_libraries(gpu_multiplane_bench PRIVATE wfsolve_vulcan_impl)
  target_compile_definitions(gpu_multiplane_bench PRIVATE SKELVANE_HAVE_VULKAN_IMPL=1)
endif()
if(TARGET gpu_multiplane_bench AND TARGET wfsolve_vulcan)
  add_dependencies(gpu_multiplane_bench wfsolve_vulcan)
endif()
