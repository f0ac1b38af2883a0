// Runs a program of the build as a child process with a wall-clock limit.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TProcessRun {
  int ExitCode = -1;  // -1: killed, crashed or not started
  bool TimedOut = false;
  double Seconds = 0;  // wall time from start to end
};

// Starts Exe with Args (the program path is added as argument 0) and the
// environment of this process changed by Env (an empty value removes the
// variable); the child is killed when it runs longer than LimitSeconds.
TProcessRun RunTestProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, double limitSeconds);
// The same, calling WhileRunning(pid, seconds since the start) every few
// milliseconds while the child runs (to send it signals, plant files, ...).
TProcessRun RunTestProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, double limitSeconds,
                           const std::function<void(int pid, double seconds)>& whileRunning);
// Starts a child that only sleeps for Seconds and then ends; its id.
int StartSleepingProcess(double seconds);
// Waits for a child started by StartSleepingProcess (reaps it).
void ReapProcess(int pid);
