// The main of every test program: a private configuration folder, the
// program's start-up sequence, the tests, then the shut-down sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "imaging/ProgramUnits.h"
#include "roddier/RoddierUnits.h"
#include "tests/support/TestHelpers.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<TTempDir> config;
  if (!std::getenv("KELVO_CONFIG_DIR")) {
    config = std::make_unique<TTempDir>();
    setenv("KELVO_CONFIG_DIR", config->Path().c_str(), 1);
  }
  StartProgramUnits({ImagingUnit(), RoddierUnit()});
  int rc = RUN_ALL_TESTS();
  StopProgramUnits();
  return rc;
}
