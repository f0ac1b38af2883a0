// The run of one multi-plane reconstruction off the main thread.
//
// The worker owns copies of the task and of the image list (the pixel data
// are shared and nobody writes them while it runs) and the outcome. Compute
// runs RunDiffractionTask with no image loader on the calling thread for its
// current run: a window runs it as the job of its TRunWorker. Start runs it
// on a TRunThread of its own with the worker's own run control, hands every
// progress text of the fit to a listener and reports its end through a
// notification, both on that thread; Stop asks this run, and only this one,
// to end at the fit's next check. Nothing here knows a window: the batch job
// runs a set's task on it.
#pragma once

#include <cfenv>
#include <functional>
#include <string>
#include <vector>

#include "analyses/DiffractionTask.h"
#include "diffraction/DiffractionResults.h"
#include "imaging/RunControl.h"
#include "imaging/RunThread.h"
#include "roddier/RoddierTypes.h"

class TMultiPlaneWorker {
 public:
  using TProgressListener = std::function<void(const std::string& text)>;
  using TEndNotification = std::function<void()>;

  // Suspended; the image list is extended with empty entries to one per plane,
  // and the floating-point environment of the creating thread is kept for the
  // run.
  TMultiPlaneWorker(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images);
  // A running worker is asked to stop and waited for.
  ~TMultiPlaneWorker();
  TMultiPlaneWorker(const TMultiPlaneWorker&) = delete;
  TMultiPlaneWorker& operator=(const TMultiPlaneWorker&) = delete;

  // Makes the listener the run's step listener and starts the thread (stack
  // of StackBytes).
  // Raises when the thread cannot be created.
  void Start(TProgressListener progress, TEndNotification ended);
  // Asks the running fit to stop at its next check.
  void Stop() { Control.RequestStop(); }
  // The thread body has returned (its end notification has run).
  bool Ended() const { return thread_.Ended(); }
  // Waits for the thread; the outcome may then be read.
  void Wait() { thread_.Join(); }
  // The reconstruction on this thread (the FP environment of the creator);
  // a failure or a stop ends up in the outcome, nothing is raised.
  void Compute();

  static constexpr std::size_t StackBytes = 4194304;

  TDiffractionTaskData Task;
  std::vector<TDoubleImage> Images;
  // The run's record: its stop request, its steps and evaluations so far.
  TRunControl Control;
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
  bool Succeeded = false;
  bool Cancelled = false;
  std::string ErrorText;  // the message of the failure or of the stop

 private:
  std::fenv_t fpuEnvironment_{};
  TRunThread thread_;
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
