// The main of the scenario tests. The GPU bindings look for their libraries once
// per process, so every scenario needs a fresh process: CTest runs each test on
// its own, and a run of the whole program without a filter starts one child
// process per test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "compute/ComputeUnits.h"
#include "imaging/ProgramUnits.h"
#include "tests/support/TestHelpers.h"

extern char** environ;

// The CPU Vulkan driver that the real solver library runs on keeps a small
// allocation to the end of the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace {
int RunEachTestInItsOwnProcess(const char* self) {
  setenv("SKELVANE_SCENARIO_CHILD", "1", 1);
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  int failed = 0, count = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
      const std::string filter = "--gtest_filter=" + name;
      std::vector<char*> args = {const_cast<char*>(self), const_cast<char*>(filter.c_str()),
                                 const_cast<char*>("--gtest_brief=1"), nullptr};
      pid_t pid = 0;
      int status = -1;
      if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
          !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
        std::printf("[  FAILED  ] %s (own process)\n", name.c_str());
      }
      ++count;
    }
  }
  std::printf("%d scenarios, %d failed\n", count, failed);
  return failed == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Switches of the environment the scenarios set themselves.
  for (const char* name : {"WFSOLVE_CUDA_LIBRARY", "RODDIER_GPU_PRECISION", "RODDIER_FORCE_CPU", "KELVO_GPU",
                           "KELVO_GPU_TRACE", "FAKE_KG_DELAY_MS"})
    unsetenv(name);
  if (!std::getenv("SKELVANE_SCENARIO_CHILD") && ::testing::GTEST_FLAG(filter) == "*" &&
      !::testing::GTEST_FLAG(list_tests))
    return RunEachTestInItsOwnProcess(argv[0]);
  std::unique_ptr<TTempDir> config;
  if (!std::getenv("KELVO_CONFIG_DIR")) {
    config = std::make_unique<TTempDir>();
    setenv("KELVO_CONFIG_DIR", config->Path().c_str(), 1);
  }
  StartProgramUnits({ImagingUnit(), ComputeUnit()});
  int rc = RUN_ALL_TESTS();
  StopProgramUnits();
  return rc;
}
