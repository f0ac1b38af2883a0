/*
 * Starts child processes with fork and exec and watches them by polling, so that one loop can
 * enforce the time limit and call back to the test. Arguments and environment are laid out as
 * null-terminated pointer arrays before the fork. Sleeping children are started and reaped by a
 * separate pair of functions, and each needs its ReapProcess call or it stays a zombie.
 */
#include "tests/support/ProcessRunner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

TProcessRun RunTestProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, double limitSeconds) {
  return RunTestProcess(exe, args, env, limitSeconds, nullptr);
}

TProcessRun RunTestProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, double limitSeconds,
                           const std::function<void(int pid, double seconds)>& whileRunning) {
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings in all, which must not change or grow from here until the
  // exec.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is built before the fork: between fork and exec a
  // multi-threaded parent's child may only make async-signal-safe calls.
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // A variable named in env is dropped from the inherited list, whatever its new value. The loop
    // below adds it again unless the value is empty, which is how a variable gets removed.
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // When exec fails the child ends with 127, so the caller sees ExitCode 127. _exit keeps the
  // child from flushing its copy of the parent's buffers.
  if (pid == 0) {
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  TProcessRun run;
  if (pid < 0) return run;
  const auto deadline = start + std::chrono::duration<double>(limitSeconds);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs. Asking before the deadline check lets a child that
    // has already ended count as finished, even if late.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.TimedOut = true;
      break;
    }
    if (whileRunning)
      whileRunning(static_cast<int>(pid),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by a signal has no exit status, so ExitCode stays -1.
  if (!run.TimedOut && WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

int StartSleepingProcess(double seconds) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::_exit(0);
  }
  return static_cast<int>(pid);
}

void ReapProcess(int pid) {
  // A failed fork gives -1, and waitpid(-1) would wait for any child of this process.
  if (pid <= 0) return;
  int status = 0;
  ::waitpid(pid, &status, 0);
}
