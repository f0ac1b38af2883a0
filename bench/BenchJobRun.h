// One batch job of the program (skelvane --job=SET --out=DIR --batch) run as a
// child process for the benchmarks: a fresh output folder, a configuration
// folder of the benchmark's own, the offscreen platform, quiet output; the
// counters are the child's wall time, CPU time (user + system) and peak
// resident memory (the kernel's high-water mark).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct TBenchJobRun {
  int ExitCode = -1;
  double WallS = 0, CpuS = 0, PeakMb = 0;
};

// Env: extra variables set in the child only.
inline TBenchJobRun RunBenchJob(const std::filesystem::path& exe, const std::filesystem::path& set,
                                const std::filesystem::path& out, const std::filesystem::path& config,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  namespace fs = std::filesystem;
  fs::remove_all(out);
  fs::create_directories(out);
  fs::create_directories(config);
  const std::string program = exe.string();
  const std::string jobArg = "--job=" + set.string(), outArg = "--out=" + out.string();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("KELVO_CONFIG_DIR", config.c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (FILE* f = std::freopen("/dev/null", "w", stderr)) (void)f;
    if (FILE* f = std::freopen("/dev/null", "w", stdout)) (void)f;
    execl(program.c_str(), program.c_str(), jobArg.c_str(), outArg.c_str(), "--batch", static_cast<char*>(nullptr));
    _exit(127);
  }
  TBenchJobRun r;
  if (pid < 0) return r;
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  r.WallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  r.CpuS = seconds(use.ru_utime) + seconds(use.ru_stime);
  r.PeakMb = static_cast<double>(use.ru_maxrss) / 1024.0;  // kilobytes on Linux
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
