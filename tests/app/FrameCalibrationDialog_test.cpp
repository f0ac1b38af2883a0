/*
 * Drives the calibration frame dialog, and the check box that opens it, with no person at the
 * screen. The fixture replaces message boxes by a hook, and tests script the file chooser and the
 * dialog's answer the same way, then inspect the form, the stored settings and the INI file.
 * Settings, hooks and screen resolution outlive a single test, so the fixture resets them around
 * it. The tests move from the bare form (captions, layout, lists) to the dialog function with its
 * store and save step, and end with the check box, whose handler returns whether the window has to
 * reload.
 */
#include "app/FrameCalibrationFormUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <string>
#include <vector>

#include "app/GuiLayout.h"
#include "app/KelvoMessages.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FrameCalibration.h"
#include "synth/FitsTestWriter.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

using K = TCalibrationFrameKind;

// The lists come in the order of the form's indices 0 to 3: dark, flat, flat dark, bias. Trailing
// kinds may be left out and stay empty.
TFrameCalibrationSettings Settings(bool enabled, std::vector<std::string> darks, std::vector<std::string> flats = {},
                                   std::vector<std::string> flatDarks = {}, std::vector<std::string> biases = {}) {
  TFrameCalibrationSettings s;
  s.Enabled = enabled;
  s.Files(K::cfkDark) = std::move(darks);
  s.Files(K::cfkFlat) = std::move(flats);
  s.Files(K::cfkFlatDark) = std::move(flatDarks);
  s.Files(K::cfkBias) = std::move(biases);
  return s;
}

// `boxes` collects the message boxes a test caused, and `runs` counts how often the scripted
// dialog was opened, so a test can also prove that neither happened.
class FrameCalibrationDialog : public ::testing::Test {
 protected:
  TTempDir dir;
  std::vector<TKelvoMessageBox> boxes;
  int runs = 0;

  // This belongs in the constructor, not in SetUp: the derived fixture holds a QCheckBox member,
  // base constructors run before derived members are built, and Qt aborts when a widget is created
  // without a QApplication.
  FrameCalibrationDialog() { TestApplication(); }
  void SetUp() override {
    SetScreenPixelsPerInchForTesting(96);
    // A fatal failure leaves SetUp at once; Google Test then skips the test body but still calls
    // TearDown.
    ASSERT_FALSE(CalibrationTestMode());
    StoreUserCalibrationSettings(TFrameCalibrationSettings());
    // remove_all copes with a missing path and also with the non-empty directory that the failed
    // save test puts here, on which a plain remove would fail.
    std::filesystem::remove_all(FrameCalibrationIniPath());
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& m) {
      boxes.push_back(m);
      return mrOK;
    });
  }
  void TearDown() override {
    // The hooks capture the fixture or pointers to a test's local variables, so they must be gone
    // before the next test runs.
    SetMessageBoxHookForTesting(nullptr);
    SetCalibrationFileChooserForTesting(nullptr);
    SetCalibrationDialogRunnerForTesting(nullptr);
    SetScreenPixelsPerInchForTesting(0);
    StoreUserCalibrationSettings(TFrameCalibrationSettings());
    std::filesystem::remove_all(FrameCalibrationIniPath());
  }
  // A small FITS frame of constant value.
  std::string Frame(const std::string& name, double value) {
    const std::string path = dir.Path() + name;
    // The 48 values fill 8 x 6 pixels, the size the check test expects to read in the summary.
    WriteFitsTestFile(path, FitsTestImage(16, 8, 6, std::vector<double>(48, value)));
    return path;
  }
  // The runner edits the form, then answers with `result`.
  void Run(std::function<void(TFrameCalibrationForm&)> edit, int result) {
    // `edit` and `result` are captured by value because the dialog opens after Run has returned.
    SetCalibrationDialogRunnerForTesting([this, edit, result](TFrameCalibrationForm& form) {
      ++runs;
      // Passing nullptr gives an empty std::function, meaning "answer without editing"; calling it
      // would throw std::bad_function_call.
      if (edit) edit(form);
      return result;
    });
  }
  // The chooser answers every "Add..." with these files.
  void Choose(QStringList files, QString* title = nullptr, QString* folder = nullptr) {
    // The files are copied, but title and folder are raw pointers: the caller's strings must live
    // as long as the hook is installed. It answers every later click too, until it is replaced.
    SetCalibrationFileChooserForTesting([files, title, folder](QFileDialog& d, QStringList& out) {
      if (title) *title = d.windowTitle();
      if (folder) *folder = d.directory().absolutePath();
      out = files;
      return true;
    });
  }
  // SetUp has removed the file, so its absence at the end of a test means that nothing was saved.
  static bool IniExists() { return FileExists(FrameCalibrationIniPath()); }
};

// The loop index k ties the controls together: it picks the name suffix and is the Tag expected on
// the three buttons of that kind. btAddFlatDark, for example, has to carry 2, which is also the
// flat dark position in Lists and AddButtons.
TEST_F(FrameCalibrationDialog, ControlsCarryTheirNamesCaptionsAndKinds) {
  TFrameCalibrationForm form;
  EXPECT_EQ(form.windowTitle(), "Calibration frames (dark / flat)");
  EXPECT_TRUE(form.lbIntro->text().startsWith("Each image loaded in a window with \"Photometric calibration\""));
  EXPECT_TRUE(form.lbIntro->text().endsWith("those of the flats."));
  const char* suffix[] = {"Dark", "Flat", "FlatDark", "Bias"};
  const char* titles[] = {"Dark files:", "Flat files:", "Flat dark files:", "Bias (offset) files:"};
  for (int k = 0; k < 4; ++k) {
    const QString s = suffix[k];
    auto* title = form.findChild<QLabel*>("lbTitle" + s);
    ASSERT_NE(title, nullptr) << suffix[k];
    EXPECT_EQ(title->text(), titles[k]);
    EXPECT_TRUE(title->font().bold());
    auto* list = form.findChild<QListWidget*>("lst" + s);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_FALSE(list->toolTip().isEmpty());
    const char* captions[] = {"Add...", "Remove", "Clear"};
    const char* names[] = {"btAdd", "btRemove", "btClear"};
    for (int b = 0; b < 3; ++b) {
      auto* button = form.findChild<QPushButton*>(names[b] + s);
      ASSERT_NE(button, nullptr) << names[b] << suffix[k];
      EXPECT_EQ(button->text(), captions[b]);
      EXPECT_EQ(button->property("Tag").toInt(), k);
    }
  }
  EXPECT_TRUE(form.Lists[0]->toolTip().startsWith("Dark frames: the same exposure"));
  EXPECT_TRUE(form.Lists[3]->toolTip().startsWith("Bias (offset) frames:"));
  EXPECT_EQ(form.findChild<QPushButton*>("btCheck")->text(), "Check frames");
  EXPECT_TRUE(form.findChild<QPlainTextEdit*>("mmSummary")->isReadOnly());
  EXPECT_EQ(form.mmSummary->focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(form.findChild<QPushButton*>("btOK")->isDefault());
  EXPECT_EQ(form.findChild<QPushButton*>("btCancel")->text(), "Cancel");
  EXPECT_EQ(form.dlgOpen->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_EQ(form.dlgOpen->nameFilters().first(), "Calibration frames (*.fit *.fits *.fts *.png *.tif *.tiff)");
  EXPECT_EQ(form.dlgOpen->nameFilters().size(), 5);
}

TEST_F(FrameCalibrationDialog, LayoutKeepsListsBetweenThreeButtonsAndTheirMaximum) {
  struct TCase {
    int ppi, width, height;
  };
  // The sizes include windows far smaller and far larger than the content needs, and one at 144
  // ppi to catch lengths that were not scaled.
  for (const TCase c : {TCase{96, 700, 760}, TCase{96, 560, 100}, TCase{96, 1400, 2000}, TCase{144, 600, 300}}) {
    // The resolution is set before the form is built, so the constructor already works with it.
    SetScreenPixelsPerInchForTesting(c.ppi);
    TFrameCalibrationForm form;
    form.resize(c.width, c.height);
    // Qt postpones the resize event of a hidden widget until it is shown, so the layout has to be
    // run by hand here.
    form.FormResize();
    const int bh = Scale96(26);
    EXPECT_GE(form.Content->minimumHeight(), Scale96(400));
    EXPECT_GE(form.minimumWidth(), Scale96(560));
    EXPECT_GE(form.Content->height(), form.Content->minimumHeight());
    for (QListWidget* list : form.Lists) {
      // A list has to be at least as high as its three stacked buttons and the two gaps between
      // them: at 96 ppi 3 x 26 + 2 x 4 = 86 px, with 120 px as the upper limit.
      EXPECT_GE(list->height(), 3 * bh + 2 * Scale96(4)) << c.ppi << " " << c.height;
      EXPECT_LE(list->height(), Scale96(120)) << c.ppi << " " << c.height;
    }
    // The panel scrolls in a window smaller than it needs.
    EXPECT_LE(form.Content->width(), form.width());
    // Lists below one another, the buttons beside them, OK and Cancel on the bottom line.
    for (int k = 1; k < 4; ++k) EXPECT_GT(form.Titles[k]->y(), form.Lists[k - 1]->geometry().bottom());
    EXPECT_EQ(form.AddButtons[2]->y(), form.Lists[2]->y());
    EXPECT_GT(form.AddButtons[2]->x(), form.Lists[2]->geometry().right());
    // QRect::bottom() and right() name the last pixel inside, so 1 is added to get the edge: a
    // button at y 10 with height 26 has bottom 35 and ends at 36.
    EXPECT_EQ(form.btCancel->geometry().bottom() + 1, form.Content->height() - Scale96(12));
    EXPECT_EQ(form.btCancel->geometry().right() + 1, form.Content->width() - Scale96(12));
    EXPECT_LT(form.btOK->x(), form.btCancel->x());
    EXPECT_GE(form.mmSummary->height(), Scale96(60));
    EXPECT_EQ(form.btCheck->y(), form.mmSummary->y());
    EXPECT_GT(form.Titles[0]->y(), form.lbIntro->geometry().bottom());
  }
  // The last case left 144 ppi behind. Back at 96, a window with room to spare must bring the list
  // to exactly its maximum, which the range check in the loop does not prove.
  SetScreenPixelsPerInchForTesting(96);
  TFrameCalibrationForm big;
  big.resize(700, 2000);
  big.FormResize();
  EXPECT_EQ(big.Lists[0]->height(), 120);
}

TEST_F(FrameCalibrationDialog, ListsRoundTripTheSettingsAndKeepEnabled) {
  TFrameCalibrationForm form;
  // A summary describes the lists it was computed from, so loading other lists has to empty it.
  form.mmSummary->setPlainText("old");
  const auto s = Settings(true, {"/d/a.fits", "/d/b.fits"}, {"/f/1.png"}, {}, {"/b/z.tif"});
  form.SettingsToLists(s);
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());
  EXPECT_EQ(form.Lists[0]->count(), 2);
  EXPECT_EQ(form.Lists[0]->item(1)->text(), "/d/b.fits");
  const TFrameCalibrationSettings back = form.ListsToSettings();
  // No list shows the Enabled flag; the form has to remember it from SettingsToLists and hand it
  // back, or OK would silently switch the calibration off.
  EXPECT_TRUE(back.Enabled);
  EXPECT_TRUE(SameCalibrationFiles(back, s));
  // A second load replaces the earlier entries and the remembered flag instead of adding to them.
  form.SettingsToLists(Settings(false, {}));
  EXPECT_FALSE(form.ListsToSettings().Enabled);
  EXPECT_EQ(form.Lists[0]->count(), 0);
}

TEST_F(FrameCalibrationDialog, AddAppendsNewFilesOnceFromTheLastFolder) {
  TFrameCalibrationForm form;
  QString title, folder;
  const std::string sub = dir.Path() + "flats";
  std::filesystem::create_directories(sub);
  form.SettingsToLists(Settings(false, {}, {}, {sub + "/fd1.fits"}));
  form.mmSummary->setPlainText("summary");
  // fd1 is already listed and fd2 is chosen twice, so of the four names two are appended: fd1,
  // fd2, fd3. The chooser must open in the folder of the entry already present.
  Choose({"/x/fd2.fits", QString::fromStdString(sub + "/fd1.fits"), "/x/fd3.fits", "/x/fd2.fits"}, &title, &folder);
  form.AddButtons[2]->click();
  EXPECT_EQ(title, "Add flat dark files");
  EXPECT_EQ(folder.toStdString(), sub);
  EXPECT_EQ(CalibrationListLines(form.Lists[2]), (TStringArray{sub + "/fd1.fits", "/x/fd2.fits", "/x/fd3.fits"}));
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());

  // The same hook answers again. Duplicates are judged within one list, so fd1 is accepted here
  // although the flat darks hold it, and four names with one repeat give three entries.
  form.AddButtons[3]->click();
  EXPECT_EQ(title, "Add bias (offset) files");
  EXPECT_EQ(form.Lists[3]->count(), 3);

  // Returning false stands for a cancelled chooser: the name it filled in must be ignored.
  SetCalibrationFileChooserForTesting([](QFileDialog&, QStringList& out) {
    out = {"/never/added.fits"};
    return false;
  });
  form.AddButtons[0]->click();
  EXPECT_EQ(form.Lists[0]->count(), 0);
}

TEST_F(FrameCalibrationDialog, RemoveDeletesTheSelectionAndClearEmptiesTheList) {
  TFrameCalibrationForm form;
  form.SettingsToLists(Settings(false, {"/a", "/b", "/c"}, {"/f"}));
  form.mmSummary->setPlainText("summary");
  form.RemoveButtons[0]->click();  // nothing selected
  EXPECT_EQ(form.Lists[0]->count(), 3);
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());

  // Rows 0 and 2 are selected with a gap between them. Deleting by stored row numbers from the top
  // would go wrong, since "/c" moves to row 1 once "/a" is gone.
  form.Lists[0]->item(0)->setSelected(true);
  form.Lists[0]->item(2)->setSelected(true);
  form.RemoveButtons[0]->click();
  EXPECT_EQ(CalibrationListLines(form.Lists[0]), TStringArray{"/b"});

  form.mmSummary->setPlainText("summary");
  form.ClearButtons[1]->click();
  EXPECT_EQ(form.Lists[1]->count(), 0);
  EXPECT_EQ(form.Lists[0]->count(), 1);
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());
}

TEST_F(FrameCalibrationDialog, CheckFramesShowsTheMastersOrTheError) {
  TFrameCalibrationForm form;
  const std::string missing = dir.Path() + "missing.fits";
  form.SettingsToLists(Settings(false, {missing}));
  form.btCheck->click();
  EXPECT_EQ(form.mmSummary->toPlainText().toStdString(), "ERROR: Calibration file not found: " + missing);
  // The cursor has to be restored on the error path as well, otherwise the override would stay on
  // the whole application.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  form.SettingsToLists(Settings(false, {Frame("d1.fits", 100), Frame("d2.fits", 110)}));
  form.btCheck->click();
  const std::string text = form.mmSummary->toPlainText().toStdString();
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("Master frames 8 x 6 px.\n", 0), 0u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The caches stay untouched.
  EXPECT_FALSE(MonoMasterCacheCopy().Valid);
}

TEST_F(FrameCalibrationDialog, CancelAfterEditingChangesNothing) {
  const auto before = Settings(true, {"/d/a.fits"});
  StoreUserCalibrationSettings(before);
  Run([](TFrameCalibrationForm& f) { f.ClearButtons[0]->click(); }, QDialog::Rejected);
  // `changed` starts with the opposite of the expected value, which proves that the function sets
  // it even on Cancel.
  bool changed = true;
  EXPECT_FALSE(ShowFrameCalibrationDialog(changed));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(SameCalibrationFiles(GetFrameCalibrationSettings(), before));
  EXPECT_FALSE(IniExists());
}

// The return value tells that OK was pressed, while `changed` tells whether the lists differ. Only
// a difference may cause a save.
TEST_F(FrameCalibrationDialog, OkWithoutChangesWritesNothing) {
  StoreUserCalibrationSettings(Settings(true, {"/d/a.fits"}));
  Run(nullptr, QDialog::Accepted);
  bool changed = true;
  EXPECT_TRUE(ShowFrameCalibrationDialog(changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(IniExists());
}

TEST_F(FrameCalibrationDialog, OkWithChangedListsStoresAndSaves) {
  StoreUserCalibrationSettings(Settings(true, {"/d/a.fits"}));
  Choose({"/f/flat1.fits"});
  Run([](TFrameCalibrationForm& f) { f.AddButtons[1]->click(); }, QDialog::Accepted);
  bool changed = false;
  EXPECT_TRUE(ShowFrameCalibrationDialog(changed));
  EXPECT_TRUE(changed);
  const TFrameCalibrationSettings now = GetFrameCalibrationSettings();
  EXPECT_TRUE(now.Enabled);
  EXPECT_EQ(now.Files(K::cfkFlat), TStringArray{"/f/flat1.fits"});
  ASSERT_TRUE(IniExists());
  EXPECT_NE(ReadWholeFile(FrameCalibrationIniPath()).find("/f/flat1.fits"), std::string::npos);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(FrameCalibrationDialog, FailedSaveWarnsAndKeepsTheNewSettings) {
  // A directory with something in it now occupies the path of the INI file, so it can be neither
  // opened for writing nor replaced by a file.
  std::filesystem::create_directories(FrameCalibrationIniPath() + "/blocked");
  Choose({"/d/new.fits"});
  Run([](TFrameCalibrationForm& f) { f.AddButtons[0]->click(); }, QDialog::Accepted);
  bool changed = false;
  EXPECT_TRUE(ShowFrameCalibrationDialog(changed));
  EXPECT_TRUE(changed);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Frame calibration");
  EXPECT_EQ(boxes[0].Text.rfind("The settings could not be saved: ", 0), 0u) << boxes[0].Text;
  // The text must be longer than its fixed start, that is, a reason has to follow.
  EXPECT_GT(boxes[0].Text.size(), std::string("The settings could not be saved: ").size());
  EXPECT_EQ(boxes[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(boxes[0].Buttons, mbOK);
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkDark), TStringArray{"/d/new.fits"});
}

// No runner is installed here, so the real modal loop runs and blocks the test. The timer fires
// inside that loop and plays the user.
TEST_F(FrameCalibrationDialog, ShownModallyUntilTheUserAnswers) {
  StoreUserCalibrationSettings(Settings(false, {"/d/a.fits"}));
  int seen = 0;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* form = qobject_cast<TFrameCalibrationForm*>(QApplication::activeModalWidget());
    // Ticks may come before the dialog is the active modal widget; they are skipped and the timer
    // tries again.
    if (!form) return;
    ++seen;
    poll.stop();
    EXPECT_EQ(form->Lists[0]->count(), 1);
    form->btCancel->click();
  });
  poll.start();
  bool changed = true;
  EXPECT_FALSE(ShowFrameCalibrationDialog(changed));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(changed);
}

class FrameCalibrationCheckBox : public FrameCalibrationDialog {
 protected:
  QCheckBox box;
  std::vector<bool> answers;
  void SetUp() override {
    FrameCalibrationDialog::SetUp();
    // toggled is also emitted for changes made by code, unlike clicked, so the handler has to tell
    // these from the user's. When it unticks the box itself, the signal nests and the inner answer
    // is stored before the outer one.
    QObject::connect(&box, &QCheckBox::toggled, [this] { answers.push_back(HandleCalibrationCheckClick(&box)); });
  }
};

TEST_F(FrameCalibrationCheckBox, SilentChangesAreNotTheUsers) {
  Run(nullptr, QDialog::Accepted);
  SetCalibrationCheckSilently(&box, true);
  EXPECT_TRUE(box.isChecked());
  // The signal did arrive, but the handler answered that no reload is needed.
  EXPECT_EQ(answers, std::vector<bool>{false});
  SetCalibrationCheckSilently(&box, true);  // already so: nothing happens
  EXPECT_EQ(answers.size(), 1u);
  SetCalibrationCheckSilently(&box, false);
  EXPECT_FALSE(box.isChecked());
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(runs, 0);
  SetCalibrationCheckSilently(nullptr, true);
}

TEST_F(FrameCalibrationCheckBox, InitTicksOnlyForAnEnabledDarkFlatOrBias) {
  struct TCase {
    TFrameCalibrationSettings settings;
    bool ticked;
  };
  // A flat dark alone does not count, and neither does a dark while the calibration is disabled.
  const TCase cases[] = {{Settings(true, {}, {}, {"/fd.fits"}), false},
                         {Settings(false, {"/d.fits"}), false},
                         {Settings(true, {"/d.fits"}), true},
                         {Settings(true, {}, {}, {}, {"/b.fits"}), true}};
  for (const TCase& c : cases) {
    StoreUserCalibrationSettings(c.settings);
    QCheckBox b;
    InitCalibrationCheckBox(&b);
    EXPECT_EQ(b.text(), "Photometric calibration");
    EXPECT_TRUE(b.toolTip().startsWith("Dark / flat calibration of the loaded images."));
    EXPECT_EQ(b.isChecked(), c.ticked);
  }
  StoreUserCalibrationSettings(Settings(true, {"/d.fits"}));
  InitCalibrationCheckBox(&box);
  EXPECT_TRUE(box.isChecked());
  EXPECT_EQ(answers, std::vector<bool>{false});  // ticked silently
  EXPECT_EQ(runs, 0);
}

TEST_F(FrameCalibrationCheckBox, UntickingReloadsWithoutTheDialog) {
  SetCalibrationCheckSilently(&box, true);
  // Drops the answer that the silent tick above has just recorded.
  answers.clear();
  Run(nullptr, QDialog::Accepted);
  box.click();
  EXPECT_FALSE(box.isChecked());
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(runs, 0);
}

TEST_F(FrameCalibrationCheckBox, TickingOpensTheDialogAndStandsOnlyWithFiles) {
  // OK without any file: unticked again, with the information box.
  Run(nullptr, QDialog::Accepted);
  box.click();
  EXPECT_FALSE(box.isChecked());
  // One click gives two answers: the handler's own unticking yields the inner false, then the
  // click itself returns false.
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Photometric calibration");
  EXPECT_EQ(boxes[0].Text, "No dark, flat or bias file is selected - the images stay uncalibrated.");
  EXPECT_EQ(boxes[0].Type, TMsgDlgType::mtInformation);

  // Cancel: unticked without a box.
  answers.clear();
  Run(nullptr, QDialog::Rejected);
  box.click();
  EXPECT_FALSE(box.isChecked());
  EXPECT_EQ(boxes.size(), 1u);

  // OK with a flat dark only serves nothing either.
  Choose({"/fd.fits"});
  Run([](TFrameCalibrationForm& f) { f.AddButtons[2]->click(); }, QDialog::Accepted);
  box.click();
  EXPECT_FALSE(box.isChecked());
  EXPECT_EQ(boxes.size(), 2u);

  // OK with a dark: the tick stands and the window reloads.
  answers.clear();
  Choose({"/d.fits"});
  Run([](TFrameCalibrationForm& f) { f.AddButtons[0]->click(); }, QDialog::Accepted);
  box.click();
  EXPECT_TRUE(box.isChecked());
  // A single answer shows that the handler did not touch the box again after the dialog.
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(GetFrameCalibrationSettings().Files(K::cfkDark), TStringArray{"/d.fits"});
}

}  // namespace
