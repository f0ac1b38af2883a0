// The thread that runs one multi-plane reconstruction off the main thread.
//
// The worker owns copies of the task and of the image list (the pixel data
// are shared and nobody writes them while it runs), runs RunDiffractionTask
// with no image loader, hands every progress text to a listener and reports
// its end through a notification; both run on the worker's thread, so a
// window's listener carries them over to its own thread (and may block until
// it has). The stop request is the process-wide DiffractionCancelRequested,
// seen by the fit at its next check. Nothing here knows a window: the
// batch job runs a set's task on it, and a window can drive it the same way.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cfenv>
#include <functional>
#include <string>
#include <vector>

#include "diffraction/DiffractionResults.h"
#include "analyses/DiffractionTask.h"
#include "roddier/RoddierTypes.h"

class TMultiPlaneWorker {
 public:
  using TProgressListener = std::function<void(const std::string& text)>;
  using TEndNotification = std::function<void()>;

  // Suspended; the image list is extended with empty entries to one per plane,
  // and the floating-point environment of the creating thread is kept for the
  // worker's own.
  TMultiPlaneWorker(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images);
  // A running worker is asked to stop and waited for.
  ~TMultiPlaneWorker();
  TMultiPlaneWorker(const TMultiPlaneWorker&) = delete;
  TMultiPlaneWorker& operator=(const TMultiPlaneWorker&) = delete;

  // Clears the stop request, installs the progress listener as
  // DiffractionProgress and starts the thread (stack of StackBytes). Raises
  // when the thread cannot be created (nothing is installed then).
  void Start(TProgressListener progress, TEndNotification ended);
  // Asks the running fit to stop at its next check.
  static void Stop();
  // The thread body has returned (its end notification has run).
  bool Ended() const { return ended_.load(); }
  // Waits for the thread, then removes the listener and clears the stop
  // request, as the end of a run must; the outcome may then be read.
  void Wait();

  static constexpr std::size_t StackBytes = 4194304;

  TDiffractionTaskData Task;
  std::vector<TDoubleImage> Images;
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
  bool Succeeded = false;
  bool Cancelled = false;
  std::string ErrorText;  // the message of the failure or of the stop

 private:
  static void* ThreadEntry(void* self);
  void Execute();

  std::fenv_t fpuEnvironment_{};
  TEndNotification ended_notification_;
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> ended_{false};
};

// "Calculating (n s): <progress>", or "Stopping (...)" once a stop is requested.
std::string MultiPlaneRunningStatus(bool stopping, double seconds, const std::string& progress);
// "Calculation stopped after <s> s." with the seconds in "0.0".
std::string MultiPlaneStoppedStatus(double seconds);
// The protocol file of a batch run: the task file without its extension,
// followed by ".protocol.txt".
std::string BatchProtocolFileName(const std::string& taskFile);
// Writes the protocol of a batch run beside its task file in one step; raises
// with the writer's sentence on failure.
void WriteBatchProtocol(const std::string& taskFile, const std::string& protocolText);
