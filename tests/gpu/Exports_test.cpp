// Each library exports exactly its interface: hidden visibility everywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/gpu/GpuTestSupport.h"

namespace {

// Names of the defined dynamic symbols, as nm lists them; an empty set marks "cannot tell".
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    char address[64], type[8], name[512];
    if (std::sscanf(line, "%63s %7s %511s", address, type, name) == 3) names.insert(name);
  }
  pclose(p);
  return names;
}

const std::set<std::string> kSolverExports = {
    "cuda_get_abi_version", "cuda_is_available",  "cuda_self_test",      "cuda_get_last_error",
    "cuda_get_precision_support", "cuda_set_precision", "cuda_get_precision", "cuda_get_memory_info",
    "cuda_create_context",  "cuda_destroy_context", "cuda_get_context_memory", "roddier_sor_abi",
    "roddier_sor_solve"};

// wfsolve_vulcan carries the diffraction-model context as well.
std::set<std::string> VulkanSolverExports() {
  std::set<std::string> names = kSolverExports;
  for (const char* name : {"cuda_set_pixel_subsamples", "cuda_set_pupil_geometry", "cuda_set_plane_params",
                           "cuda_set_observed_images", "cuda_set_active_pixels", "cuda_upload_modes",
                           "cuda_set_wavefront", "cuda_get_wavefront", "cuda_evaluate_current",
                           "cuda_evaluate_plane_error", "cuda_evaluate_trial_offset", "cuda_apply_mode_offset",
                           "cuda_optimize"})
    names.insert(name);
  return names;
}

const std::set<std::string> kFftExports = {"kg_abi_version",   "kg_self_test",     "kg_fft_supported", "kg_fft2d",
                                           "kg_fft_project",   "kg_get_precision", "kg_set_precision", "kg_last_error"};

void ExpectExports(const std::string& file, const std::set<std::string>& expected) {
  const std::string path = BuiltLibrary(file);
  if (path.empty()) GTEST_SKIP() << file << " was not built";
  const auto names = DefinedDynamicSymbols(path);
  if (names.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(names, expected) << file;
}

}  // namespace

TEST(LibraryExports, VulkanSolverLibrary) { ExpectExports("wfsolve_vulcan.so", VulkanSolverExports()); }
TEST(LibraryExports, CudaSolverLibrary) { ExpectExports("wfsolve_cuda.so", kSolverExports); }
TEST(LibraryExports, CudaFftLibrary) { ExpectExports("kelvo_gpu_cuda.so", kFftExports); }
