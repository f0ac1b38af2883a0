// One application object for the tests of this folder that need Qt, created at
// first use on the offscreen platform and kept until the test program ends.
#pragma once

#include <cstdlib>
#include <vector>

#include "app/KelvoMessages.h"

#include "app/SkelvaneApplication.h"

inline TSkelvaneApplication& TestApplication() {
  static TSkelvaneApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    return new TSkelvaneApplication(argc, argv);
  }();
  return *app;
}

// Collects the message boxes a test's window would show, each answered OK,
// for as long as it lives.
class TMessageBoxRecorder {
 public:
  TMessageBoxRecorder() {
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
  }
  ~TMessageBoxRecorder() { SetMessageBoxHookForTesting(nullptr); }
  TMessageBoxRecorder(const TMessageBoxRecorder&) = delete;
  TMessageBoxRecorder& operator=(const TMessageBoxRecorder&) = delete;
  std::vector<TKelvoMessageBox> boxes;
};
