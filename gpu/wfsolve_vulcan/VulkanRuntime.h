// wfsolve_vulcan's layer between its exports and the Vulkan loader: the process-wide
// runtime (loader, instance, device, queue, pipeline layout and cache), device buffers
// reached through 64-bit device addresses, command streams, and the error type.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/core/WfsErrors.h"
#include "gpu/wfsolve_vulcan/Kernels.h"

namespace wv {

// A runtime error that carries a BackendErrorCode beside its text.
class Error : public BackendError {
 public:
  Error(int code, const std::string& text) : BackendError(code, text) {}
};

// Throws the Vulkan failure of step with result r: 3000 + |r|, "%s: %s (%d)".
[[noreturn]] void ThrowVk(const char* step, VkResult r);
inline void Check(VkResult r, const char* step) {
  if (r != VK_SUCCESS) ThrowVk(step, r);
}

}  // namespace wv

// Every Vulkan function the library uses, fetched through vkGetInstanceProcAddr and
// vkGetDeviceProcAddr.
struct VulkanFunctions {
  PFN_vkGetInstanceProcAddr GetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance CreateInstance = nullptr;
  PFN_vkEnumerateInstanceVersion EnumerateInstanceVersion = nullptr;
  PFN_vkEnumerateInstanceExtensionProperties EnumerateInstanceExtensionProperties = nullptr;
  // instance
  PFN_vkDestroyInstance DestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 GetPhysicalDeviceFeatures2 = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties2 GetPhysicalDeviceMemoryProperties2 = nullptr;
  // device
  PFN_vkDestroyDevice DestroyDevice = nullptr;
  PFN_vkGetDeviceQueue GetDeviceQueue = nullptr;
  PFN_vkDeviceWaitIdle DeviceWaitIdle = nullptr;
  PFN_vkCreateBuffer CreateBuffer = nullptr;
  PFN_vkDestroyBuffer DestroyBuffer = nullptr;
  PFN_vkGetBufferMemoryRequirements GetBufferMemoryRequirements = nullptr;
  PFN_vkAllocateMemory AllocateMemory = nullptr;
  PFN_vkFreeMemory FreeMemory = nullptr;
  PFN_vkBindBufferMemory BindBufferMemory = nullptr;
  PFN_vkMapMemory MapMemory = nullptr;
  PFN_vkUnmapMemory UnmapMemory = nullptr;
  PFN_vkGetBufferDeviceAddress GetBufferDeviceAddress = nullptr;
  PFN_vkCreateShaderModule CreateShaderModule = nullptr;
  PFN_vkDestroyShaderModule DestroyShaderModule = nullptr;
  PFN_vkCreatePipelineLayout CreatePipelineLayout = nullptr;
  PFN_vkDestroyPipelineLayout DestroyPipelineLayout = nullptr;
  PFN_vkCreateComputePipelines CreateComputePipelines = nullptr;
  PFN_vkDestroyPipeline DestroyPipeline = nullptr;
  PFN_vkCreateCommandPool CreateCommandPool = nullptr;
  PFN_vkDestroyCommandPool DestroyCommandPool = nullptr;
  PFN_vkAllocateCommandBuffers AllocateCommandBuffers = nullptr;
  PFN_vkBeginCommandBuffer BeginCommandBuffer = nullptr;
  PFN_vkEndCommandBuffer EndCommandBuffer = nullptr;
  PFN_vkResetCommandBuffer ResetCommandBuffer = nullptr;
  PFN_vkCmdBindPipeline CmdBindPipeline = nullptr;
  PFN_vkCmdPushConstants CmdPushConstants = nullptr;
  PFN_vkCmdDispatch CmdDispatch = nullptr;
  PFN_vkCmdPipelineBarrier CmdPipelineBarrier = nullptr;
  PFN_vkCmdCopyBuffer CmdCopyBuffer = nullptr;
  PFN_vkCmdFillBuffer CmdFillBuffer = nullptr;
  PFN_vkCreateFence CreateFence = nullptr;
  PFN_vkDestroyFence DestroyFence = nullptr;
  PFN_vkResetFences ResetFences = nullptr;
  PFN_vkWaitForFences WaitForFences = nullptr;
  PFN_vkQueueSubmit QueueSubmit = nullptr;
};

// A buffer that shaders reach by device address. All fields 0: no buffer.
struct DeviceBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;  // requested size rounded up to a multiple of 16, at least 16
  VkDeviceAddress address = 0;
  void* mapped = nullptr;  // null for device-local memory
};

enum class MemoryKind { DeviceLocal = 0, Upload = 1, ReadBack = 2 };

// Result of probing one physical device.
struct DeviceCandidate {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  uint32_t queue_family = 0;
  bool int64 = false;
  bool fp64 = false;
  int score = 0;
  uint64_t device_local_bytes = 0;
  std::string reason;  // empty when the device is suitable
};

// What a probe needs to know of a device, so that the rules can be tested without one.
struct DeviceProbeInput {
  VkPhysicalDeviceProperties properties{};
  bool shader_float64 = false;
  bool shader_int64 = false;
  bool buffer_device_address = false;
  std::vector<VkQueueFamilyProperties> queue_families;
  VkPhysicalDeviceMemoryProperties memory{};
};

// Probes one device: reason, FP64 flag (forced off by no_fp64), queue family, score, memory.
DeviceCandidate ProbeDevice(const DeviceProbeInput& in, bool no_fp64);

// The device choice: with env_device (WFSOLVE_VULKAN_DEVICE) set and not empty, that index;
// otherwise the best candidate with score >= 1. Returns the index or throws wv::Error.
size_t ChooseDevice(const std::vector<DeviceCandidate>& candidates, const char* env_device);

struct VulkanRuntime {
  VulkanFunctions vk;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  std::string device_name;
  double device_local_gib = 0;
  uint32_t shared_memory = 0;      // maxComputeSharedMemorySize
  uint32_t max_local_size_x = 0;   // min(maxComputeWorkGroupSize[0], invocations, 256)
  uint32_t max_group_count_x = 0;  // min(maxComputeWorkGroupCount[0], 65535)
  bool fp64 = false;
  bool memory_budget = false;
  std::mutex submit_lock;
  std::mutex pipeline_lock;
  std::map<uint64_t, VkPipeline> pipelines;
};

// The process-wide runtime, created on first use under the creation lock; a failed
// creation throws and is tried again at the next call.
VulkanRuntime& GetRuntime();

// The stored precision (-1 automatic) and the precision in force for new contexts.
int StoredPrecision();
void StorePrecision(int precision);
int PrecisionInForce(VulkanRuntime& rt);

// Largest device-local heap as total; budget minus usage as free, or -1 without the
// memory-budget extension.
void MemoryInfo(VulkanRuntime& rt, double* free_mib, double* total_mib);

DeviceBuffer CreateBuffer(VulkanRuntime& rt, VkDeviceSize size, MemoryKind kind, const char* step);
void ReleaseBuffer(VulkanRuntime& rt, DeviceBuffer& b);

// A compute pipeline from the cache, built on first use.
VkPipeline GetPipeline(VulkanRuntime& rt, KernelId kernel, bool fp32, uint32_t spec0, uint32_t spec1);
uint64_t PipelineKey(KernelId kernel, bool fp32, uint32_t spec0, uint32_t spec1);

// Largest transfer chunk through a staging buffer.
constexpr VkDeviceSize kTransferChunk = 16777216;

// One command buffer with its fence and staging buffers; used by one thread at a time.
class CommandStream {
 public:
  CommandStream(VulkanRuntime& rt, bool fp32);
  ~CommandStream();
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  VulkanRuntime& runtime() { return rt_; }
  bool fp32() const { return fp32_; }

  void Begin();
  void Barrier();
  void FillZero(const DeviceBuffer& b);
  void Copy(const DeviceBuffer& src, VkDeviceSize src_offset, const DeviceBuffer& dst, VkDeviceSize dst_offset,
            VkDeviceSize bytes);
  void Dispatch(KernelId kernel, const void* push, uint32_t push_size, uint32_t groups_x, uint32_t groups_y,
                uint32_t spec0 = 0, uint32_t spec1 = 0);
  void SubmitAndWait(const char* step);
  void Upload(const DeviceBuffer& dst, const void* src, VkDeviceSize bytes, const char* step);
  void Download(void* dst, const DeviceBuffer& src, VkDeviceSize bytes, const char* step);

  // Number of chunked submissions made so far (for the transfer rules).
  uint64_t submissions() const { return submissions_; }
  VkDeviceSize upload_staging_size() const { return upload_.size; }

 private:
  VulkanRuntime& rt_;
  bool fp32_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  DeviceBuffer upload_;
  DeviceBuffer readback_;
  uint64_t submissions_ = 0;
};
