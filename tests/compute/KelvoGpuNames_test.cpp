// Names and switches of the GPU bindings that need no library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "compute/GpuLibraryLoader.h"
#include "compute/KelvoGpu.h"

namespace {

TEST(KelvoGpuNames, LibraryFileNames) {
  EXPECT_EQ(GpuLibraryFileName("kelvo_gpu", TKelvoGpuKind::kgkCuda), "kelvo_gpu_cuda.so");
  EXPECT_EQ(GpuLibraryFileName("kelvo_gpu", TKelvoGpuKind::kgkVulkan), "kelvo_gpu_vulkan.so");
  // Any kind other than CUDA takes the Vulkan name, kgkNone included.
  EXPECT_EQ(GpuLibraryFileName("kelvo_gpu", TKelvoGpuKind::kgkNone), "kelvo_gpu_vulkan.so");
}

TEST(KelvoGpuNames, EnvironmentSetting) {
  struct Case {
    const char* value;
    const char* setting;
    bool disabled;
  };
  // Blanks and tabs around the value are dropped and case is ignored. Only off, cpu and 0 disable
  // the GPU; an empty value counts as no setting.
  for (Case c :
       {Case{" OFF ", "off", true}, Case{"Cpu", "cpu", true}, Case{"0", "0", true}, Case{"cuda", "cuda", false},
        Case{"VULKAN\t", "vulkan", false}, Case{"auto", "auto", false}, Case{"", "", false}}) {
    setenv("KELVO_GPU", c.value, 1);
    EXPECT_EQ(GpuEnvironmentSetting(), c.setting) << c.value;
    EXPECT_EQ(GpuDisabledByEnvironment(), c.disabled) << c.value;
  }
  // Removes the variable for later tests in this process, and checks that an unset one disables
  // nothing.
  unsetenv("KELVO_GPU");
  EXPECT_FALSE(GpuDisabledByEnvironment());
}

TEST(KelvoGpuNames, BufferTextStopsAtTheTerminatorOrTheEnd) {
  // No terminator here, so only the length stops the read.
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(BufferText(full, sizeof full), "abcd");
  // The z after the first zero must not show up in the result.
  const char part[6] = {'x', 'y', 0, 'z', 0, 0};
  EXPECT_EQ(BufferText(part, sizeof part), "xy");
  EXPECT_EQ(BufferText(nullptr, 8), "");
  EXPECT_EQ(BufferText(full, 0), "");
}

TEST(KelvoGpuNames, LoaderMessageIsTrimmed) {
  std::string message;
  // Failure is a null handle plus the reason in message.
  EXPECT_EQ(LoadGpuLibrary("/nonexistent/folder/none.so", message), nullptr);
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message.front(), ' ');
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.find("none.so"), std::string::npos) << message;
}

}  // namespace
