/*
 * Gives the GPU tests their surroundings: library and driver paths, Vulkan environment defaults, a
 * child-process runner and a slow reference transform. RunProbe builds a separate environment and
 * argument list for the child, reads the child's standard output through a pipe until it closes,
 * then reaps it and turns the key=value lines into a map. The parent's own environment is changed
 * by UseLavapipe alone, so that call has to come before the process first uses Vulkan. DirectDft2D
 * shares no state with the rest.
 */
#include "tests/gpu/GpuTestSupport.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/support/TestHelpers.h"

extern char** environ;

std::string BuiltLibrary(const std::string& file) {
  const std::filesystem::path p = std::filesystem::path(BinaryDir()) / "bin" / file;
  return std::filesystem::exists(p) ? p.string() : std::string();
}

std::string LavapipeIcd() {
  const char* path = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  return std::filesystem::exists(path) ? path : "";
}

void UseLavapipe() {
  const std::string icd = LavapipeIcd();
  if (!icd.empty()) {
    // The final 0 tells setenv to keep a value that is already there, so a caller's own driver
    // choice wins over this default.
    setenv("VK_ICD_FILENAMES", icd.c_str(), 0);
    setenv("VK_DRIVER_FILES", icd.c_str(), 0);
  }
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 0);
}

std::map<std::string, std::string> RunProbe(const std::string& library, const std::vector<std::string>& commands,
                                            const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    // The split is at the first '=', so a value may itself contain that sign.
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, size_t(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : set) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers refer to the strings' own buffers, so env_strings must be complete before this
  // loop and stay unchanged until the spawn; args and argv below follow the same rule.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string tool = (std::filesystem::path(BinaryDir()) / "bin" / "wfsolve_probe").string();
  std::vector<std::string> args = {tool, library};
  args.insert(args.end(), commands.begin(), commands.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  std::map<std::string, std::string> result;
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or the read loop would never see end of file.
  // Reading to the end before waitpid also keeps a child with much output from blocking on a full
  // pipe.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  // When the spawn failed there is no child to wait for; the map comes back empty, without even
  // the "exit" key.
  if (rc != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Stored after the output lines, so it replaces a printed "exit" key; -1 means the child did not
  // end by a normal exit, for example through a signal.
  result["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return result;
}

std::vector<double> DirectDft2D(const std::vector<double>& grid, int n) {
  // Exact unit roots w^m = exp(-2 pi i m / n), reduced modulo n.
  std::vector<long double> wr(n), wi(n);
  const long double two_pi = 6.283185307179586476925286766559L;
  for (int m = 0; m < n; ++m) {
    wr[m] = std::cos(two_pi * m / n);
    wi[m] = -std::sin(two_pi * m / n);
  }
  // Index of the real part, with the imaginary part one further: for n = 4, y = 1, x = 2 it gives
  // 2 * (4 + 2) = 12.
  auto at = [n](int y, int x) { return 2 * (size_t(y) * n + x); };
  std::vector<long double> rows(grid.size());
  for (int y = 0; y < n; ++y)
    for (int k = 0; k < n; ++k) {
      long double sr = 0, si = 0;
      for (int x = 0; x < n; ++x) {
        // Reducing the exponent keeps the lookup inside the table of n roots: n = 12, k = 7, x =
        // 11 gives 77 % 12 = 5. The product is formed in 64 bits so that it cannot overflow int.
        const int m = int((int64_t(k) * x) % n);
        const long double ar = grid[at(y, x)], ai = grid[at(y, x) + 1];
        sr += ar * wr[m] - ai * wi[m];
        si += ar * wi[m] + ai * wr[m];
      }
      rows[at(y, k)] = sr;
      rows[at(y, k) + 1] = si;
    }
  std::vector<double> out(grid.size());
  for (int kx = 0; kx < n; ++kx)
    for (int ky = 0; ky < n; ++ky) {
      long double sr = 0, si = 0;
      for (int y = 0; y < n; ++y) {
        const int m = int((int64_t(ky) * y) % n);
        const long double ar = rows[at(y, kx)], ai = rows[at(y, kx) + 1];
        sr += ar * wr[m] - ai * wi[m];
        si += ar * wi[m] + ai * wr[m];
      }
      out[at(ky, kx)] = double(sr);  // natural order: row = frequency along y
      out[at(ky, kx) + 1] = double(si);
    }
  return out;
}

// Mesa's CPU Vulkan driver keeps some allocations until process exit; in sanitizer builds
// they are not this project's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libvulkan.so\n";
}
