// The one way long work leaves the thread that asked for it: a thread of its
// own with a main thread's stack, the starter's floating-point environment,
// and the work's run control as the current run of that thread (the
// starter's current run as its outer one, so a run inside a job stops with
// the job). A window's worker (app/RunWorker.h) and the multi-plane worker
// both run on it; it knows no window.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cfenv>
#include <cstddef>
#include <exception>
#include <functional>

#include "imaging/RunControl.h"

class TRunThread {
 public:
  using TBody = std::function<void()>;
  using TEndNotification = std::function<void()>;

  TRunThread() = default;
  // A started thread is joined (its run should have been asked to stop).
  ~TRunThread();
  TRunThread(const TRunThread&) = delete;
  TRunThread& operator=(const TRunThread&) = delete;

  // Runs body on a new thread; what it raises is kept (Error). The end
  // notification runs on that thread after the body (nothing it raises
  // escapes). Raises EOutOfMemory's sentence when the machine gives no more
  // threads, another error when the thread cannot be created otherwise, and
  // when this one was started already.
  void Start(TRunControl& control, TBody body, TEndNotification ended, std::size_t stackBytes);
  bool Started() const { return started_; }
  // The body and the end notification have returned.
  bool Ended() const { return ended_.load(); }
  // Waits for the thread; afterwards Error may be read.
  void Join();
  std::exception_ptr Error() const { return error_; }

  // The stack a main thread would have: the diffraction fits recurse deeply.
  static constexpr std::size_t DefaultStackBytes = std::size_t{8} << 20;

 private:
  static void* Entry(void* self);

  TRunControl* control_ = nullptr;
  TBody body_;
  TEndNotification ended_notification_;
  std::fenv_t environment_{};
  std::exception_ptr error_;
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> ended_{false};
};
