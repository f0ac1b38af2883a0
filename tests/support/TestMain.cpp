// The main of every test program: a private configuration folder, the
// program's start-up sequence, the tests, then the shut-down sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "diffraction/DiffractionUnits.h"
#include "imaging/ProgramUnits.h"
#include "roddier/RoddierUnits.h"
#include "tests/support/TestHelpers.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef SKELVANE_TEST_SOURCE_DIR
  setenv("SKELVANE_SOURCE_DIR", SKELVANE_TEST_SOURCE_DIR, 0);
  setenv("SKELVANE_BINARY_DIR", SKELVANE_TEST_BINARY_DIR, 0);
#endif
#if defined(SKELVANE_SANITIZER_BUILD) && defined(SKELVANE_TEST_FOLDER)
  // In the sanitizer build only the GPU folders' own tests load the GPU
  // libraries; elsewhere the solver library is looked for under a name that does
  // not exist, so the CPU runs. The Vulkan driver stack keeps allocations that the
  // leak checker cannot attribute once it has been unloaded.
  {
    const std::string folder = SKELVANE_TEST_FOLDER;
    if (folder != "gpu" && folder != "compute")
      setenv("WFSOLVE_CUDA_LIBRARY", (std::string(SKELVANE_TEST_BINARY_DIR) + "/no-solver-library.so").c_str(), 0);
  }
#endif
  std::unique_ptr<TTempDir> config;
  if (!std::getenv("KELVO_CONFIG_DIR")) {
    config = std::make_unique<TTempDir>();
    setenv("KELVO_CONFIG_DIR", config->Path().c_str(), 1);
  }
  StartProgramUnits({ImagingUnit(), RoddierUnit(), DiffractionUnit()});
  int rc = RUN_ALL_TESTS();
  StopProgramUnits();
  return rc;
}
