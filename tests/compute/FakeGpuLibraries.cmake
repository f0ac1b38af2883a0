# Stand-ins for the GPU libraries, all built from FakeGpuLibrary.c, and the test
# program whose scenarios each run in a process of their own (the bindings look
# for their libraries once per process). Test code only: never installed.
set(fake_gpu_dir ${CMAKE_BINARY_DIR}/fake-gpu)
set(fake_gpu_targets "")

# A fake exports only names of the real library's export list (plus its own fake_*
# test hooks): its version script is made from that list.
function(skelvane_fake_export_map list out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(READ ${list} text)
  string(REPLACE "local: *;" "fake_*;\n  local: *;" text "${text}")
  file(WRITE ${out} "${text}")
endfunction()
set(fake_solver_map ${CMAKE_BINARY_DIR}/fake-gpu-maps/solver.map)
set(fake_kelvo_map ${CMAKE_BINARY_DIR}/fake-gpu-maps/kelvo.map)
skelvane_fake_export_map(${CMAKE_SOURCE_DIR}/gpu/exports.map ${fake_solver_map})
skelvane_fake_export_map(${CMAKE_SOURCE_DIR}/gpu/kelvo_gpu_cuda/exports.map ${fake_kelvo_map})

function(skelvane_fake_gpu name)
  add_library(${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/FakeGpuLibrary.c)
  target_compile_definitions(${name} PRIVATE ${ARGN})
  if("FAKE_SOLVER" IN_LIST ARGN)
    set(map ${fake_solver_map})
  else()
    set(map ${fake_kelvo_map})
  endif()
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/gpu/include)
  target_link_libraries(${name} PRIVATE m)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${fake_gpu_dir}
                                           C_STANDARD 11)
  set(fake_gpu_targets ${fake_gpu_targets} ${name} PARENT_SCOPE)
endfunction()

skelvane_fake_gpu(fake_solver_ok FAKE_SOLVER)
skelvane_fake_gpu(fake_solver_abi3 FAKE_SOLVER FAKE_ABI=3)
skelvane_fake_gpu(fake_solver_selftest_fails FAKE_SOLVER FAKE_SELFTEST_FAILS)
skelvane_fake_gpu(fake_solver_missing_export FAKE_SOLVER FAKE_OMIT_SET_WAVEFRONT)
skelvane_fake_gpu(fake_solver_fp32_only FAKE_SOLVER FAKE_SUPPORT=2 FAKE_DEFAULT_PRECISION=1)
skelvane_fake_gpu(fake_solver_no_get_precision FAKE_SOLVER FAKE_NO_GET_PRECISION)
skelvane_fake_gpu(fake_solver_no_sor FAKE_SOLVER FAKE_NO_SOR)
skelvane_fake_gpu(fake_solver_sor_v2 FAKE_SOLVER FAKE_SOR_ABI=2)
skelvane_fake_gpu(fake_solver_sor_fails FAKE_SOLVER FAKE_SOR_FAILS)
skelvane_fake_gpu(fake_solver_dm FAKE_SOLVER FAKE_DM FAKE_NO_SOR)
skelvane_fake_gpu(fake_solver_dm_create_fails FAKE_SOLVER FAKE_DM FAKE_DM_FAIL_CREATE FAKE_NO_SOR)
skelvane_fake_gpu(fake_solver_dm_modes_fail FAKE_SOLVER FAKE_DM FAKE_DM_FAIL_MODES FAKE_NO_SOR)
skelvane_fake_gpu(fake_solver_dm_no_subsamples FAKE_SOLVER FAKE_DM FAKE_DM_NO_SUBSAMPLES FAKE_NO_SOR)
skelvane_fake_gpu(fake_kg_ok FAKE_KELVO)
skelvane_fake_gpu(fake_kg_abi2 FAKE_KELVO FAKE_KG_ABI=2)
skelvane_fake_gpu(fake_kg_selftest_fails FAKE_KELVO FAKE_KG_SELFTEST_FAILS)
skelvane_fake_gpu(fake_kg_no_selftest FAKE_KELVO FAKE_KG_NO_SELFTEST)
skelvane_fake_gpu(fake_kg_fft_fails FAKE_KELVO FAKE_KG_FFT_FAILS)
skelvane_fake_gpu(fake_kg_fp32 FAKE_KELVO FAKE_KG_PRECISION=1)

if(TARGET test_compute)
  add_dependencies(test_compute ${fake_gpu_targets})
endif()

file(GLOB scenario_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*Scenarios.cpp)
add_executable(test_compute_scenarios ${scenario_sources} ${CMAKE_CURRENT_LIST_DIR}/ScenarioMain.cpp
               ${CMAKE_CURRENT_LIST_DIR}/ScenarioSupport.cpp)
target_link_libraries(test_compute_scenarios PRIVATE sk_testsupport ${SKELVANE_LIBS} GTest::gtest ${CMAKE_DL_LIBS})
add_dependencies(test_compute_scenarios ${fake_gpu_targets})
gtest_discover_tests(test_compute_scenarios
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  PROPERTIES ENVIRONMENT
    "SKELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SKELVANE_BINARY_DIR=${CMAKE_BINARY_DIR};SKELVANE_FAKE_GPU_DIR=${fake_gpu_dir}"
  DISCOVERY_TIMEOUT 60)
# The real solver libraries, when this build makes them.
foreach(real wfsolve_cuda wfsolve_vulcan)
  if(TARGET ${real})
    add_dependencies(test_compute_scenarios ${real})
  endif()
endforeach()
