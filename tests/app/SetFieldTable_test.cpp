// The table of the window settings a set carries: every key it names is shown
// by one control of the main window, and every key survives a save and a
// reopen through the window on its own.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/RoddierSetFields.h"
#include "app/RoddierSetFile.h"
#include "imaging/FrameCalibration.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

std::string SampleFile(const char* name) { return SourceDir() + "/examples/" + name; }

// The controls of that object name that belong to the window itself.
std::vector<QWidget*> OwnControls(const QWidget& form, const char* name) {
  // findChildren searches recursively, so it also reaches controls inside other top-level windows
  // parented to the form. Comparing window() with the form drops those, and a name reused in a
  // child dialog does not count twice.
  std::vector<QWidget*> out;
  for (QWidget* w : form.findChildren<QWidget*>(QString::fromLatin1(name)))
    if (w->window() == &form) out.push_back(w);
  return out;
}

template <class W>
W* Own(const QWidget& form, const char* name) {
  // Null stands for three cases: no such control, more than one, or one of another class.
  // ControlState and ChangeControl dereference the result directly, so they need table entries for
  // which EveryKeyHasOneControlOfItsKindAndStandsOnce holds.
  const std::vector<QWidget*> all = OwnControls(form, name);
  return all.size() == 1 ? qobject_cast<W*>(all[0]) : nullptr;
}

// The state of the control as text, the way the test compares it.
std::string ControlState(const TMainForm& form, const TSetField& f) {
  // The result is what the control shows, not what the file stores. A sign list gives its index
  // here, "0" or "1", while ChangeControl gives the sign written for it.
  switch (f.ControlType) {
    case TSetControl::scEdit: return Own<QLineEdit>(form, f.Control)->text().toStdString();
    case TSetControl::scCheckBox:
    case TSetControl::scCalibrationSwitch: return Own<QCheckBox>(form, f.Control)->isChecked() ? "1" : "0";
    case TSetControl::scList:
    case TSetControl::scSignList: return std::to_string(Own<QComboBox>(form, f.Control)->currentIndex());
    case TSetControl::scRadioGroup: return std::to_string(Own<TRadioGroup>(form, f.Control)->ItemIndex());
  }
  return {};
}

// Moves the control away from its state and returns what the file must hold.
std::string ChangeControl(TMainForm& form, const TSetField& f) {
  switch (f.ControlType) {
    case TSetControl::scEdit: {
      QLineEdit* e = Own<QLineEdit>(form, f.Control);
      // Integer keys get text without a fraction. Each form has a second candidate, so a field
      // that already shows 17 moves to 18 and the change is real.
      const bool integer = f.Form == TSetValueForm::svIntegerText;
      std::string v = integer ? "17" : "123.25";
      if (e->text().toStdString() == v) v = integer ? "18" : "124.5";
      e->setText(QString::fromStdString(v));
      return v;
    }
    case TSetControl::scCheckBox:
    case TSetControl::scCalibrationSwitch: {
      QCheckBox* b = Own<QCheckBox>(form, f.Control);
      // Quietly: the calibration box would otherwise ask for frames.
      QSignalBlocker quiet(f.ControlType == TSetControl::scCalibrationSwitch ? b : nullptr);
      // A blocker built on null blocks nothing, so an ordinary check box still emits its signals
      // and the window reacts as it would to a user.
      b->setChecked(!b->isChecked());
      return b->isChecked() ? "1" : "0";
    }
    case TSetControl::scList: {
      QComboBox* c = Own<QComboBox>(form, f.Control);
      // The step wraps round: in a list of three, index 2 goes to 0. It takes at least two items
      // for the state to change.
      c->setCurrentIndex((c->currentIndex() + 1) % c->count());
      return std::to_string(c->currentIndex());
    }
    case TSetControl::scSignList: {
      QComboBox* c = Own<QComboBox>(form, f.Control);
      // Index 1 is stored as -1 and any other index as 1. From index 0 the list moves to 1 and the
      // file must hold "-1"; from 1 it moves to 0 and the file must hold "1".
      c->setCurrentIndex(c->currentIndex() == 1 ? 0 : 1);
      return c->currentIndex() == 1 ? "-1" : "1";
    }
    case TSetControl::scRadioGroup: {
      TRadioGroup* g = Own<TRadioGroup>(form, f.Control);
      g->SetItemIndex((g->ItemIndex() + 1) % g->Count());
      return std::to_string(g->ItemIndex());
    }
  }
  return {};
}

class SetFieldTable : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    // Every message box is answered with OK at once; one that waited for a user would hang the
    // run.
    SetMessageBoxHookForTesting([](const TKelvoMessageBox&) { return mrOK; });
    // The calibration settings live outside the windows, and the switch test changes them. They
    // are kept here and put back in TearDown so that later tests start from the same state.
    savedCalibration = GetFrameCalibrationSettings();
  }
  void TearDown() override {
    SetFrameCalibrationSettings(savedCalibration, false);
    SetMessageBoxHookForTesting(nullptr);
  }
  static void LoadSamplePair(TMainForm& f) {
    f.LoadIntraFile(SampleFile("newtonian200_intra.fits"));
    f.LoadExtraFile(SampleFile("newtonian200_extra.fits"));
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(f.HasIntraImage() && f.HasExtraImage());
  }
  TTempDir dir;
  TFrameCalibrationSettings savedCalibration;
};

TEST_F(SetFieldTable, EveryKeyHasOneControlOfItsKindAndStandsOnce) {
  TMainForm form;
  std::set<std::string> keys, controls;
  for (const TSetField& f : SetFields()) {
    // Section and key together must be unique, so the same key name may stand in two sections. The
    // insert reports false in its second member when the entry is already there.
    EXPECT_TRUE(keys.insert(std::string(f.Section) + "/" + f.Key).second) << f.Key << " stands twice";
    EXPECT_TRUE(controls.insert(f.Control).second) << f.Control << " shows two keys";
    // This has to be an ASSERT, because the next line takes element 0.
    ASSERT_EQ(OwnControls(form, f.Control).size(), 1u) << f.Key << ": " << f.Control;
    QWidget* w = OwnControls(form, f.Control)[0];
    switch (f.ControlType) {
      case TSetControl::scEdit:
        EXPECT_TRUE(qobject_cast<QLineEdit*>(w)) << f.Key;
        // An entry must also carry the member that fits its control: Text for an edit, Flag for a
        // check box, Integer for a list or radio group.
        EXPECT_TRUE(f.Text) << f.Key;
        break;
      case TSetControl::scCheckBox:
      case TSetControl::scCalibrationSwitch:
        EXPECT_TRUE(qobject_cast<QCheckBox*>(w)) << f.Key;
        EXPECT_TRUE(f.Flag) << f.Key;
        break;
      case TSetControl::scList:
      case TSetControl::scSignList:
        EXPECT_TRUE(qobject_cast<QComboBox*>(w)) << f.Key;
        EXPECT_TRUE(f.Integer) << f.Key;
        break;
      case TSetControl::scRadioGroup:
        EXPECT_TRUE(qobject_cast<TRadioGroup*>(w)) << f.Key;
        EXPECT_TRUE(f.Integer) << f.Key;
        break;
    }
    // A list index key reads the items the control has.
    if (f.ControlType == TSetControl::scList) {
      // If the control gained an item and the table did not, the two counts would differ here.
      EXPECT_EQ(qobject_cast<QComboBox*>(w)->count(), f.Count) << f.Key;
    }
    if (f.ControlType == TSetControl::scRadioGroup) {
      EXPECT_EQ(qobject_cast<TRadioGroup*>(w)->Count(), f.Count) << f.Key;
    }
    // The name is optional; where it is given, it must be that of a check box in this same window.
    if (f.MattersWhen) {
      EXPECT_TRUE(Own<QCheckBox>(form, f.MattersWhen)) << f.Key;
    }
  }
  // A key added to the table or taken out of it needs this number changed too.
  EXPECT_EQ(keys.size(), 37u);
}

TEST_F(SetFieldTable, EveryKeySurvivesASaveAndAReopenOnItsOwn) {
  for (const TSetField& f : SetFields()) {
    SCOPED_TRACE(std::string(f.Section) + "/" + f.Key);
    // Each key starts from a new window, so changes made for earlier keys cannot add up.
    auto form = std::make_unique<TMainForm>();
    LoadSamplePair(*form);
    std::vector<std::string> before;
    // Taken after the images are loaded and before the change, in table order; the index i below
    // relies on that order.
    for (const TSetField& g : SetFields()) before.push_back(ControlState(*form, g));
    // Two expectations are kept because file and control can differ in form: for a sign list moved
    // to index 1, written is "-1" and changed is "1".
    const std::string written = ChangeControl(*form, f);
    const std::string changed = ControlState(*form, f);

    const std::string set = dir.File(std::string(f.Key) + ".roddierset");
    std::string err;
    ASSERT_TRUE(form->SaveSetFile(set, err)) << err;
    TIniDocument ini;
    ASSERT_TRUE(ini.LoadFromFile(set, err)) << err;
    EXPECT_EQ(ini.ReadString(f.Section, f.Key), written);

    // A second window is opened while the first still exists, so the values compared below come
    // from the file and not from controls already set.
    TMainForm other;
    ASSERT_TRUE(other.LoadSetFile(set, err)) << err;
    if (f.ControlType == TSetControl::scCalibrationSwitch) {
      // Without calibration frames the box stays clear; the switch itself is kept.
      EXPECT_EQ(GetFrameCalibrationSettings().Enabled, written == "1");
    } else {
      EXPECT_EQ(ControlState(other, f), changed);
    }
    // The other keys kept the first window's values (numbers in number form).
    std::size_t i = 0;
    for (const TSetField& g : SetFields()) {
      const bool number = g.Form == TSetValueForm::svNumber || g.Form == TSetValueForm::svDerived;
      // Entries are told apart by address, which works because both loops walk the same table. The
      // changed key was compared above, and the calibration switch is left out because its box
      // need not follow the stored value.
      if (&g != &f && g.ControlType != TSetControl::scCalibrationSwitch) {
        const std::string now = ControlState(other, g);
        // Number fields are compared after both texts pass through SetNumberText, so a different
        // spelling of the same number is no failure. Other controls must match exactly.
        EXPECT_EQ(number ? SetNumberText(now) : now, number ? SetNumberText(before[i]) : before[i])
            << "with it " << g.Key;
      }
      // Advances for skipped entries too, otherwise before[i] would belong to another key.
      ++i;
    }
  }
}

}  // namespace
