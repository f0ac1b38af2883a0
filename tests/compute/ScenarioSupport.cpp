/*
 * Stages GPU libraries for the scenario tests and inspects the process without going through the
 * bindings. For fakes, the fixture points the library search at its own temporary folder and
 * pretends that device nodes exist, and PlaceFake fills folders with copies; TearDown takes the
 * pretence back. For the real libraries, VulkanLibraryOrSkipReason relies on Incomplete, and both
 * answer with a text in which empty means usable. The floating-point snapshots serve the macro
 * that brackets binding calls.
 */
#include "tests/compute/ScenarioSupport.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "compute/GpuLibraryLoader.h"
#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"

std::string FakeGpuDir() {
  const char* dir = std::getenv("SKELVANE_FAKE_GPU_DIR");
  // Run by hand: the fakes lie beside the build's bin folder.
  return dir && *dir ? std::string(dir) + "/" : ProgramDirectory() + "../fake-gpu/";
}

// `folder` has to end with a slash, since the name is appended as it is.
std::string PlaceFake(const std::string& fake, const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string target = folder + name;
  std::filesystem::copy_file(FakeGpuDir() + fake + ".so", target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD never loads, but a hit adds a reference, which dlclose gives back.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Null when the library is not loaded or lacks the name. The pointer lasts only as long as the
// library stays loaded.
void* LoadedExport(const std::string& path, const char* name) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* p = dlsym(h, name);
  dlclose(h);  // still loaded by the binding
  return p;
}

TFpuSnapshot FpuSnapshot() {
  TFpuSnapshot s{};
  // x87 and SSE keep separate control registers, so both are read.
  __asm__ __volatile__("fnstcw %0" : "=m"(s.x87Control));
  __asm__ __volatile__("stmxcsr %0" : "=m"(s.mxcsr));
  s.flags = std::fetestexcept(FE_ALL_EXCEPT);
  s.rounding = std::fegetround();
  return s;
}

std::string Describe(const TFpuSnapshot& s) {
  return FmtC("x87 %x mxcsr %x flags %x rounding %x", static_cast<int>(s.x87Control), static_cast<int>(s.mxcsr),
              s.flags, s.rounding);
}

void TGpuScenario::SetUp() {
  SetGpuLibraryProgramDirectoryForTesting(programDir_.Path());
  // The fake CUDA libraries stand for a machine with an NVIDIA device.
  SetCudaDeviceNodesPresentForTesting(1);
  SetGpuDeviceNodesPresentForTesting(1);
  // Exactly one flag is left standing, so a call that clears flags or raises others shows up.
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_INEXACT);
}

void TGpuScenario::TearDown() {
  SetGpuLibraryProgramDirectoryForTesting("");
  SetCudaDeviceNodesPresentForTesting(-1);
  SetGpuDeviceNodesPresentForTesting(-1);
}

namespace {
const char* const kRequired[] = {"cuda_get_abi_version",    "cuda_is_available",     "cuda_self_test",
                                 "cuda_get_last_error",     "cuda_create_context",   "cuda_destroy_context",
                                 "cuda_set_pupil_geometry", "cuda_set_plane_params", "cuda_set_observed_images",
                                 "cuda_set_active_pixels",  "cuda_upload_modes",     "cuda_set_wavefront",
                                 "cuda_get_wavefront",      "cuda_evaluate_current", "cuda_evaluate_trial_offset",
                                 "cuda_apply_mode_offset",  "cuda_optimize"};
}  // namespace

std::string Incomplete(const std::string& path) {
  if (!FileExists(path)) return path + " is not built";
  std::string message;
  void* module = LoadGpuLibrary(path, message);
  if (!module) return message;
  // Gathers each absent name, so one skip message lists them together.
  std::string missing;
  for (const char* name : kRequired)
    if (!GpuExport<void*>(module, name)) missing += std::string(" ") + name;
  FreeGpuLibrary(module);
  return missing.empty() ? std::string() : path + " lacks" + missing;
}

void UseLavapipe() {
  const std::string icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  if (FileExists(icd)) {
    // The final 0 keeps a value that the environment already has.
    setenv("VK_ICD_FILENAMES", icd.c_str(), 0);
    setenv("VK_DRIVER_FILES", icd.c_str(), 0);
  }
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 0);
}

// The CUDA library beside the Vulkan one, complete or not, must not stop the discovery.
std::string VulkanLibraryOrSkipReason(std::string& vulkan) {
  // Set even when a reason is returned.
  vulkan = ProgramDirectory() + "wfsolve_vulcan.so";
  if (!FileExists("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")) return "lavapipe is not installed";
  return Incomplete(vulkan);
}
