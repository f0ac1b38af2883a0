// The Vulkan device probe and choice as pure functions over candidate lists.
#include <gtest/gtest.h>

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include <cstring>

#include "gpu/wfsolve_vulcan/VulkanRuntime.h"

namespace {

// Builds a device record that passes every suitability check, so that a test can spoil a single
// property and attribute the resulting reason to it. The memory argument is the size of the
// device-local heap.
DeviceProbeInput GoodDevice(const char* name, VkPhysicalDeviceType type, uint64_t memory, bool fp64) {
  DeviceProbeInput in;
  std::strncpy(in.properties.deviceName, name, sizeof in.properties.deviceName - 1);
  in.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  in.properties.deviceType = type;
  auto& lim = in.properties.limits;
  // The limits lie above what the probe asks for; the tests below lower maxComputeSharedMemorySize
  // or maxPushConstantsSize to provoke a refusal.
  lim.maxComputeWorkGroupInvocations = 1024;
  lim.maxComputeWorkGroupSize[0] = 1024;
  lim.maxComputeWorkGroupSize[1] = 1024;
  lim.maxComputeWorkGroupSize[2] = 64;
  lim.maxPushConstantsSize = 128;
  lim.maxComputeSharedMemorySize = 49152;
  in.shader_float64 = fp64;
  in.shader_int64 = true;
  in.buffer_device_address = true;
  // One family with a single queue that can do both compute and graphics; tests of the queue
  // choice replace this list.
  in.queue_families = {VkQueueFamilyProperties{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 1, 0, {1, 1, 1}}};
  in.memory.memoryHeapCount = 2;
  // A second heap of half the size without the device-local flag. For 8 GiB the probe must report
  // 8, not the 4 of this heap or the 12 of both.
  in.memory.memoryHeaps[0] = {memory / 2, 0};
  in.memory.memoryHeaps[1] = {memory, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  return in;
}

// Runs a choice that is expected to fail and returns its text, with the error code in *code. A
// choice that succeeds gives an empty text and code 0, so it cannot be mistaken for a refusal.
std::string ChoiceError(const std::vector<DeviceCandidate>& c, const char* env, int* code) {
  try {
    ChooseDevice(c, env);
  } catch (const wv::Error& e) {
    *code = e.code();
    return e.what();
  }
  *code = 0;
  return "";
}

constexpr uint64_t GiB = 1ull << 30;

}  // namespace

TEST(VulkanDeviceProbe, ReasonsScoresAndMemory) {
  // The score ranks the device type, from 4 for discrete down to 0 for a CPU; ChooseDevice
  // compares it before anything else.
  EXPECT_EQ(ProbeDevice(GoodDevice("d", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * GiB, true), false).score, 4);
  EXPECT_EQ(ProbeDevice(GoodDevice("i", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, GiB, true), false).score, 3);
  EXPECT_EQ(ProbeDevice(GoodDevice("v", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, GiB, true), false).score, 2);
  EXPECT_EQ(ProbeDevice(GoodDevice("o", VK_PHYSICAL_DEVICE_TYPE_OTHER, GiB, true), false).score, 1);
  const auto cpu = ProbeDevice(GoodDevice("llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, GiB, true), false);
  EXPECT_EQ(cpu.score, 0);
  // An empty reason means suitable. Together with score 0 it marks a device that can be had by
  // explicit index only.
  EXPECT_EQ(cpu.reason, "") << "a CPU device is suitable but never chosen automatically";
  EXPECT_EQ(ProbeDevice(GoodDevice("d", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * GiB, true), false).device_local_bytes,
            8 * GiB);

  auto old = GoodDevice("old", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  // Version 1.1, one minor step below the requirement.
  old.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
  EXPECT_EQ(ProbeDevice(old, false).reason, "Vulkan 1.2 is required");
  auto bda = GoodDevice("b", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  bda.buffer_device_address = false;
  EXPECT_EQ(ProbeDevice(bda, false).reason, "GPU without bufferDeviceAddress");
  auto small = GoodDevice("s", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  // One byte less than 16 KiB, which is already refused.
  small.properties.limits.maxComputeSharedMemorySize = 16383;
  EXPECT_EQ(ProbeDevice(small, false).reason, "insufficient compute limits");
  auto noq = GoodDevice("q", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  // The family has a queue, but for transfers only.
  noq.queue_families = {VkQueueFamilyProperties{VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}}};
  EXPECT_EQ(ProbeDevice(noq, false).reason, "no compute queue");
  // An unsuitable device also scores 0, like the CPU one, so the reason is what tells the two
  // apart.
  EXPECT_EQ(ProbeDevice(noq, false).score, 0);

  EXPECT_TRUE(ProbeDevice(GoodDevice("f", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true), false).fp64);
  // The second argument of ProbeDevice switches FP64 off even though the device reports
  // shader_float64.
  EXPECT_FALSE(ProbeDevice(GoodDevice("f", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true), true).fp64);
}

TEST(VulkanDeviceProbe, QueueFamilyPrefersGraphicsCapableCompute) {
  auto in = GoodDevice("g", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  // Index 0 cannot compute, 1 computes without graphics, 2 has both flags but no queues, 3 is the
  // first usable family with both, and 4 has more queues. Expecting 3 shows that empty families
  // are passed over, graphics outranks position, and the queue count does not matter.
  in.queue_families = {VkQueueFamilyProperties{VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}},
                       VkQueueFamilyProperties{VK_QUEUE_COMPUTE_BIT, 2, 0, {1, 1, 1}},
                       VkQueueFamilyProperties{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 0, 0, {1, 1, 1}},
                       VkQueueFamilyProperties{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 1, 0, {1, 1, 1}},
                       VkQueueFamilyProperties{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT, 4, 0, {1, 1, 1}}};
  EXPECT_EQ(ProbeDevice(in, false).queue_family, 3u);
}

TEST(VulkanDeviceChoice, AutomaticRules) {
  // The candidates differ in one respect per comparison: A has the most memory of the discrete
  // ones but no FP64, B and C differ in memory, and C2 equals C.
  const auto a = ProbeDevice(GoodDevice("A", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 16 * GiB, false), false);
  const auto b = ProbeDevice(GoodDevice("B", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 4 * GiB, true), false);
  const auto c = ProbeDevice(GoodDevice("C", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * GiB, true), false);
  const auto c2 = ProbeDevice(GoodDevice("C2", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * GiB, true), false);
  const auto igpu = ProbeDevice(GoodDevice("I", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 64 * GiB, true), false);
  const auto cpu = ProbeDevice(GoodDevice("llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, 64 * GiB, true), false);
  EXPECT_EQ(ChooseDevice({a, b}, nullptr), 1u) << "FP64 wins over memory";
  EXPECT_EQ(ChooseDevice({b, c}, nullptr), 1u) << "strictly more memory";
  EXPECT_EQ(ChooseDevice({c, c2}, nullptr), 0u) << "the first of equals";
  // The discrete A wins here without FP64 and with 16 GiB against 64, so the order of criteria is
  // score, FP64, memory, then position in the list.
  EXPECT_EQ(ChooseDevice({cpu, igpu, a}, nullptr), 2u) << "higher score";
  EXPECT_EQ(ChooseDevice({cpu, igpu}, ""), 1u) << "an empty variable is the automatic choice";
}

TEST(VulkanDeviceChoice, OnlyCpuOrUnsuitableDevices) {
  const auto cpu = ProbeDevice(GoodDevice("llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, GiB, true), false);
  int code = 0;
  // The CPU device has no reason to report, so the text ends without a list of devices.
  EXPECT_EQ(ChoiceError({cpu}, nullptr, &code), "No suitable Vulkan GPU");
  EXPECT_EQ(code, -41);
  auto old = GoodDevice("Old GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  old.buffer_device_address = false;
  auto tiny = GoodDevice("Tiny GPU", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, GiB, true);
  // The second way to fall short of the compute limits, next to the shared memory size.
  tiny.properties.limits.maxPushConstantsSize = 64;
  // Rejected devices are named in list order, and the suitable but unchosen CPU between them is
  // left out.
  EXPECT_EQ(ChoiceError({ProbeDevice(old, false), cpu, ProbeDevice(tiny, false)}, nullptr, &code),
            "No suitable Vulkan GPU; Old GPU: GPU without bufferDeviceAddress; Tiny GPU: insufficient compute limits");
  EXPECT_EQ(code, -41);
}

TEST(VulkanDeviceChoice, ExplicitIndex) {
  const auto cpu = ProbeDevice(GoodDevice("llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, GiB, true), false);
  auto bad = GoodDevice("Old GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, GiB, true);
  bad.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  const std::vector<DeviceCandidate> list = {cpu, ProbeDevice(bad, false)};
  EXPECT_EQ(ChooseDevice(list, "0"), 0u) << "an explicit index takes even a CPU device";
  // Text that is not a number selects index 0 and raises no error.
  EXPECT_EQ(ChooseDevice(list, "abc"), 0u);
  int code = 0;
  // Two candidates make 0 and 1 the valid indices, so 2 is the first one out of range.
  EXPECT_EQ(ChoiceError(list, "2", &code), "WFSOLVE_VULKAN_DEVICE index out of range");
  EXPECT_EQ(code, -40);
  EXPECT_EQ(ChoiceError(list, "-1", &code), "WFSOLVE_VULKAN_DEVICE index out of range");
  // An explicit index overrides the ranking but not the suitability check. The code is -41, as for
  // an automatic choice that finds nothing, whereas a bad index gives -40.
  EXPECT_EQ(ChoiceError(list, "1", &code), "Old GPU: Vulkan 1.2 is required");
  EXPECT_EQ(code, -41);
}

TEST(VulkanPipelines, KeyLayout) {
  // The kernel number sits in the low bits and FP32 adds 128, hence 9 + 128 = 137 in the next
  // line.
  EXPECT_EQ(PipelineKey(KernelId::sor_sweep, false, 0, 0), 9u);
  EXPECT_EQ(PipelineKey(KernelId::sor_sweep, true, 0, 0), 137u);
  // The first size starts at bit 8 and the second at bit 32, so they cannot overlap while the
  // first stays below 2^24. Here 131 + 256 * 128 + 2^40 = 1099511660675, which needs the 64-bit
  // constant.
  EXPECT_EQ(PipelineKey(KernelId::fft_rows_shared, true, 128, 256), 3u + 128 + 256 * (128 + (1ull << 24) * 256));
  // The FP32 kernels follow the others in the table, offset by kKernelCount.
  EXPECT_STREQ(KernelTableEntry(static_cast<int>(KernelId::transpose) + kKernelCount).name, "transpose_fp32");
  EXPECT_NE(KernelTableEntry(static_cast<int>(KernelId::fft_stockham)).words, nullptr);
}
#endif
