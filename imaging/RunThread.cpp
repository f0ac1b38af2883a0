/*
 * Runs one body on a pthread and keeps what it throws for the starter. Start fills the fields the
 * new thread reads before creating it; the thread then runs the body, the notification, and sets
 * the ended flag last. An object serves one successful start, as joining does not clear started_.
 */
#include "imaging/RunThread.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "imaging/KelvoErrors.h"

TRunThread::~TRunThread() { Join(); }

void TRunThread::Start(TRunControl& control, TBody body, TEndNotification ended, std::size_t stackBytes) {
  if (started_) throw EKelvoError("The calculation thread runs already.");
  control_ = &control;
  const TRunControl* outer = CurrentRunControl();
  // A control that is already current must not become its own outer run, or StopRequested would
  // recurse without end.
  control.SetOuter(outer == &control ? nullptr : outer);
  body_ = std::move(body);
  ended_notification_ = std::move(ended);
  error_ = nullptr;
  ended_.store(false);
  fegetenv(&environment_);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw EKelvoError("Cannot create the calculation thread.");
  pthread_attr_setstacksize(&attr, stackBytes);
  const int rc = pthread_create(&thread_, &attr, &TRunThread::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread to be had is the machine's limit, as memory is: the same sentence.
    if (rc == EAGAIN || rc == ENOMEM) throw EOutOfMemory(OutOfMemorySentence());
    throw EKelvoError(std::string("Cannot create the calculation thread: ") + std::strerror(rc));
  }
  started_ = true;
  joined_ = false;
}

void TRunThread::Join() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

void* TRunThread::Entry(void* self) {
  auto* t = static_cast<TRunThread*>(self);
  fesetenv(&t->environment_);
  {
    // This scope closes before the end notification, which therefore runs with no current run.
    TRunControlScope scope(t->control_);
    try {
      t->body_();
    } catch (...) {
      t->error_ = std::current_exception();
    }
  }
  // Nothing escapes the thread body, not even from the notification.
  try {
    if (t->ended_notification_) t->ended_notification_();
  } catch (...) {
  }
  t->ended_.store(true);
  return nullptr;
}
