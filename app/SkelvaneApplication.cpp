#include "app/SkelvaneApplication.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QSemaphore>
#include <QThreadPool>

#include "app/KelvoMessages.h"
#include "imaging/EnvSettings.h"

TSkelvaneApplication::TSkelvaneApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Qt has taken the user's locale for the C library; files are written with '.'.
  std::setlocale(LC_NUMERIC, "C");
  setApplicationName("Skelvane");
  setApplicationDisplayName("Skelvane");
}

bool TSkelvaneApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    TExceptionInfo info;
    try {
      info = CurrentExceptionInfo();
    } catch (...) {
      info.ClassName = "unknown exception";
    }
    if (BatchGuardInstalled()) BatchGuardHandleException(info);
    try {
      ShowException(info);
    } catch (...) {
      // Not even the error box could be shown: the loop must still go on.
      std::fprintf(stderr, "%s\n", UnexpectedErrorText(info).c_str());
    }
  }
  return false;
}

void TSkelvaneApplication::PrepareHeadlessPlatform() {
  if (EnvIsSet("QT_QPA_PLATFORM") || EnvIsSet("DISPLAY") || EnvIsSet("WAYLAND_DISPLAY")) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool TSkelvaneApplication::KeepOneDrawingThread() {
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setExpiryTimeout(-1);
  pool->setMaxThreadCount(1);
  auto ran = std::make_shared<QSemaphore>();
  pool->start([ran] { ran->release(); });
  // A thread starts in microseconds; a minute allows for any load.
  return ran->tryAcquire(1, 60000);
}

void TSkelvaneApplication::ShowException(const TExceptionInfo& info) {
  std::string text = info.Message.empty() ? info.ClassName : info.Message;
  // In a batch job without output folder nobody would answer the box: the error
  // is collected as the job's message instead, like every message of a job.
  KelvoJobMessage(applicationDisplayName().toStdString(), text, TMsgDlgType::mtError, mbOK);
}
