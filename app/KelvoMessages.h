// The one way the program shows a message box.
//
// Every box goes through here, so that tests can observe boxes instead of
// answering them, and a batch job can collect the messages of its analyses
// instead of waiting behind a box nobody will see.
#pragma once

#include <functional>
#include <string>

#include "app/JobMessages.h"

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons, combined with '|'.
using TMsgDlgButtons = unsigned;
constexpr TMsgDlgButtons mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32, mbIgnore = 64;

// Modal results.
constexpr int mrNone = 0, mrOK = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7;

struct TKelvoMessageBox {
  std::string Caption;
  std::string Text;
  TMsgDlgType Type = TMsgDlgType::mtInformation;
  TMsgDlgButtons Buttons = mbOK;
  int HelpContext = 0;
};

// Shows the box modally and returns its modal result.
int KelvoMessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                    TMsgDlgButtons buttons = mbOK, int helpContext = 0);

// The message box of an analysis. While messages are collected (a batch job) it
// shows nothing: the first message becomes the collected message as its caption,
// ": " and its text with every line break turned into a blank; later ones are
// dropped; the result is mrOK. Otherwise it is KelvoMessageBox.
int KelvoJobMessage(const std::string& caption, const std::string& text, TMsgDlgType type,
                    TMsgDlgButtons buttons = mbOK, int helpContext = 0);
// The collection itself is app/JobMessages.h.

// Test seam: with a hook set, boxes are handed to it instead of being shown, and
// its answer is the modal result. An empty hook shows boxes again.
using TMessageBoxHook = std::function<int(const TKelvoMessageBox&)>;
void SetMessageBoxHookForTesting(TMessageBoxHook hook);
