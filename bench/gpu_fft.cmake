# The Vulkan FFT benchmark runs the library's own engine directly.
if(TARGET gpu_fft_bench AND TARGET wfsolve_vulcan_impl)
  target_link_libraries(gpu_fft_bench PRIVATE wfsolve_vulcan_impl)
  target_compile_definitions(gpu_fft_bench PRIVATE SKELVANE_HAVE_VULKAN_IMPL=1)
endif()
