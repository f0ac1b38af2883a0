// Helpers of the scenario tests: a program folder of their own with fake GPU
// libraries under the names the bindings look for, and checks of the
// floating-point environment around every binding call.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <string>

#include "tests/support/TestHelpers.h"

// The build folder of the fake libraries (fake_solver_ok.so, fake_kg_ok.so, ...).
std::string FakeGpuDir();
// Copies fake `fake` (without ".so") to `folder` + `name`; creates the folder.
std::string PlaceFake(const std::string& fake, const std::string& folder, const std::string& name);
// Whether the file is loaded in this process (without loading it).
bool IsLoaded(const std::string& path);
// An export of a loaded library, looked up without the bindings.
void* LoadedExport(const std::string& path, const char* name);

// The real solver libraries of this build, found the way the program finds them.
// "" when the file exists and exports the whole required interface, else why not.
std::string Incomplete(const std::string& path);
// Points the Vulkan loader at lavapipe (CPU Vulkan) and picks its device 0.
void UseLavapipe();
// "" with the path of the built Vulkan library when it and lavapipe are usable,
// else the reason to skip.
std::string VulkanLibraryOrSkipReason(std::string& vulkan);

// What of the floating-point environment a call must leave as it was.
struct TFpuSnapshot {
  std::uint16_t x87Control;
  std::uint32_t mxcsr;
  int flags;
  int rounding;
  bool operator==(const TFpuSnapshot& o) const {
    return x87Control == o.x87Control && mxcsr == o.mxcsr && flags == o.flags && rounding == o.rounding;
  }
};
TFpuSnapshot FpuSnapshot();
std::string Describe(const TFpuSnapshot& s);

// Runs `expr` and checks that the floating-point environment is unchanged.
#define EXPECT_FPU_KEPT(expr)                                                                           \
  do {                                                                                                  \
    const TFpuSnapshot before_ = FpuSnapshot();                                                         \
    expr;                                                                                               \
    const TFpuSnapshot after_ = FpuSnapshot();                                                          \
    EXPECT_TRUE(before_ == after_) << #expr << ": " << Describe(before_) << " -> " << Describe(after_); \
  } while (0)

// A fresh program folder for the bindings, with a recognisable floating-point
// environment (a sticky inexact flag) that every binding call must keep.
class TGpuScenario : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string ProgramDir() const { return programDir_.Path(); }
  std::string DllDir() const { return programDir_.Path() + "dll/"; }

 private:
  TTempDir programDir_;
};
