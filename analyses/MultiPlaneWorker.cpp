// The multi-plane worker thread.
#include "analyses/MultiPlaneWorker.h"

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

TMultiPlaneWorker::TMultiPlaneWorker(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images)
    : Task(task), Images(images) {
  // Only a short list grows: 3 planes with 1 image end up with 3 entries, so every plane index is
  // valid in Images, while a longer list keeps its extra entries.
  if (Images.size() < Task.Planes.size()) Images.resize(Task.Planes.size());
  fegetenv(&fpuEnvironment_);
}

TMultiPlaneWorker::~TMultiPlaneWorker() {
  if (thread_.Started()) {
    // The thread's job captures this, so the members must outlive it; the stop request comes first
    // to keep the wait short.
    Stop();
    Wait();
  }
}

void TMultiPlaneWorker::Start(TProgressListener progress, TEndNotification ended) {
  // Tested before the listener is replaced, so a refused second call leaves the running fit's
  // listener in place.
  if (thread_.Started()) RaiseError("The multi-plane worker runs already.");
  Control.SetStepListener(std::move(progress));
  thread_.Start(
      Control, [this] { Compute(); }, std::move(ended), StackBytes);
}

void TMultiPlaneWorker::Compute() {
  // Rounding and exception modes belong to each thread, so the creator's are restored here before
  // any arithmetic.
  fesetenv(&fpuEnvironment_);
  Diagnostics = TDiffractionDiagnostics{};
  try {
    TWavefrontResult result;
    RunDiffractionTask(result, Task, Images, TPlaneImageLoader(), Diagnostics);
    // Moved over only after the task has returned: a failed or stopped fit leaves Result
    // untouched, and Succeeded stays false.
    Result = std::move(result);
    Succeeded = true;
  } catch (const ECalculationStopped&) {
    // Noticed in the fit or in a solver it started: the fit's sentence either way.
    Cancelled = true;
    ErrorText = EDiffractionCancelled().what();
  } catch (const std::exception& e) {
    ErrorText = ErrorMessageOf(e);  // a failed allocation as the sentence, not "std::bad_alloc"
  } catch (...) {
    ErrorText = "The reconstruction failed for an unknown reason.";
  }
}

std::string MultiPlaneRunningStatus(bool stopping, double seconds, const std::string& progress) {
  return Fmt("%s (%s s): %s", stopping ? "Stopping" : "Calculating", FormatFloat("0", seconds), progress);
}

std::string MultiPlaneStoppedStatus(double seconds) {
  return "Calculation stopped after " + FormatFloat("0.0", seconds) + " s.";
}

std::string BatchProtocolFileName(const std::string& taskFile) { return ChangeFileExt(taskFile, "") + ".protocol.txt"; }

void WriteBatchProtocol(const std::string& taskFile, const std::string& protocolText) {
  std::string error;
  if (!WriteFileSafely(BatchProtocolFileName(taskFile), protocolText, error)) RaiseError(error);
}
