# CPU stand-ins of the solver library with the multi-plane exports (the fake
# solver of tests/compute plus FakeMultiPlane.c), and the test program that
# loads each through the program's real binding. Each variant runs in a process
# of its own, since the binding looks for its library once per process. Test
# code only: never installed.
set(fake_mp_dir ${CMAKE_BINARY_DIR}/fake-mp)
set(fake_mp_targets "")
function(skelvane_fake_mp name)
  add_library(${name} MODULE ${CMAKE_SOURCE_DIR}/tests/compute/FakeGpuLibrary.c ${CMAKE_CURRENT_LIST_DIR}/FakeMultiPlane.c)
  target_compile_definitions(${name} PRIVATE FAKE_SOLVER ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/gpu/include)
  target_link_libraries(${name} PRIVATE PkgConfig::FFTW3 m)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${fake_mp_dir}
                                           C_STANDARD 11)
  set(fake_mp_targets ${fake_mp_targets} ${name} PARENT_SCOPE)
endfunction()

skelvane_fake_mp(wfsolve_cuda_mp_ok)
skelvane_fake_mp(wfsolve_cuda_mp_no_project FAKE_MP_NO_PROJECT)
skelvane_fake_mp(wfsolve_cuda_mp_abi2 FAKE_MP_ABI=2)
# The fake solver alone: a library of an older build without the mp_ exports.
add_library(wfsolve_cuda_mp_none MODULE ${CMAKE_SOURCE_DIR}/tests/compute/FakeGpuLibrary.c)
target_compile_definitions(wfsolve_cuda_mp_none PRIVATE FAKE_SOLVER)
target_include_directories(wfsolve_cuda_mp_none PRIVATE ${CMAKE_SOURCE_DIR}/gpu/include)
target_link_libraries(wfsolve_cuda_mp_none PRIVATE m)
set_target_properties(wfsolve_cuda_mp_none PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${fake_mp_dir}
                                                      C_STANDARD 11)
list(APPEND fake_mp_targets wfsolve_cuda_mp_none)

file(GLOB gpu_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gpu/*.cpp)
add_executable(test_diffraction_gpu ${gpu_sources} ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
target_link_libraries(test_diffraction_gpu PRIVATE sk_testsupport ${SKELVANE_LIBS} GTest::gtest ${CMAKE_DL_LIBS})
target_compile_definitions(test_diffraction_gpu PRIVATE SKELVANE_TEST_FOLDER="diffraction-gpu"
                           SKELVANE_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SKELVANE_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(test_diffraction_gpu ${fake_mp_targets})
# Variant, the tests that use it, extra environment.
set(mp_cases
  "wfsolve_cuda_mp_ok|GpuRoad.*|"
  "wfsolve_cuda_mp_ok|GpuInjected.ForwardFailure|FAKE_MP_FAIL=mp_forward@2"
  "wfsolve_cuda_mp_ok|GpuInjected.AdjointFailure|FAKE_MP_FAIL=mp_adjoint"
  "wfsolve_cuda_mp_ok|GpuInjected.CreateFailure|FAKE_MP_FAIL=mp_create"
  "wfsolve_cuda_mp_ok|GpuInjected.PlaneUpdateFailure|FAKE_MP_FAIL=mp_set_plane@3"
  "wfsolve_cuda_mp_ok|GpuInjected.ProjectFailure|FAKE_MP_FAIL=mp_project"
  "wfsolve_cuda_mp_ok|GpuSwitch.OffByEnvironment|RODDIER_MP_GPU=0"
  "wfsolve_cuda_mp_no_project|GpuNoModes.*|"
  "wfsolve_cuda_mp_abi2|GpuUnavailable.OtherAbi|"
  "wfsolve_cuda_mp_ok|GpuUnavailable.ForcedCpu|RODDIER_FORCE_CPU=1"
  "wfsolve_cuda_mp_none|GpuUnavailable.NoMultiPlaneExports|")
foreach(case ${mp_cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 lib)
  list(GET parts 1 filter)
  list(GET parts 2 extra)
  string(REPLACE "*" "all" tname "${filter}")
  set(env "WFSOLVE_CUDA_LIBRARY=${fake_mp_dir}/${lib}.so;SKELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SKELVANE_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(extra)
    list(APPEND env "${extra}")
  endif()
  add_test(NAME diffraction_gpu.${tname} COMMAND test_diffraction_gpu --gtest_filter=${filter}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(diffraction_gpu.${tname} PROPERTIES ENVIRONMENT "${env}")
endforeach()
