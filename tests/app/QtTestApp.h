// One application object for the tests of this folder that need Qt, created at
// first use on the offscreen platform and kept until the test program ends.
#pragma once

#include <cstdlib>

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
