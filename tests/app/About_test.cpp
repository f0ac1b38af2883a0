/*
 * Checks the About box through its public widgets: texts, fixed size, backend line, maker link and
 * logo. The fixture forces the CPU backend through the environment before a box is built, so the
 * backend line has one predictable wording, and afterwards it clears the process-wide state the
 * tests touch. The GPU wordings can't be reached under that setting, so the last test runs its
 * scenario in a child process and judges it by the exit code.
 */
#include "app/uAbout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/GuiLayout.h"
#include "app/MainUnit.h"
#include "compute/WfsolveCudaBackend.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// A label that findChild did not find gives a readable mismatch here instead of a null
// dereference.
std::string Text(const QLabel* label) { return label ? label->text().toStdString() : std::string("<missing>"); }

class About : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is constructed.
    TestApplication();
    setenv("RODDIER_FORCE_CPU", "1", 1);
  }
  // Runs after a failed ASSERT too, so the hook that captures a test's local vector by reference
  // can't outlive that vector.
  void TearDown() override {
    unsetenv("RODDIER_FORCE_CPU");
    SetOpenAddressHookForTesting(nullptr);
    SetMakerWebAddress("");
  }
};

TEST_F(About, ControlsCarryTheirNamesAndTexts) {
  TAbout about;
  EXPECT_EQ(about.objectName(), "About");
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.findChild<QPushButton*>("BitBtn1"), about.BitBtn1);
  EXPECT_EQ(about.BitBtn1->text(), "Close");
  EXPECT_FALSE(about.BitBtn1->icon().isNull());
  EXPECT_EQ(about.findChild<QLabel*>("Label1")->text(), "Skelvane");
  EXPECT_TRUE(about.Label1->font().bold());
  ASSERT_NE(about.findChild<QLabel*>("Image1"), nullptr);
  EXPECT_FALSE(about.Image1->pixmap().isNull());
  ASSERT_NE(about.findChild<QLabel*>("Label4"), nullptr);
  EXPECT_TRUE(about.Label4->font().underline());
  EXPECT_EQ(about.Label4->cursor().shape(), Qt::PointingHandCursor);
  ASSERT_NE(about.findChild<QLabel*>("LabelBackend"), nullptr);

  // The version line is fixed at creation.
  ASSERT_FALSE(GetVersionString().empty());
  EXPECT_EQ(Text(about.findChild<QLabel*>("LabelVersion")), "Program version: " + GetVersionString());
  EXPECT_EQ(AboutVersionLine(), "Program version: " + GetVersionString());
}

TEST_F(About, IsAFixedDialogAtLeastAsLargeAsItsDesign) {
  TAbout about;
  about.show();
  QApplication::processEvents();
  EXPECT_EQ(about.minimumSize(), about.maximumSize());
  EXPECT_GE(about.width(), ScaleDesign(424, 120));
  EXPECT_GE(about.height(), ScaleDesign(268, 120));
  // The whole backend line is readable, not cut by the box.
  EXPECT_LE(about.LabelBackend->geometry().right(), about.width());
  // A word-wrapped label needs more height the narrower it is, so the height is compared with what
  // its actual width calls for.
  EXPECT_GE(about.LabelBackend->height(), about.LabelBackend->heightForWidth(about.LabelBackend->width()));
  about.hide();
}

TEST_F(About, BackendLineIsRefreshedOnEveryShowing) {
  TAbout about;
  about.show();
  QApplication::processEvents();
  EXPECT_EQ(Text(about.LabelBackend), "Compute backend: CPU (libfftw3), FP64");
  about.hide();
  // Without this overwrite the right text from the first showing would still stand, and a second
  // showing that refreshed nothing would pass.
  about.LabelBackend->setText("stale");
  about.show();
  QApplication::processEvents();
  EXPECT_EQ(Text(about.LabelBackend), "Compute backend: CPU (libfftw3), FP64");
  about.hide();
}

TEST_F(About, CloseButtonEndsTheModalShowingWithOK) {
  TAbout about;
  // Queued before exec() because exec() blocks; the zero timer fires inside the dialog's own event
  // loop.
  QTimer::singleShot(0, &about, [&] { about.BitBtn1->click(); });
  EXPECT_EQ(about.exec(), QDialog::Accepted);
  EXPECT_FALSE(about.isVisible());
  // The box lives on and can be shown again.
  QTimer::singleShot(0, &about, [&] { about.reject(); });
  EXPECT_EQ(about.exec(), QDialog::Rejected);
}

TEST_F(About, LinkShowsTheHostAndOpensTheAddress) {
  struct TCase {
    std::string address;
    std::string text;
  };
  const std::vector<TCase> cases = {{"https://skelvane.example/", "skelvane.example"},
                                    {"https://www.example.org/optics/roddier?x=1", "www.example.org"},
                                    {"no address", "no address"}};
  for (const auto& c : cases) EXPECT_EQ(MakerLinkText(c.address), c.text) << c.address;
  EXPECT_EQ(MakerWebAddress(), kDefaultMakerAddress);

  std::vector<std::string> opened;
  SetOpenAddressHookForTesting([&](const std::string& a) { opened.push_back(a); });
  TAbout about;
  EXPECT_EQ(Text(about.Label4), "skelvane.example");
  SetMakerWebAddress("https://www.example.org/optics");
  about.show();
  QApplication::processEvents();
  EXPECT_EQ(Text(about.Label4), "www.example.org");

  const QPointF at(2, 2);
  QMouseEvent press(QEvent::MouseButtonPress, at, about.Label4->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // On release the left button is the cause but no longer held, hence NoButton as the button state
  // where the press has LeftButton.
  QMouseEvent release(QEvent::MouseButtonRelease, at, about.Label4->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  // sendEvent delivers synchronously and leaves ownership with the caller, so stack events are
  // fine and the result can be read at once.
  QApplication::sendEvent(about.Label4, &press);
  QApplication::sendEvent(about.Label4, &release);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://www.example.org/optics");
  about.hide();

  SetMakerWebAddress("");
  EXPECT_EQ(MakerWebAddress(), kDefaultMakerAddress);
}

TEST_F(About, LogoIsARingOnATransparentGround) {
  const QImage logo = SkelvaneLogo();
  EXPECT_EQ(logo.size(), QSize(387, 294));
  EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(logo.pixel(386, 293)), 0);
  EXPECT_EQ(qAlpha(logo.pixel(193, 147)), 0);              // the shadow of the secondary mirror
  // About 85 px from the centre (60 times the square root of 2).
  EXPECT_GT(qAlpha(logo.pixel(193 + 60, 147 + 60)), 200);  // the lit annulus
}

// The backend is looked for once per process, so this runs in a fresh child
// process of its own with a stand-in library that supports FP32 only.
void Fp32OnlyScenario() {
  TestApplication();
  // The child runs SetUp again before it gets here, so the forced CPU setting must go before the
  // first box looks for a backend.
  unsetenv("RODDIER_FORCE_CPU");
  unsetenv("RODDIER_GPU_PRECISION");
  const std::string lib = BinaryDir() + "/fake-gpu/fake_solver_fp32_only.so";
  setenv("WFSOLVE_CUDA_LIBRARY", lib.c_str(), 1);
  bool ok = true;
  // Mismatches are gathered in ok and printed, since the parent sees only the exit code and stderr
  // of this process.
  auto expect = [&](const std::string& got, const std::string& want) {
    if (got != want) {
      std::fprintf(stderr, "got \"%s\", want \"%s\"\n", got.c_str(), want.c_str());
      ok = false;
    }
  };
  TAbout about;
  SetRequestedGpuPrecision(1);
  about.show();
  QApplication::processEvents();
  expect(Text(about.LabelBackend), "Compute backend: GPU (CUDA), FP32");
  about.hide();
  // The same box now asks for FP64, which the library lacks, so the line must fall back to the CPU
  // and say why.
  SetRequestedGpuPrecision(0);
  about.show();
  QApplication::processEvents();
  expect(Text(about.LabelBackend), "Compute backend: CPU (libfftw3), FP64 - FP64 not available on the GPU");
  about.hide();
  std::fflush(stderr);
  // _Exit skips static destructors and exit handlers, and need not flush streams, hence the fflush
  // before it.
  std::_Exit(ok ? 0 : 1);
}

TEST_F(About, BackendLineNamesTheGpuPrecisionOrTheMissingFP64) {
  // A library that was not built fails here by itself rather than as a puzzling CPU text from the
  // child.
  ASSERT_TRUE(std::ifstream(BinaryDir() + "/fake-gpu/fake_solver_fp32_only.so").good());
  // This style starts the test binary afresh instead of going on from a fork, so no backend choice
  // of earlier tests is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fp32OnlyScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
