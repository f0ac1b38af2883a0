// The process's Vulkan runtime on lavapipe for the library's own tests, or a skip
// when no Vulkan device exists at all.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "gpu/wfsolve_vulcan/VulkanRuntime.h"
#include "tests/gpu/GpuTestSupport.h"

inline VulkanRuntime* LavapipeRuntime(std::string* why) {
  UseLavapipe();
  try {
    return &GetRuntime();
  } catch (const std::exception& e) {
    *why = e.what();
    return nullptr;
  }
}

#define REQUIRE_VULKAN(rt)                    \
  std::string why_;                           \
  VulkanRuntime* rt = LavapipeRuntime(&why_); \
  if (!rt) GTEST_SKIP() << "No usable Vulkan device: " << why_;
