// The program's application object. Its notify() is the one place where an
// exception that escapes an event handler is caught, so none crosses the event
// loop: in a batch job with an output folder the batch guard ends the job;
// otherwise the error is shown in a box and the program goes on.
#pragma once

#include <QApplication>

#include "app/KelvoBatchGuard.h"

class TSkelvaneApplication : public QApplication {
 public:
  // Title "Skelvane"; numbers of the C library read and written with '.'.
  TSkelvaneApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  // Selects Qt's offscreen platform when there is no display to show windows
  // on (jobs and tests); call before the application object is created.
  static void PrepareHeadlessPlatform();
  // Qt spreads a large fill or image conversion over its global thread pool
  // and waits for every piece; a piece whose thread cannot be started (no
  // memory or no threads left) is lost, and the drawing waits for it for
  // ever. For a batch job, before anything is drawn: the pool gets one
  // thread, started now and kept for the whole run, which runs every piece,
  // so Qt never starts another thread while drawing. False when even that
  // thread does not run (the pool is then unusable: the program must end
  // without drawing anything).
  static bool KeepOneDrawingThread();
  // The ordinary handling outside a guarded batch job: an error box with the
  // message (collected instead while a batch job collects its messages).
  static void ShowException(const TExceptionInfo& info);
};
