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
  // The ordinary handling outside a guarded batch job: an error box with the
  // message (collected instead while a batch job collects its messages).
  static void ShowException(const TExceptionInfo& info);
};
