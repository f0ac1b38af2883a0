/*
 * Holds the process-wide Vulkan runtime and the tools built on it: device selection, buffers,
 * cached compute pipelines and command streams. GetRuntime creates the runtime on first use by
 * loading the loader, making an instance, probing the devices and opening the chosen one. Kernels
 * reach buffers through device addresses passed as push constants, so one pipeline layout serves
 * all of them. A CommandStream is used as Begin, then recorded steps with barriers between
 * dependent ones, then SubmitAndWait, which blocks until the GPU is done. Separate locks guard
 * runtime creation, the pipeline cache and the queue.
 */
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "gpu/core/WfsSettings.h"
#include "gpu/core/WfsValidation.h"

namespace wv {

// Vulkan errors are negative, so the magnitude is added to the base code.
// VK_ERROR_OUT_OF_DEVICE_MEMORY, which is -2, becomes base + 2.
void ThrowVk(const char* step, VkResult r) {
  const int v = static_cast<int>(r);
  const int magnitude = v < 0 ? -v : v;
  throw Error(NonZeroCode(WFSOLVE_ERR_VULKAN_BASE + magnitude), StepError(step, VkResultName(v), v));
}

}  // namespace wv

namespace {

constexpr uint32_t kVersion12 = VK_MAKE_API_VERSION(0, 1, 2, 0);

// The loader stays loaded once found; its entry point is kept for later attempts.
void* g_loader = nullptr;
PFN_vkGetInstanceProcAddr g_get_instance_proc = nullptr;

// Held for the whole of CreateRuntime, so two threads asking at once cannot build two runtimes. It
// also covers the loader globals above.
std::mutex g_creation_lock;
VulkanRuntime* g_runtime = nullptr;
// Atomic because it is read and written without a lock; -1 stands until StorePrecision is called.
std::atomic<int> g_stored_precision{-1};

// Marked noreturn so that functions such as ChooseDevice may end in a failure without returning a
// value.
[[noreturn]] void Fail(int code, const std::string& text) { throw wv::Error(code, text); }

// Looks up one instance-level entry point and throws if it is missing, so later calls need no null
// checks.
template <typename F>
void FetchInstance(VulkanRuntime& rt, F& fn, const char* name) {
  fn = reinterpret_cast<F>(rt.vk.GetInstanceProcAddr(rt.instance, name));
  if (!fn) Fail(WFSOLVE_ERR_NO_DEVICE, std::string("Missing Vulkan instance function ") + name);
}

// The same for device-level functions. Pointers obtained this way belong to this one device and
// skip the loader's dispatch.
template <typename F>
void FetchDevice(VulkanRuntime& rt, F& fn, const char* name) {
  fn = reinterpret_cast<F>(rt.vk.GetDeviceProcAddr(rt.device, name));
  if (!fn) Fail(WFSOLVE_ERR_NO_DEVICE, std::string("Missing Vulkan device function ") + name);
}

bool HasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

// The device-local heap with the largest size (the first of equal ones); index -1 and
// size 0 when there is none.
uint64_t LargestDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& m, int* index) {
  uint64_t best = 0;
  int found = -1;
  for (uint32_t i = 0; i < m.memoryHeapCount; ++i) {
    // The found test accepts a first heap of size 0 as well; the strict comparison then lets only
    // a larger one replace it.
    if ((m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && (found < 0 || m.memoryHeaps[i].size > best)) {
      best = m.memoryHeaps[i].size;
      found = static_cast<int>(i);
    }
  }
  if (index) *index = found;
  return best;
}

void LoadLoader() {
  if (g_get_instance_proc) return;
  // If the symbol lookup below fails, the handle is kept, so a later attempt does not open the
  // library a second time.
  if (!g_loader) g_loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!g_loader) Fail(WFSOLVE_ERR_NO_DEVICE, "Vulkan loader (libvulkan.so.1) not found");
  g_get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(g_loader, "vkGetInstanceProcAddr"));
  if (!g_get_instance_proc) Fail(WFSOLVE_ERR_NO_DEVICE, "vkGetInstanceProcAddr not exported by the Vulkan loader");
}

// Takes down a runtime at any stage of construction; CreateRuntime calls it when a step throws.
// Function pointers are tested along with the handles, because a failed lookup can leave a live
// device with some entry points still null. Children go before parents: pipelines, layout, device,
// instance.
void DestroyRuntime(VulkanRuntime& rt) {
  if (rt.device) {
    if (rt.vk.DeviceWaitIdle) rt.vk.DeviceWaitIdle(rt.device);
    if (rt.vk.DestroyPipeline)
      for (auto& [key, p] : rt.pipelines) rt.vk.DestroyPipeline(rt.device, p, nullptr);
    rt.pipelines.clear();
    if (rt.pipeline_layout && rt.vk.DestroyPipelineLayout)
      rt.vk.DestroyPipelineLayout(rt.device, rt.pipeline_layout, nullptr);
    if (rt.vk.DestroyDevice) rt.vk.DestroyDevice(rt.device, nullptr);
  }
  if (rt.instance && rt.vk.DestroyInstance) rt.vk.DestroyInstance(rt.instance, nullptr);
  rt.device = VK_NULL_HANDLE;
  rt.instance = VK_NULL_HANDLE;
}

// Creates a Vulkan 1.2 instance and loads the instance-level functions. The first three lookups
// pass a null instance because these functions must be callable before one exists.
void CreateInstance(VulkanRuntime& rt) {
  auto& vk = rt.vk;
  vk.GetInstanceProcAddr = g_get_instance_proc;
  vk.CreateInstance = reinterpret_cast<PFN_vkCreateInstance>(vk.GetInstanceProcAddr(nullptr, "vkCreateInstance"));
  vk.EnumerateInstanceVersion =
      reinterpret_cast<PFN_vkEnumerateInstanceVersion>(vk.GetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
  vk.EnumerateInstanceExtensionProperties = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
      vk.GetInstanceProcAddr(nullptr, "vkEnumerateInstanceExtensionProperties"));
  if (!vk.CreateInstance) Fail(WFSOLVE_ERR_NO_DEVICE, "Vulkan loader is unusable");

  // Loaders of version 1.0 do not have vkEnumerateInstanceVersion, so a missing function means 1.0
  // and is then rejected by the check below.
  uint32_t version = VK_API_VERSION_1_0;
  if (vk.EnumerateInstanceVersion && vk.EnumerateInstanceVersion(&version) != VK_SUCCESS) version = VK_API_VERSION_1_0;
  if (version < kVersion12) Fail(WFSOLVE_ERR_DEVICE_UNSUITABLE, "Vulkan 1.2 loader/runtime is required");

  std::vector<VkExtensionProperties> extensions;
  if (vk.EnumerateInstanceExtensionProperties) {
    uint32_t count = 0;
    // The usual two calls, first for the count and then for the data. Any failure leaves an empty
    // list, which only means that the optional extension is not enabled.
    if (vk.EnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS && count) {
      extensions.resize(count);
      if (vk.EnumerateInstanceExtensionProperties(nullptr, &count, extensions.data()) != VK_SUCCESS) extensions.clear();
      // The second call may report fewer entries than the first. Taking the smaller number drops
      // the unused tail and never grows a cleared list.
      extensions.resize(std::min<size_t>(extensions.size(), count));
    }
  }

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Brackwen";
  app.pEngineName = "wfsolve_vulkan";
  app.apiVersion = kVersion12;

  const char* portability = "VK_KHR_portability_enumeration";
  const char* validation = "VK_LAYER_KHRONOS_validation";
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  // Without this extension and its flag, the loader hides drivers that implement Vulkan only as a
  // portability subset.
  if (HasExtension(extensions, portability)) {
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &portability;
    info.flags |= 0x00000001;  // VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR
  }
  if (EnvIsExactlyOne("WFSOLVE_VULKAN_VALIDATION")) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &validation;
  }
  VkResult r = vk.CreateInstance(&info, nullptr, &rt.instance);
  // Validation is optional: if the layer is not installed, the instance is created again without
  // it.
  if (r == VK_ERROR_LAYER_NOT_PRESENT && info.enabledLayerCount) {
    info.enabledLayerCount = 0;
    info.ppEnabledLayerNames = nullptr;
    r = vk.CreateInstance(&info, nullptr, &rt.instance);
  }
  // The loader works but found no driver, so this is reported as a missing device and not as a
  // general Vulkan error.
  if (r == VK_ERROR_INCOMPATIBLE_DRIVER) Fail(WFSOLVE_ERR_NO_DEVICE, "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)");
  wv::Check(r, "vkCreateInstance");

  // Fetched first, so that DestroyRuntime can still free the instance if one of the lookups below
  // throws.
  FetchInstance(rt, vk.DestroyInstance, "vkDestroyInstance");
  FetchInstance(rt, vk.EnumeratePhysicalDevices, "vkEnumeratePhysicalDevices");
  FetchInstance(rt, vk.GetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties");
  FetchInstance(rt, vk.GetPhysicalDeviceFeatures2, "vkGetPhysicalDeviceFeatures2");
  FetchInstance(rt, vk.GetPhysicalDeviceQueueFamilyProperties, "vkGetPhysicalDeviceQueueFamilyProperties");
  FetchInstance(rt, vk.GetPhysicalDeviceMemoryProperties, "vkGetPhysicalDeviceMemoryProperties");
  FetchInstance(rt, vk.CreateDevice, "vkCreateDevice");
  FetchInstance(rt, vk.GetDeviceProcAddr, "vkGetDeviceProcAddr");
  FetchInstance(rt, vk.EnumerateDeviceExtensionProperties, "vkEnumerateDeviceExtensionProperties");
  FetchInstance(rt, vk.GetPhysicalDeviceMemoryProperties2, "vkGetPhysicalDeviceMemoryProperties2");
}

// Gathers everything ProbeDevice judges into plain data, so that the judgement itself makes no
// Vulkan calls.
DeviceProbeInput ReadProbeInput(VulkanRuntime& rt, VkPhysicalDevice device) {
  DeviceProbeInput in;
  rt.vk.GetPhysicalDeviceProperties(device, &in.properties);
  VkPhysicalDeviceVulkan12Features f12{};
  f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceFeatures2 f2{};
  f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  f2.pNext = &f12;
  // The 1.2 feature struct may be chained only for devices of that version. For older ones both
  // structs stay zero, and each feature reads as absent.
  if (in.properties.apiVersion >= kVersion12) rt.vk.GetPhysicalDeviceFeatures2(device, &f2);
  in.shader_float64 = f2.features.shaderFloat64 == VK_TRUE;
  in.shader_int64 = f2.features.shaderInt64 == VK_TRUE;
  in.buffer_device_address = f12.bufferDeviceAddress == VK_TRUE;
  uint32_t count = 0;
  rt.vk.GetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  in.queue_families.resize(count);
  rt.vk.GetPhysicalDeviceQueueFamilyProperties(device, &count, in.queue_families.data());
  in.queue_families.resize(count);
  rt.vk.GetPhysicalDeviceMemoryProperties(device, &in.memory);
  return in;
}

// Returns an empty list on failure, which callers treat as no optional extensions.
std::vector<VkExtensionProperties> DeviceExtensions(VulkanRuntime& rt, VkPhysicalDevice device) {
  std::vector<VkExtensionProperties> list;
  uint32_t count = 0;
  if (rt.vk.EnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) == VK_SUCCESS && count) {
    list.resize(count);
    if (rt.vk.EnumerateDeviceExtensionProperties(device, nullptr, &count, list.data()) != VK_SUCCESS) list.clear();
    list.resize(std::min<size_t>(list.size(), count));
  }
  return list;
}

// Opens the chosen device with one queue, loads its functions and creates the common pipeline
// layout. The candidate must have an empty reason, since its queue family and limits are used
// without another check.
void CreateDevice(VulkanRuntime& rt, const DeviceCandidate& chosen) {
  auto& vk = rt.vk;
  rt.physical_device = chosen.device;
  rt.properties = chosen.properties;
  rt.queue_family = chosen.queue_family;
  rt.device_name = chosen.properties.deviceName;
  rt.fp64 = chosen.fp64;
  rt.device_local_gib = double(chosen.device_local_bytes) / kBytesPerGiB;
  vk.GetPhysicalDeviceMemoryProperties(rt.physical_device, &rt.memory_properties);
  const auto& lim = rt.properties.limits;
  rt.shared_memory = lim.maxComputeSharedMemorySize;
  // ProbeDevice turns down devices with either limit below 256, so for a chosen device this comes
  // out as 256. A device offering 1024 is capped to the same value.
  rt.max_local_size_x = std::min({lim.maxComputeWorkGroupSize[0], lim.maxComputeWorkGroupInvocations, 256u});
  // 65535 is the count that Vulkan guarantees for each dimension, so a larger device limit does
  // not change how work is split.
  rt.max_group_count_x = std::min(lim.maxComputeWorkGroupCount[0], 65535u);

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = rt.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;

  VkPhysicalDeviceVulkan12Features f12{};
  f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  f12.bufferDeviceAddress = VK_TRUE;
  VkPhysicalDeviceFeatures2 f2{};
  f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  f2.pNext = &f12;
  // Only supported features may be requested, otherwise vkCreateDevice fails. When FP64 was turned
  // off by the environment, fp64 is false and the feature stays disabled too.
  f2.features.shaderFloat64 = chosen.fp64 ? VK_TRUE : VK_FALSE;
  f2.features.shaderInt64 = chosen.int64 ? VK_TRUE : VK_FALSE;

  const auto extensions = DeviceExtensions(rt, rt.physical_device);
  const char* portability_subset = "VK_KHR_portability_subset";
  // Only noted here, for MemoryInfo; it is not added to the enabled extensions.
  rt.memory_budget = HasExtension(extensions, "VK_EXT_memory_budget");

  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  // Features travel through the pNext chain, so pEnabledFeatures has to stay null.
  info.pNext = &f2;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  // Vulkan requires this extension to be enabled whenever the device lists it.
  if (HasExtension(extensions, portability_subset)) {
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &portability_subset;
  }
  wv::Check(vk.CreateDevice(rt.physical_device, &info, nullptr, &rt.device), "vkCreateDevice");

  // First in the list, so that a failed lookup further down still leaves a way to destroy the
  // device.
  FetchDevice(rt, vk.DestroyDevice, "vkDestroyDevice");
  FetchDevice(rt, vk.GetDeviceQueue, "vkGetDeviceQueue");
  FetchDevice(rt, vk.DeviceWaitIdle, "vkDeviceWaitIdle");
  FetchDevice(rt, vk.CreateBuffer, "vkCreateBuffer");
  FetchDevice(rt, vk.DestroyBuffer, "vkDestroyBuffer");
  FetchDevice(rt, vk.GetBufferMemoryRequirements, "vkGetBufferMemoryRequirements");
  FetchDevice(rt, vk.AllocateMemory, "vkAllocateMemory");
  FetchDevice(rt, vk.FreeMemory, "vkFreeMemory");
  FetchDevice(rt, vk.BindBufferMemory, "vkBindBufferMemory");
  FetchDevice(rt, vk.MapMemory, "vkMapMemory");
  FetchDevice(rt, vk.UnmapMemory, "vkUnmapMemory");
  FetchDevice(rt, vk.GetBufferDeviceAddress, "vkGetBufferDeviceAddress");
  FetchDevice(rt, vk.CreateShaderModule, "vkCreateShaderModule");
  FetchDevice(rt, vk.DestroyShaderModule, "vkDestroyShaderModule");
  FetchDevice(rt, vk.CreatePipelineLayout, "vkCreatePipelineLayout");
  FetchDevice(rt, vk.DestroyPipelineLayout, "vkDestroyPipelineLayout");
  FetchDevice(rt, vk.CreateComputePipelines, "vkCreateComputePipelines");
  FetchDevice(rt, vk.DestroyPipeline, "vkDestroyPipeline");
  FetchDevice(rt, vk.CreateCommandPool, "vkCreateCommandPool");
  FetchDevice(rt, vk.DestroyCommandPool, "vkDestroyCommandPool");
  FetchDevice(rt, vk.AllocateCommandBuffers, "vkAllocateCommandBuffers");
  FetchDevice(rt, vk.BeginCommandBuffer, "vkBeginCommandBuffer");
  FetchDevice(rt, vk.EndCommandBuffer, "vkEndCommandBuffer");
  FetchDevice(rt, vk.ResetCommandBuffer, "vkResetCommandBuffer");
  FetchDevice(rt, vk.CmdBindPipeline, "vkCmdBindPipeline");
  FetchDevice(rt, vk.CmdPushConstants, "vkCmdPushConstants");
  FetchDevice(rt, vk.CmdDispatch, "vkCmdDispatch");
  FetchDevice(rt, vk.CmdPipelineBarrier, "vkCmdPipelineBarrier");
  FetchDevice(rt, vk.CmdCopyBuffer, "vkCmdCopyBuffer");
  FetchDevice(rt, vk.CmdFillBuffer, "vkCmdFillBuffer");
  FetchDevice(rt, vk.CreateFence, "vkCreateFence");
  FetchDevice(rt, vk.DestroyFence, "vkDestroyFence");
  FetchDevice(rt, vk.ResetFences, "vkResetFences");
  FetchDevice(rt, vk.WaitForFences, "vkWaitForFences");
  FetchDevice(rt, vk.QueueSubmit, "vkQueueSubmit");

  // Index 0 is the only queue requested above. Streams share it, hence the lock around submission.
  vk.GetDeviceQueue(rt.device, rt.queue_family, 0, &rt.queue);

  // 128 bytes is the minimum push constant size that Vulkan guarantees and that ProbeDevice asks
  // for. There are no descriptor sets, because kernels receive buffer addresses in this range.
  VkPushConstantRange range{};
  range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  range.offset = 0;
  range.size = 128;
  VkPipelineLayoutCreateInfo layout{};
  layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &range;
  wv::Check(vk.CreatePipelineLayout(rt.device, &layout, nullptr, &rt.pipeline_layout), "vkCreatePipelineLayout");
}

// Returns a complete runtime or throws after taking down what was built. Ownership passes to the
// caller.
VulkanRuntime* CreateRuntime() {
  LoadLoader();
  auto rt = std::make_unique<VulkanRuntime>();
  try {
    CreateInstance(*rt);
    uint32_t count = 0;
    wv::Check(rt->vk.EnumeratePhysicalDevices(rt->instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    if (count) {
      VkResult r = rt->vk.EnumeratePhysicalDevices(rt->instance, &count, devices.data());
      // VK_INCOMPLETE means that devices appeared between the two calls; the ones already returned
      // are enough to go on with.
      if (r != VK_SUCCESS && r != VK_INCOMPLETE) wv::ThrowVk("vkEnumeratePhysicalDevices", r);
      devices.resize(count);
    }
    if (devices.empty()) Fail(WFSOLVE_ERR_NO_DEVICE, "No Vulkan device");
    const bool no_fp64 = EnvIsExactlyOne("WFSOLVE_VULKAN_NO_FP64");
    std::vector<DeviceCandidate> candidates;
    // Unsuitable devices stay in the list, so that positions match the enumeration order used by
    // WFSOLVE_VULKAN_DEVICE.
    for (VkPhysicalDevice d : devices) {
      DeviceCandidate c = ProbeDevice(ReadProbeInput(*rt, d), no_fp64);
      c.device = d;
      candidates.push_back(c);
    }
    const size_t chosen = ChooseDevice(candidates, EnvValue("WFSOLVE_VULKAN_DEVICE"));
    CreateDevice(*rt, candidates[chosen]);
  } catch (...) {
    DestroyRuntime(*rt);
    throw;
  }
  return rt.release();
}

}  // namespace

// Judges one device from plain data. An empty reason means usable; otherwise it names the first
// requirement that failed, and score and memory size keep their defaults.
DeviceCandidate ProbeDevice(const DeviceProbeInput& in, bool no_fp64) {
  DeviceCandidate c;
  c.properties = in.properties;
  c.fp64 = in.shader_float64 && !no_fp64;
  c.int64 = in.shader_int64;
  const auto& lim = in.properties.limits;
  bool found_queue = false;
  bool queue_has_graphics = false;
  for (uint32_t i = 0; i < in.queue_families.size(); ++i) {
    const auto& q = in.queue_families[i];
    if (!(q.queueFlags & VK_QUEUE_COMPUTE_BIT) || q.queueCount < 1) continue;
    const bool graphics = (q.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
    // Takes the first compute family, but gives it up for the first one that also has graphics.
    // With family 0 compute only and families 1 and 2 both, the result is 1.
    if (!found_queue || (graphics && !queue_has_graphics)) {
      c.queue_family = i;
      queue_has_graphics = graphics;
      found_queue = true;
    }
  }
  // The version is tested first because older devices were never asked for their features and
  // would otherwise be reported as lacking bufferDeviceAddress.
  if (in.properties.apiVersion < kVersion12)
    c.reason = "Vulkan 1.2 is required";
  else if (!in.buffer_device_address)
    c.reason = "GPU without bufferDeviceAddress";
  else if (lim.maxComputeWorkGroupInvocations < 256 || lim.maxComputeWorkGroupSize[0] < 256 ||
           lim.maxComputeWorkGroupSize[1] < 16 || lim.maxPushConstantsSize < 128 ||
           lim.maxComputeSharedMemorySize < 16384)
    c.reason = "insufficient compute limits";
  else if (!found_queue)
    c.reason = "no compute queue";
  if (!c.reason.empty()) return c;
  c.device_local_bytes = LargestDeviceLocalHeap(in.memory, nullptr);
  // A higher score wins in ChooseDevice. Software devices get 0, which keeps them out of the
  // automatic choice while an explicit index can still select them.
  switch (in.properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: c.score = 4; break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: c.score = 3; break;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: c.score = 2; break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: c.score = 0; break;
    default: c.score = 1; break;
  }
  return c;
}

// Returns an index into candidates or throws. A device set through the environment is taken or
// refused as it is, with no fallback to another one.
size_t ChooseDevice(const std::vector<DeviceCandidate>& candidates, const char* env_device) {
  if (env_device && *env_device) {
    const int64_t index = LeadingInteger(env_device);
    if (index < 0 || index >= static_cast<int64_t>(candidates.size()))
      Fail(WFSOLVE_ERR_NO_DEVICE, "WFSOLVE_VULKAN_DEVICE index out of range");
    const DeviceCandidate& c = candidates[static_cast<size_t>(index)];
    if (!c.reason.empty()) Fail(WFSOLVE_ERR_DEVICE_UNSUITABLE, std::string(c.properties.deviceName) + ": " + c.reason);
    return static_cast<size_t>(index);
  }
  int best = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const DeviceCandidate& c = candidates[i];
    // A score below 1 rules out CPU implementations here.
    if (!c.reason.empty() || c.score < 1) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const DeviceCandidate& b = candidates[static_cast<size_t>(best)];
    // Device type decides first, then FP64 support, then device-local memory. A discrete GPU
    // without FP64 (score 4) therefore beats an integrated one with it (score 3), and full ties
    // keep the earlier device.
    if (c.score > b.score || (c.score == b.score && c.fp64 && !b.fp64) ||
        (c.score == b.score && c.fp64 == b.fp64 && c.device_local_bytes > b.device_local_bytes))
      best = static_cast<int>(i);
  }
  if (best >= 0) return static_cast<size_t>(best);
  // The message lists each rejected device with its reason. A CPU device that was only outscored
  // has no reason and is left out.
  std::string text = "No suitable Vulkan GPU";
  for (const auto& c : candidates)
    if (!c.reason.empty()) text += std::string("; ") + c.properties.deviceName + ": " + c.reason;
  Fail(WFSOLVE_ERR_DEVICE_UNSUITABLE, text);
}

// If creation throws, g_runtime stays null, so the next call tries again. Once made, the same
// object is returned to each caller.
VulkanRuntime& GetRuntime() {
  std::lock_guard<std::mutex> lock(g_creation_lock);
  if (!g_runtime) g_runtime = CreateRuntime();
  return *g_runtime;
}

int StoredPrecision() { return g_stored_precision.load(); }
void StorePrecision(int precision) { g_stored_precision.exchange(precision); }

// Works the setting out anew on each call from the environment, the stored value and the device's
// FP64 support. A context that keeps the answer, as MpBuild does, is not affected by later
// changes.
int PrecisionInForce(VulkanRuntime& rt) {
  return VulkanPrecisionInForce(EnvValue("RODDIER_GPU_PRECISION"), StoredPrecision(), rt.fp64);
}

// Reports on the largest device-local heap. A free value of -1 means unknown, which is what
// remains when there is no such heap or no budget extension.
void MemoryInfo(VulkanRuntime& rt, double* free_mib, double* total_mib) {
  *free_mib = -1;
  *total_mib = 0;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  // The budget struct may be chained only if the device offers the extension.
  if (rt.memory_budget) props.pNext = &budget;
  rt.vk.GetPhysicalDeviceMemoryProperties2(rt.physical_device, &props);
  int heap = -1;
  const uint64_t size = LargestDeviceLocalHeap(props.memoryProperties, &heap);
  if (heap < 0) return;
  *total_mib = double(size) / kBytesPerMiB;
  if (rt.memory_budget) {
    // The comparison guards the unsigned subtraction, since usage can exceed the budget. A budget
    // of 6144 MiB with 2048 in use gives 4096; usage above the budget gives 0.
    const uint64_t b = budget.heapBudget[heap], u = budget.heapUsage[heap];
    *free_mib = u < b ? double(b - u) / kBytesPerMiB : 0.0;
  }
}

// Creates a buffer with its own memory, bound at offset 0, with its device address and, for
// staging kinds, a lasting mapping. On failure all partial handles are released and the exception
// carries the step text.
DeviceBuffer CreateBuffer(VulkanRuntime& rt, VkDeviceSize size, MemoryKind kind, const char* step) {
  auto& vk = rt.vk;
  DeviceBuffer b;
  // Rounds up to a multiple of 16: 20 bytes become 32, and 0 becomes 16, because Vulkan does not
  // allow empty buffers. It also suits the whole-buffer fill in FillZero, which works in 4-byte
  // words.
  b.size = std::max<VkDeviceSize>(16, (size + 15) / 16 * 16);
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = b.size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  wv::Check(vk.CreateBuffer(rt.device, &info, nullptr, &b.buffer), step);
  try {
    VkMemoryRequirements req{};
    vk.GetBufferMemoryRequirements(rt.device, b.buffer, &req);
    // Property flags to try in turn, the preferred set and then the fallback.
    VkMemoryPropertyFlags first = 0, second = 0;
    switch (kind) {
      case MemoryKind::DeviceLocal:
        first = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        // No flags at all matches any type the buffer allows, so device-local is a preference and
        // not a requirement.
        second = 0;
        break;
      case MemoryKind::Upload:
        // Coherent memory is demanded for both staging kinds, so no explicit flush or invalidate
        // is needed around mapped access.
        first = second = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
      case MemoryKind::ReadBack:
        // Cached memory makes reads by the CPU much faster, but not every device has a type that
        // is also coherent.
        first = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        second = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    }
    int type = -1;
    // Within one set the lowest matching index wins; the second set is tried only if the first
    // found nothing.
    for (VkMemoryPropertyFlags wanted : {first, second}) {
      for (uint32_t i = 0; i < rt.memory_properties.memoryTypeCount && type < 0; ++i)
        if ((req.memoryTypeBits & (1u << i)) && (rt.memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted)
          type = static_cast<int>(i);
      if (type >= 0) break;
    }
    // Uses the same code that ThrowVk gives for running out of device memory.
    if (type < 0) throw wv::Error(WFSOLVE_ERR_VULKAN_BASE + 2, std::string(step) + ": no suitable memory type");
    VkMemoryAllocateFlagsInfo flags{};
    flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    // Needed because the address of a buffer may be queried only if its memory was allocated with
    // this flag.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.pNext = &flags;
    // The driver's size can be larger than b.size, so it is the one to allocate.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<uint32_t>(type);
    wv::Check(vk.AllocateMemory(rt.device, &alloc, nullptr, &b.memory), step);
    wv::Check(vk.BindBufferMemory(rt.device, b.buffer, b.memory, 0), step);
    // Mapped once and left so until ReleaseBuffer; b.mapped stays null for device-local buffers.
    if (kind != MemoryKind::DeviceLocal)
      wv::Check(vk.MapMemory(rt.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), step);
    VkBufferDeviceAddressInfo address{};
    address.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    address.buffer = b.buffer;
    b.address = vk.GetBufferDeviceAddress(rt.device, &address);
  } catch (...) {
    ReleaseBuffer(rt, b);
    throw;
  }
  return b;
}

// The GPU must have finished with the buffer. Each handle is tested, so partly built buffers are
// accepted, and the reset at the end makes a second call do nothing.
void ReleaseBuffer(VulkanRuntime& rt, DeviceBuffer& b) {
  if (b.mapped) rt.vk.UnmapMemory(rt.device, b.memory);
  if (b.buffer) rt.vk.DestroyBuffer(rt.device, b.buffer, nullptr);
  if (b.memory) rt.vk.FreeMemory(rt.device, b.memory, nullptr);
  b = DeviceBuffer{};
}

// Packs the four values into separate bit fields: kernel in bits 0 to 6, precision in bit 7, spec0
// in bits 8 to 31 and spec1 from bit 32. Kernel 5 in FP32 with 256 and 1024 gives 5 + 128 + 65536
// + 2^42. Keys stay unique only while kernel ids are below 128 and spec0 is below 2^24.
uint64_t PipelineKey(KernelId kernel, bool fp32, uint32_t spec0, uint32_t spec1) {
  return uint64_t(static_cast<int>(kernel)) + 128u * uint64_t(fp32 ? 1 : 0) +
         256u * (uint64_t(spec0) + (uint64_t(1) << 24) * uint64_t(spec1));
}

// Returns the cached pipeline or builds it on first use. The runtime owns the result, so callers
// must not destroy it.
VkPipeline GetPipeline(VulkanRuntime& rt, KernelId kernel, bool fp32, uint32_t spec0, uint32_t spec1) {
  if (!fp32 && !rt.fp64) throw wv::Error(WFSOLVE_ERR_NO_FP64, BackendErrorText(WFSOLVE_ERR_NO_FP64));
  // Held during the build as well, so two streams wanting the same kernel do not compile it twice.
  std::lock_guard<std::mutex> lock(rt.pipeline_lock);
  const uint64_t key = PipelineKey(kernel, fp32, spec0, spec1);
  auto it = rt.pipelines.find(key);
  if (it != rt.pipelines.end()) return it->second;

  // The table holds one full set of kernels per precision, with the FP32 set starting at
  // kKernelCount.
  const KernelEntry& entry = KernelTableEntry(static_cast<int>(kernel) + (fp32 ? kKernelCount : 0));
  if (!entry.words) throw wv::Error(WFSOLVE_ERR_EXCEPTION, std::string("Kernel not available: ") + entry.name);
  auto& vk = rt.vk;
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = entry.bytes;
  module_info.pCode = entry.words;
  VkShaderModule module = VK_NULL_HANDLE;
  wv::Check(vk.CreateShaderModule(rt.device, &module_info, nullptr, &module), "vkCreateShaderModule");

  const uint32_t spec_data[2] = {spec0, spec1};
  // Each entry is constant id, byte offset and size: constant 0 reads spec0 at offset 0, constant
  // 1 reads spec1 at offset 4.
  const VkSpecializationMapEntry spec_entries[2] = {{0, 0, 4}, {1, 4, 4}};
  VkSpecializationInfo spec{};
  spec.mapEntryCount = 2;
  spec.pMapEntries = spec_entries;
  spec.dataSize = sizeof spec_data;
  spec.pData = spec_data;

  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  // Only the shared FFT row kernel receives the constants; the others are built without them.
  if (kernel == KernelId::fft_rows_shared) info.stage.pSpecializationInfo = &spec;
  info.layout = rt.pipeline_layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = vk.CreateComputePipelines(rt.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // A module is no longer needed once pipeline creation has returned. Destroying it before the
  // result is checked covers the failure path too.
  vk.DestroyShaderModule(rt.device, module, nullptr);
  if (r != VK_SUCCESS) wv::ThrowVk((std::string("Create pipeline ") + entry.name).c_str(), r);
  rt.pipelines.emplace(key, pipeline);
  return pipeline;
}

// Each stream has its own pool, a single command buffer and a fence, so it is meant for one thread
// at a time.
CommandStream::CommandStream(VulkanRuntime& rt, bool fp32) : rt_(rt), fp32_(fp32) {
  auto& vk = rt.vk;
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets Begin reset the one command buffer on its own instead of resetting the pool.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = rt.queue_family;
  wv::Check(vk.CreateCommandPool(rt.device, &pool, nullptr, &pool_), "vkCreateCommandPool");
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkResult r = vk.AllocateCommandBuffers(rt.device, &alloc, &cmd_);
  if (r == VK_SUCCESS) {
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    r = vk.CreateFence(rt.device, &fence, nullptr, &fence_);
  }
  if (r != VK_SUCCESS) {
    // The destructor does not run when a constructor throws, so the pool is released here, which
    // frees the command buffer with it.
    vk.DestroyCommandPool(rt.device, pool_, nullptr);
    wv::ThrowVk("Create command stream", r);
  }
}

// Does not wait for the GPU; it relies on SubmitAndWait having returned for whatever was
// submitted. Destroying the pool also frees the command buffer.
CommandStream::~CommandStream() {
  ReleaseBuffer(rt_, upload_);
  ReleaseBuffer(rt_, readback_);
  if (fence_) rt_.vk.DestroyFence(rt_.device, fence_, nullptr);
  if (pool_) rt_.vk.DestroyCommandPool(rt_.device, pool_, nullptr);
}

namespace {

// Records a memory barrier that covers all buffers. Kernels use raw addresses, so a barrier per
// buffer would depend on knowing which ones each dispatch touches.
void GlobalBarrier(VulkanRuntime& rt, VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                   VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  rt.vk.CmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

constexpr VkPipelineStageFlags kComputeTransfer = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
// Writes are included along with reads, so that a step overwriting a buffer is also ordered after
// earlier writes to it.
constexpr VkAccessFlags kAllComputeTransfer =
    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

}  // namespace

// Discards the previous recording and starts a new one, so it must not be called while that
// recording is still executing. The opening barrier makes the writes of earlier submissions
// visible to what follows.
void CommandStream::Begin() {
  wv::Check(rt_.vk.ResetCommandBuffer(cmd_, 0), "vkResetCommandBuffer");
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  wv::Check(rt_.vk.BeginCommandBuffer(cmd_, &begin), "vkBeginCommandBuffer");
  GlobalBarrier(rt_, cmd_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, kComputeTransfer,
                kAllComputeTransfer);
}

// Has to stand between two recorded steps when the second uses what the first wrote. Without it,
// the GPU may run them at the same time.
void CommandStream::Barrier() {
  GlobalBarrier(rt_, cmd_, kComputeTransfer, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                kComputeTransfer, kAllComputeTransfer);
}

void CommandStream::FillZero(const DeviceBuffer& b) { rt_.vk.CmdFillBuffer(cmd_, b.buffer, 0, VK_WHOLE_SIZE, 0); }

void CommandStream::Copy(const DeviceBuffer& src, VkDeviceSize src_offset, const DeviceBuffer& dst,
                         VkDeviceSize dst_offset, VkDeviceSize bytes) {
  // Vulkan does not allow a copy region of size 0, so an empty copy is skipped.
  if (bytes == 0) return;
  VkBufferCopy region{src_offset, dst_offset, bytes};
  rt_.vk.CmdCopyBuffer(cmd_, src.buffer, dst.buffer, 1, &region);
}

// Records one kernel run. The push data is copied into the command buffer here, so callers may
// pass a block from their stack. The first use of a kernel also builds its pipeline and can throw.
void CommandStream::Dispatch(KernelId kernel, const void* push, uint32_t push_size, uint32_t groups_x,
                             uint32_t groups_y, uint32_t spec0, uint32_t spec1) {
  VkPipeline pipeline = GetPipeline(rt_, kernel, fp32_, spec0, spec1);
  rt_.vk.CmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  rt_.vk.CmdPushConstants(cmd_, rt_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size, push);
  rt_.vk.CmdDispatch(cmd_, groups_x, groups_y, 1);
}

// Ends the recording, submits it and blocks until the GPU has finished. Afterwards mapped
// read-back buffers may be read, and buffers used by the recording may be reused or released.
void CommandStream::SubmitAndWait(const char* step) {
  // Waiting on the fence alone does not make GPU writes visible to the CPU; this barrier does that
  // for mapped memory.
  GlobalBarrier(rt_, cmd_, kComputeTransfer, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  auto& vk = rt_.vk;
  wv::Check(vk.EndCommandBuffer(cmd_), step);
  wv::Check(vk.ResetFences(rt_.device, 1, &fence_), step);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd_;
  VkResult r;
  {
    // A queue may be used by only one thread at a time. The lock ends before the wait, so other
    // streams can submit while this one is blocked.
    std::lock_guard<std::mutex> lock(rt_.submit_lock);
    r = vk.QueueSubmit(rt_.queue, 1, &submit, fence_);
  }
  wv::Check(r, step);
  wv::Check(vk.WaitForFences(rt_.device, 1, &fence_, VK_TRUE, UINT64_MAX), step);
  ++submissions_;
}

// Copies host data through a staging buffer in pieces of at most kTransferChunk. Each piece is a
// submission of its own, so this must not be called between Begin and SubmitAndWait of another
// recording on the same stream.
void CommandStream::Upload(const DeviceBuffer& dst, const void* src, VkDeviceSize bytes, const char* step) {
  if (bytes == 0) return;
  if (bytes > dst.size) throw wv::Error(-1, std::string(step) + ": upload exceeds buffer size");
  const VkDeviceSize chunk = std::min(bytes, kTransferChunk);
  // The staging buffer is kept between calls and replaced only when it is too small for one piece.
  if (!upload_.buffer || upload_.size < chunk) {
    ReleaseBuffer(rt_, upload_);
    upload_ = CreateBuffer(rt_, chunk, MemoryKind::Upload, step);
  }
  const auto* from = static_cast<const unsigned char*>(src);
  for (VkDeviceSize offset = 0; offset < bytes; offset += chunk) {
    // The last piece may be shorter: 2.5 chunks of data take three rounds, the third with half a
    // chunk.
    const VkDeviceSize n = std::min(bytes - offset, chunk);
    // Overwriting the staging memory is possible because the previous round has already waited for
    // its copy to finish.
    std::memcpy(upload_.mapped, from + offset, n);
    Begin();
    Copy(upload_, 0, dst, offset, n);
    SubmitAndWait(step);
  }
}

// The counterpart of Upload, with its own staging buffer and the same limit on calling it during a
// recording.
void CommandStream::Download(void* dst, const DeviceBuffer& src, VkDeviceSize bytes, const char* step) {
  if (bytes == 0) return;
  if (bytes > src.size) throw wv::Error(-1, std::string(step) + ": download exceeds buffer size");
  const VkDeviceSize chunk = std::min(bytes, kTransferChunk);
  if (!readback_.buffer || readback_.size < chunk) {
    ReleaseBuffer(rt_, readback_);
    readback_ = CreateBuffer(rt_, chunk, MemoryKind::ReadBack, step);
  }
  auto* to = static_cast<unsigned char*>(dst);
  for (VkDeviceSize offset = 0; offset < bytes; offset += chunk) {
    const VkDeviceSize n = std::min(bytes - offset, chunk);
    Begin();
    Copy(src, offset, readback_, 0, n);
    SubmitAndWait(step);
    // Comes after the wait, since only then does the staging buffer hold this piece; the next
    // round overwrites it.
    std::memcpy(to + offset, readback_.mapped, n);
  }
}
