// The multi-plane worker thread.
#include "analyses/MultiPlaneWorker.h"

#include <cerrno>
#include <cstring>

#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

TMultiPlaneWorker::TMultiPlaneWorker(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images)
    : Task(task), Images(images) {
  if (Images.size() < Task.Planes.size()) Images.resize(Task.Planes.size());
  fegetenv(&fpuEnvironment_);
}

TMultiPlaneWorker::~TMultiPlaneWorker() {
  if (started_ && !joined_) {
    Stop();
    Wait();
  }
}

void TMultiPlaneWorker::Start(TProgressListener progress, TEndNotification ended) {
  if (started_) RaiseError("The multi-plane worker runs already.");
  ended_notification_ = std::move(ended);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) RaiseError("Cannot create the calculation thread.");
  pthread_attr_setstacksize(&attr, StackBytes);
  DiffractionCancelRequested = false;
  DiffractionProgress = std::move(progress);
  const int rc = pthread_create(&thread_, &attr, &TMultiPlaneWorker::ThreadEntry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    DiffractionProgress = nullptr;
    // No thread to be had is the machine's limit, as memory is: the same sentence.
    if (rc == EAGAIN || rc == ENOMEM) throw EOutOfMemory(OutOfMemorySentence());
    RaiseError(std::string("Cannot create the calculation thread: ") + std::strerror(rc));
  }
  started_ = true;
}

void TMultiPlaneWorker::Stop() { DiffractionCancelRequested = true; }

void TMultiPlaneWorker::Wait() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
  DiffractionProgress = nullptr;
  DiffractionCancelRequested = false;
}

void* TMultiPlaneWorker::ThreadEntry(void* self) {
  static_cast<TMultiPlaneWorker*>(self)->Execute();
  return nullptr;
}

void TMultiPlaneWorker::Execute() {
  fesetenv(&fpuEnvironment_);
  Diagnostics = TDiffractionDiagnostics{};
  try {
    TWavefrontResult result;
    RunDiffractionTask(result, Task, Images, TPlaneImageLoader(), Diagnostics);
    Result = std::move(result);
    Succeeded = true;
  } catch (const EDiffractionCancelled& e) {
    Cancelled = true;
    ErrorText = e.what();
  } catch (const std::exception& e) {
    ErrorText = ErrorMessageOf(e);  // a failed allocation as the sentence, not "std::bad_alloc"
  } catch (...) {
    ErrorText = "The reconstruction failed for an unknown reason.";
  }
  // Nothing escapes the thread body, not even from the notification.
  try {
    if (ended_notification_) ended_notification_();
  } catch (...) {
  }
  ended_ = true;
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
