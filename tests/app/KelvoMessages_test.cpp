/*
 * Drives the message functions down three paths: diverted to a hook, collected as text, and shown
 * as a real modal box. The hook and the collection switch outlive a single test, so the fixture
 * resets both before and after each one. With collection on, job messages go into the collected
 * text and skip the hook, while plain boxes still reach it. The last test leaves the hook unset,
 * so a real QMessageBox opens and a queued timer has to answer it.
 */
#include "app/KelvoMessages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <vector>

#include "tests/app/QtTestApp.h"

// Font configuration keeps a cache for the whole process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetMessageCollection(false);
    ClearCollectedMessage();
  }
  void TearDown() override {
    // The test's hook holds references to its local variables, so it must be gone before another
    // test raises a message.
    SetMessageBoxHookForTesting(nullptr);
    SetMessageCollection(false);
    ClearCollectedMessage();
  }
};

TEST_F(Messages, HookRecordsInsteadOfShowing) {
  std::vector<TKelvoMessageBox> seen;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox& m) {
    seen.push_back(m);
    return mrNo;
  });
  EXPECT_EQ(KelvoMessageBox("Save set", "Close anyway?", TMsgDlgType::mtWarning, mbYes | mbNo, 7), mrNo);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Caption, "Save set");
  EXPECT_EQ(seen[0].Text, "Close anyway?");
  EXPECT_EQ(seen[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(seen[0].Buttons, mbYes | mbNo);
  EXPECT_EQ(seen[0].HelpContext, 7);
  EXPECT_EQ(KelvoJobMessage("Registration", "no disc", TMsgDlgType::mtError), mrNo);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Messages, BatchJobsCollectTheFirstAnalysisMessage) {
  int shown = 0;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox&) {
    ++shown;
    return mrOK;
  });
  SetMessageCollection(true);
  EXPECT_TRUE(MessageCollectionOn());
  // The answer is mrOK although only Yes and No are offered. Each line break becomes one space,
  // with "\r\n" counting as a single break.
  EXPECT_EQ(KelvoJobMessage("Calculation", "first line\r\nsecond\nthird", TMsgDlgType::mtError, mbYes | mbNo), mrOK);
  EXPECT_EQ(KelvoJobMessage("Later", "dropped", TMsgDlgType::mtError), mrOK);
  EXPECT_EQ(CollectedMessage(), "Calculation: first line second third");
  EXPECT_EQ(shown, 0);
  // Boxes that are not analysis messages are still shown.
  KelvoMessageBox("Open set", "set not found: x", TMsgDlgType::mtError);
  EXPECT_EQ(shown, 1);
  ClearCollectedMessage();
  EXPECT_EQ(CollectedMessage(), "");
}

// The real box, on the offscreen platform: answered by a timer, so nothing blocks.
TEST_F(Messages, RealBoxIsShownAndAnswered) {
  QString seenTitle, seenText;
  // Queued before the call because KelvoMessageBox blocks; the box's own event loop runs the
  // timer.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seenTitle = box->windowTitle();
    seenText = box->text();
    box->button(QMessageBox::No)->click();
  });
  EXPECT_EQ(KelvoMessageBox("Save set", "Close anyway?", TMsgDlgType::mtWarning, mbYes | mbNo), mrNo);
  EXPECT_EQ(seenTitle.toStdString(), "Save set");
  EXPECT_EQ(seenText.toStdString(), "Close anyway?");

  QTimer::singleShot(0, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  EXPECT_EQ(KelvoMessageBox("Info", "closed by the window's close box", TMsgDlgType::mtInformation, mbOK | mbCancel),
            mrCancel);
}

}  // namespace
