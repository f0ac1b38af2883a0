# The GPU library tests: the core and the Vulkan implementation are linked directly
# (their unit tests), the shared libraries are loaded with dlopen by the tests and by
# the probe tool, which asks a fresh process with an environment of the test's choice.
if(TARGET test_gpu)
  target_sources(test_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/GpuTestSupport.cpp)
  target_link_libraries(test_gpu PRIVATE wfsolve_core ${CMAKE_DL_LIBS})
  add_executable(wfsolve_probe ${CMAKE_CURRENT_LIST_DIR}/WfsolveProbe.cpp)
  target_link_libraries(wfsolve_probe PRIVATE wfsolve_headers ${CMAKE_DL_LIBS})
  add_dependencies(test_gpu wfsolve_probe)
  if(TARGET wfsolve_vulcan)
    target_link_libraries(test_gpu PRIVATE wfsolve_vulcan_impl)
    target_compile_definitions(test_gpu PRIVATE SKELVANE_HAVE_VULKAN_IMPL=1)
    add_dependencies(test_gpu wfsolve_vulcan)
  endif()
  if(TARGET wfsolve_cuda)
    add_dependencies(test_gpu wfsolve_cuda)
  endif()
endif()
