// The defocus calculator window: its worked example, the suggestion, invalid
// input, the number reading, the method switch, and the hand-over to the main
// window through Tools > Optimal defocus.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTimer>

#include <memory>
#include <vector>

#include "app/DefocusCalculatorUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// Gives each test a fresh calculator window and records message boxes instead of showing them. The
// hook is set before the form is created and cleared after it is destroyed, so a message from the
// form cannot reach a real, blocking box.
class DefocusCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
    form = std::make_unique<TDefocusCalculatorForm>();
  }
  void TearDown() override {
    form.reset();
    SetMessageBoxHookForTesting(nullptr);
  }
  static std::string Text(const QLabel* l) { return l->text().toStdString(); }
  std::unique_ptr<TDefocusCalculatorForm> form;
  std::vector<TKelvoMessageBox> boxes;
};

TEST_F(DefocusCalculatorTest, InitialValuesWithSorGiveTheWorkedPlan) {
  EXPECT_EQ(form->windowTitle().toStdString(), "Optimal defocus calculation for the Roddier method");
  EXPECT_EQ(form->memRecommendation->toPlainText().toStdString(),
            "Recommendation: enter the parameters and run the calculation.");
  ASSERT_TRUE(form->Calculate());
  // 200 mm f/5 at 555 nm, 2.9 um pixels, W020 = 30 waves: dz = 8 * 25 * 0.000555 * 30 mm.
  EXPECT_EQ(Text(form->lblFRatio), "Focal ratio: f/5.000");
  EXPECT_EQ(Text(form->lblEffectivePixel), "Effective pixel size: 2.900 µm");
  EXPECT_EQ(Text(form->lblDefocusMm), "One-sided defocus: ± 3.33000 mm");
  EXPECT_EQ(Text(form->lblTotalTravelMm), "Total intra/extra travel: 6.66000 mm");
  // 3.33 mm at f/5 gives a disc of 0.666 mm; divided by 2.9 um that is 229.66 px, shown as 229.7,
  // with half of it as the radius.
  EXPECT_EQ(Text(form->lblDiskDiameterPx), "Target disc diameter: 229.7 px");
  EXPECT_EQ(Text(form->lblDiskRadiusPx), "Target disc radius: 114.8 px");
  EXPECT_EQ(Text(form->lblEdgeBlur), "Edge blur: 13 % R (14.8 px), F_8 = 0.07");
  // A 200 px disc needs 200 x 0.0029 x 5 = 2.9 mm of defocus. One wave is worth 8 x 25 x 0.000555
  // = 0.111 mm, so that makes 26.13 waves, more than the 15.0 waves for order 8, and the disc
  // decides.
  EXPECT_EQ(Text(form->lblPlanes), "Suggested W020: 26.1 waves (order 8: 15.0 waves, disc 200 px)");
  EXPECT_EQ(form->memRecommendation->toPlainText().count('\n'), 0);
  EXPECT_FALSE(form->memRecommendation->toPlainText().isEmpty());
  EXPECT_NE(form->memRecommendation->styleSheet().indexOf("green"), -1);
  EXPECT_DOUBLE_EQ(form->ResultDefocusMm, 3.33);
  // The stored disc keeps its full precision; only the label is rounded to a tenth of a pixel.
  EXPECT_NEAR(form->ResultDiscPx, 3.33 / 5 * 1000 / 2.9, 1e-9);
  EXPECT_TRUE(boxes.empty());
  form->show();
  QApplication::processEvents();
  form->grab().save(QString::fromStdString(BinaryDir() + "/defocus_calculator_window.png"));
  form->hide();
}

TEST_F(DefocusCalculatorTest, SuggestionRoundsUpToATenthOfAWave) {
  // Clicked without a previous Calculate(): the button fills in the waves and also updates the
  // results. The need is 26.13 waves; rounded to the nearest tenth, 26.1 would give only 199.8 px,
  // so it goes up to 26.2.
  form->btnSuggestClick();
  EXPECT_EQ(form->edDefocusWaves->text().toStdString(), "26.2");
  EXPECT_EQ(Text(form->lblDefocusMm), "One-sided defocus: ± 2.90820 mm");  // 8 * 25 * 0.000555 * 26.2
}

TEST_F(DefocusCalculatorTest, InvalidInputShowsTheReasonAndKeepsTheDialogOpen) {
  // A valid calculation comes first, so that there are results to lose. The failed one must clear
  // them, leaving the bare captions, or old numbers would stand beside an aperture of 0.
  form->Calculate();
  form->edApertureMm->setText("0");
  form->btnUseDefocusClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Invalid input values");
  EXPECT_EQ(boxes[0].Text, "Aperture must be greater than zero.");
  EXPECT_FALSE(form->HasResult);
  EXPECT_EQ(Text(form->lblFRatio), "Focal ratio: ");
  EXPECT_EQ(Text(form->lblGrid), "FFT grid: ");
  EXPECT_NE(form->result(), QDialog::Accepted);
}

TEST_F(DefocusCalculatorTest, NumbersWithEitherSeparatorAndEmptyOrder) {
  // Comma and point must both give 1.5, and so 1.5 x 2.9 = 4.350 um. A comma that is not
  // understood would show up as another pixel size or a failed calculation.
  for (const char* t : {"1,5", "1.5"}) {
    form->edBinning->setText(t);
    ASSERT_TRUE(form->Calculate()) << t;
    EXPECT_EQ(Text(form->lblEffectivePixel), "Effective pixel size: 4.350 µm") << t;
  }
  // An empty order is not an error: the calculation goes on with order 8, as the index in F_8
  // shows.
  form->edZernikeOrder->setText("");
  ASSERT_TRUE(form->Calculate());
  EXPECT_NE(Text(form->lblEdgeBlur).find("F_8 = "), std::string::npos);
}

TEST_F(DefocusCalculatorTest, MethodSwitchEnablesItsInputsAndRecalculatesOnlyAfterACalculation) {
  EXPECT_FALSE(form->edNearFocusWaves->isEnabled());
  EXPECT_FALSE(form->edCropPx->isEnabled());
  form->cbMethod->setCurrentIndex(1);
  EXPECT_FALSE(form->edNearFocusWaves->isEnabled());
  EXPECT_TRUE(form->edCropPx->isEnabled());
  // Nothing has been calculated yet, so the switch must not produce results by itself.
  EXPECT_FALSE(form->HasResult);
  EXPECT_EQ(Text(form->lblFRatio), "Focal ratio: ");
  ASSERT_TRUE(form->Calculate());
  form->cbMethod->setCurrentIndex(0);
  // The new aperture makes the recalculation visible: the focal length is still 1000 mm, so the
  // ratio changes from f/5 to 1000 / 100 = f/10 as soon as the method is switched.
  form->edApertureMm->setText("100");
  form->cbMethod->setCurrentIndex(2);  // a calculation exists: recalculated at once
  EXPECT_TRUE(form->edNearFocusWaves->isEnabled());
  EXPECT_EQ(Text(form->lblFRatio), "Focal ratio: f/10.000");
}

TEST(DefocusCalculatorMainWindow, OptimalDefocusHandsDefocusAndDiscToTheInstrument) {
  TestApplication();
  std::vector<TKelvoMessageBox> boxes;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox& b) {
    boxes.push_back(b);
    return mrOK;
  });
  auto form = std::make_unique<TMainForm>();
  QAction* entry = nullptr;
  for (QMenu* m : form->menuBar()->findChildren<QMenu*>())
    for (QAction* a : m->actions())
      if (a->text() == "Optimal defocus") entry = a;
  ASSERT_NE(entry, nullptr);
  // trigger() does not return while the modal dialog is open, so the click has to be queued
  // beforehand. The timer fires in the dialog's own event loop, where the dialog is the active
  // modal widget.
  QTimer::singleShot(0, [] {
    auto* dlg = qobject_cast<TDefocusCalculatorForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    dlg->btnUseDefocusClick();
  });
  entry->trigger();
  EXPECT_EQ(form->edDefocusMm->text().toStdString(), "3.33000");
  EXPECT_EQ(form->edDiskDiameterPx->text().toStdString(), "229.7");
  // The session keeps the same text that was written to the disc field, so the two must agree to
  // the last digit.
  EXPECT_EQ(form->Pair.AutoDiscText, "229.7");
  EXPECT_EQ(form->StatusText(), "The optimal defocus was transferred to the instrument parameters.");
  EXPECT_TRUE(boxes.empty());
  form.reset();
  SetMessageBoxHookForTesting(nullptr);
}

// The calculator starts from the instrument of the main window, and a loaded
// pair's defocus and disc are replaced only when the user says yes.
TEST(DefocusCalculatorMainWindow, StartsFromTheLoadedInstrumentAndAsksBeforeReplacingAPairsValues) {
  TestApplication();
  std::vector<TKelvoMessageBox> boxes;
  // Captured by reference, so the test can change the user's reply from No to Yes later without
  // installing another hook.
  int answer = mrNo;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox& b) {
    boxes.push_back(b);
    return answer;
  });
  auto form = std::make_unique<TMainForm>();
  form->edApertureMm->setText("150");
  form->edFocalLengthMm->setText("1200");
  form->edPixelSizeUm->setText("3.76");
  form->edBinning->setText("2");
  form->edWavelengthNm->setText("532");
  form->edDefocusMm->setText("1.5");
  form->edDiskDiameterPx->setText("106.4");
  std::vector<std::string> seen;
  // Replaces the user's part in the dialog: it notes the values the calculator was given, sets a
  // fixed result and returns Accepted. 2.5 mm and 90 px fit no calculation here, so they can only
  // come from the hook.
  form->TestDefocusCalculatorHook = [&](TDefocusCalculatorForm& c) {
    seen = {c.edApertureMm->text().toStdString(), c.edFocalLengthMm->text().toStdString(),
            c.edPixelSizeUm->text().toStdString(), c.edBinning->text().toStdString(),
            c.edWavelengthNm->text().toStdString()};
    c.ResultDefocusMm = 2.5;
    c.ResultDiscPx = 90.0;
    return static_cast<int>(QDialog::Accepted);
  };
  form->mnCalcDefocusClick();
  EXPECT_EQ(seen, (std::vector<std::string>{"150", "1200", "3.76", "2", "532"}));
  EXPECT_TRUE(boxes.empty());  // no pair loaded: taken over at once
  EXPECT_EQ(form->edDefocusMm->text().toStdString(), "2.50000");

  // Only the defocus is put back. The disc field still holds 90.0 from the first transfer, which
  // is why the question below names 90.0 px as both the old and the new diameter, and not the
  // 106.4 typed at the start.
  form->edDefocusMm->setText("1.5");
  // A small constant image is enough to count as a loaded pair, and the INTRA side alone triggers
  // the question.
  form->Pair.IntraImage = TDoubleImage(16, 16, 1.0);
  ASSERT_TRUE(form->HasIntraImage());
  form->mnCalcDefocusClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(boxes[0].Text,
            "A pair is loaded. Replace its one-sided defocus 1.5 mm and disc diameter 90.0 px by 2.50000 "
            "mm and 90.0 px?");
  EXPECT_EQ(form->edDefocusMm->text().toStdString(), "1.5");  // "No" keeps the pair's values
  EXPECT_EQ(form->StatusText(), "The optimal defocus was not transferred; the loaded pair keeps its values.");
  answer = mrYes;
  form->mnCalcDefocusClick();
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(form->edDefocusMm->text().toStdString(), "2.50000");
  form.reset();
  SetMessageBoxHookForTesting(nullptr);
}

}  // namespace
