// Test tool: loads a solver library with dlopen and answers questions about it on
// standard output, one "key=value" line each, so that tests can ask a fresh process
// with an environment of their choice (the Vulkan runtime is made once per process).
//
// wfsolve_probe <library> <command>...
//   selftest | available | support | precision | setprec:<p> | create:<n>,<w>,<h>,<points> | memory
//   | setenv:<NAME>=<value>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wfsolve_api.h"

namespace {

void* g_lib = nullptr;

template <typename F>
F Bind(const char* name) {
  return reinterpret_cast<F>(dlsym(g_lib, name));
}

void PrintLastError(const char* prefix) {
  auto last = Bind<PFN_cuda_get_last_error>("cuda_get_last_error");
  char msg[WFSOLVE_LAST_ERROR_BUFFER] = {};
  const int code = last(nullptr, msg, sizeof msg);
  std::printf("%s_code=%d\n%s_message=%s\n", prefix, code, prefix, msg);
}

}  // namespace

// Mesa's CPU Vulkan driver keeps some allocations until process exit; in sanitizer builds
// they are not this project's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libvulkan.so\n";
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!g_lib) {
    std::printf("dlopen=%s\n", dlerror());
    return 3;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "selftest" || cmd == "available") {
      auto fn = Bind<PFN_cuda_self_test>(cmd == "selftest" ? "cuda_self_test" : "cuda_is_available");
      char name[256] = {};
      double gib = -1;
      std::printf("%s=%d\n%s_name=%s\n", cmd.c_str(), fn(name, sizeof name, &gib), cmd.c_str(), name);
      PrintLastError(cmd.c_str());
    } else if (cmd == "support") {
      std::printf("support=%d\n", Bind<PFN_cuda_get_precision_support>("cuda_get_precision_support")());
    } else if (cmd == "precision") {
      std::printf("precision=%d\n", Bind<PFN_cuda_get_precision>("cuda_get_precision")());
    } else if (cmd.rfind("setprec:", 0) == 0) {
      std::printf("setprec=%d\n", Bind<PFN_cuda_set_precision>("cuda_set_precision")(std::atoi(cmd.c_str() + 8)));
    } else if (cmd.rfind("create:", 0) == 0) {
      int n = 0, w = 0, h = 0, p = 0;
      std::sscanf(cmd.c_str() + 7, "%d,%d,%d,%d", &n, &w, &h, &p);
      DmContext* ctx = Bind<PFN_cuda_create_context>("cuda_create_context")(n, w, h, p, 550.0);
      std::printf("create=%d\n", ctx ? 1 : 0);
      PrintLastError("create");
      Bind<PFN_cuda_destroy_context>("cuda_destroy_context")(ctx);
    } else if (cmd.rfind("setenv:", 0) == 0) {
      const std::string assignment = cmd.substr(7);
      const size_t eq = assignment.find('=');
      setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
    } else if (cmd == "memory") {
      double free_mib = 0, total_mib = 0;
      std::printf("memory=%d\n", Bind<PFN_cuda_get_memory_info>("cuda_get_memory_info")(&free_mib, &total_mib));
      std::printf("memory_free_positive_or_minus_one=%d\nmemory_total_positive=%d\n",
                  free_mib > 0 || free_mib == -1 ? 1 : 0, total_mib > 0 ? 1 : 0);
    } else {
      std::printf("unknown=%s\n", cmd.c_str());
      return 4;
    }
  }
  return 0;
}
