/*
 * Hands a path to a replaceable hook or the desktop service, sharing the hook under a mutex.
 */
#include "app/DocumentViewer.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <mutex>

namespace {
std::mutex gHookLock;
TDocumentOpenHook gHook;
}  // namespace

bool OpenDocumentWithViewer(const std::string& path) {
  // Copied so the hook runs unlocked and may replace itself without deadlock.
  TDocumentOpenHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookLock);
    hook = gHook;
  }
  if (hook) return hook(path);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void SetDocumentOpenHookForTesting(TDocumentOpenHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}
