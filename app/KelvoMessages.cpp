/*
 * A request for a box takes one of three ways: to the test hook if one is set, to stderr when no
 * QApplication exists, else to a modal QMessageBox. One table translates between button flags,
 * Qt's buttons and modal results in both directions. Messages of an analysis are first offered to
 * the job collection and become a box only when it declines them.
 */
#include "app/KelvoMessages.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex gLock;
TMessageBoxHook gHook;

struct TButtonMap {
  TMsgDlgButtons button;
  QMessageBox::StandardButton qt;
  int result;
};
// The row order decides the answer given without a window system: FirstButtonResult returns the
// first row whose flag is set, so mbOK | mbCancel gives mrOK and mbYes | mbNo gives mrYes.
const TButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},
    {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOK},
    {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},
    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
};

int FirstButtonResult(TMsgDlgButtons buttons) {
  for (const TButtonMap& b : kButtons)
    if (buttons & b.button) return b.result;
  return mrOK;
}

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    case TMsgDlgType::mtCustom: break;
  }
  return QMessageBox::NoIcon;
}

int ShowQtBox(const TKelvoMessageBox& m) {
  QMessageBox box(IconOf(m.Type), QString::fromStdString(m.Caption), QString::fromStdString(m.Text),
                  QMessageBox::NoButton, QApplication::activeWindow());
  QMessageBox::StandardButtons qtButtons;
  for (const TButtonMap& b : kButtons)
    if (m.Buttons & b.button) qtButtons |= b.qt;
  if (!qtButtons) qtButtons = QMessageBox::Ok;
  box.setStandardButtons(qtButtons);
  box.setObjectName("KelvoMessageBox");
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  QMessageBox::StandardButton which = clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
  // NoButton matches no row, so a box closed without a button falls through to the last line:
  // mbYes | mbNo then gives mrNo, mbOK alone gives mrCancel.
  for (const TButtonMap& b : kButtons)
    if (b.qt == which) return b.result;
  // Closed without a button (Escape or the window's close box).
  return (m.Buttons & mbCancel) ? mrCancel : (m.Buttons & mbNo) ? mrNo : mrCancel;
}

}  // namespace

int KelvoMessageBox(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                    int helpContext) {
  TKelvoMessageBox m{caption, text, type, buttons, helpContext};
  // The hook is copied under the lock and called after its release, because the mutex is not
  // recursive and a hook may itself open a box or set another hook.
  TMessageBoxHook hook;
  {
    std::lock_guard<std::mutex> g(gLock);
    hook = gHook;
  }
  if (hook) return hook(m);
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // No window system to show it on: the message still reaches somebody.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return FirstButtonResult(buttons);
  }
  return ShowQtBox(m);
}

int KelvoJobMessage(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                    int helpContext) {
  if (CollectJobMessage(caption, text)) return mrOK;
  return KelvoMessageBox(caption, text, type, buttons, helpContext);
}

void SetMessageBoxHookForTesting(TMessageBoxHook hook) {
  std::lock_guard<std::mutex> g(gLock);
  gHook = std::move(hook);
}
