// What the main window tells of a pair that its own figures do not show: a
// focus missed (discs of unequal size), a pair loaded the wrong way round (the
// files' headers say so), a pixel size the discs contradict. Each warning is
// on the results page with the grade, among the shown result's warnings (the
// report's and the export's line) and lowers the grade. A file that cannot be
// read leaves the pair loaded before it as it was.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

TSynthPair MakePair(double defocusMm) {
  TSynthOptics optics;
  optics.ApertureMm = 200;
  optics.FocalLengthMm = 1000;
  optics.PixelSizeUm = 6.0;
  optics.DefocusMm = defocusMm;
  TSynthWavefront wf;
  wf.Terms = {{4, 0, 41.0}};
  TSynthOptions opt;
  opt.Width = opt.Height = 160;
  return GenerateSynthPair(optics, wf, opt);
}

class MainWindowWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
    form = std::make_unique<TMainForm>();
    form->edApertureMm->setText("200");
    form->edFocalLengthMm->setText("1000");
    form->edPixelSizeUm->setText("6");
    form->edWavelengthNm->setText("550");
    form->edCentralObstructionPct->setText("0");
    form->edDefocusMm->setText("3");
    form->edDiskDiameterPx->setText("0");
  }
  void TearDown() override {
    form.reset();
    SetMessageBoxHookForTesting(nullptr);
  }
  std::string Write(const std::string& name, const TDoubleImage& image, const std::string& object = "") {
    TSynthFitsKeywords kw;
    kw.Object = object;
    WriteSynthFits(dir.File(name), image, ESynthFitsFormat::Float32, kw);
    return dir.File(name);
  }
  // Loads, registers and solves by SOR; the results page's text.
  std::string Solve(const std::string& intra, const std::string& extra) {
    form->LoadIntraFile(intra);
    form->LoadExtraFile(extra);
    form->actRegisterExecute();
    form->rbMode->SetItemIndex(0);
    form->actCalculateWavefrontExecute(nullptr);
    EXPECT_TRUE(form->HasResult) << form->StatusText();
    auto* page = form->findChild<QLabel*>("LabelMultiStatistics");
    return page ? page->text().toStdString() : std::string();
  }
  TTempDir dir;
  std::unique_ptr<TMainForm> form;
  std::vector<TKelvoMessageBox> boxes;
};

TEST_F(MainWindowWarnings, AMissedFocusIsNamedWithBothDiscsAndGradedLower) {
  // INTRA 3.5 mm and EXTRA 2.5 mm from the focus: the focus missed by 0.5 mm.
  const TSynthPair far = MakePair(3.5), near = MakePair(2.5);
  const std::string page = Solve(Write("intra.fits", far.Intra), Write("extra.fits", near.Extra));
  const std::string warnings = form->CollectResultWarnings();
  for (const std::string& text : {page, warnings}) {
    EXPECT_NE(text.find("the INTRA disc measures"), std::string::npos) << text;
    EXPECT_NE(text.find("the EXTRA disc"), std::string::npos) << text;
    // The focus error from the discs as measured (their edges blurred by diffraction).
    const std::string::size_type at = text.find("focus missed by ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NEAR(std::stod(text.substr(at + 16)), 0.5, 0.1) << text;
  }
  EXPECT_LE(form->ShownReliabilityGrade, 1) << page;
  EXPECT_NE(page.find("Reliability: LIMITED"), std::string::npos) << page;
  // The export carries the warning and the lowered grade.
  const std::string exported = form->ResultExportText();
  EXPECT_NE(exported.find("Reliability: LIMITED"), std::string::npos) << exported;
  EXPECT_NE(exported.find("Warnings: the INTRA disc measures"), std::string::npos) << exported;

  // The same optics focused midway: no such warning, the single pair's grade.
  const TSynthPair even = MakePair(3.0);
  const std::string evenPage = Solve(Write("intra2.fits", even.Intra), Write("extra2.fits", even.Extra));
  EXPECT_EQ(evenPage.find("the INTRA disc measures"), std::string::npos) << evenPage;
  EXPECT_EQ(form->ShownReliabilityGrade, 2) << evenPage;
}

TEST_F(MainWindowWarnings, AHeaderThatNamesTheOtherSideWarnsOfASwappedPair) {
  const TSynthPair pair = MakePair(3.0);
  // The EXTRA frame loaded as INTRA and the other way round, as the headers tell.
  const std::string page = Solve(Write("a.fits", pair.Intra, "Vega EXTRA"), Write("b.fits", pair.Extra, "Vega INTRA"));
  const std::string warnings = form->CollectResultWarnings();
  for (const std::string& text : {page, warnings})
    EXPECT_NE(text.find("the INTRA file's header says EXTRA and the EXTRA file's header says INTRA"), std::string::npos)
        << text;
  EXPECT_LE(form->ShownReliabilityGrade, 1) << page;
  EXPECT_NE(form->ResultExportText().find("the INTRA file's header says EXTRA"), std::string::npos);
  // With the sign turned for it the user has said so already.
  form->cbDefocusSign->setCurrentIndex(1);
  form->actCalculateWavefrontExecute(nullptr);
  EXPECT_EQ(form->CollectResultWarnings().find("header says"), std::string::npos) << form->CollectResultWarnings();
}

TEST_F(MainWindowWarnings, APixelSizeTheDiscsContradictIsOnTheResultsPageAndLowersTheGrade) {
  const TSynthPair pair = MakePair(3.0);
  form->edPixelSizeUm->setText("7.44");  // 24 % off
  const std::string page = Solve(Write("intra.fits", pair.Intra), Write("extra.fits", pair.Extra));
  EXPECT_NE(page.find("Reliability: LOW"), std::string::npos) << page;
  EXPECT_NE(page.find("pixel size"), std::string::npos) << page;
  EXPECT_NE(form->CollectResultWarnings().find("pixel size"), std::string::npos) << form->CollectResultWarnings();
}

TEST_F(MainWindowWarnings, AFileThatCannotBeReadLeavesTheLoadedImagesAsTheyWere) {
  const TSynthPair pair = MakePair(3.0);
  const std::string intra = Write("intra.fits", pair.Intra), extra = Write("extra.fits", pair.Extra);
  std::ofstream(dir.File("wrong.fits")) << "not an image";
  form->LoadIntraFile(intra);
  form->LoadExtraFile(extra);
  EXPECT_ANY_THROW(form->LoadIntraFile(dir.File("wrong.fits")));
  EXPECT_ANY_THROW(form->LoadExtraFile(dir.File("wrong.fits")));
  ASSERT_TRUE(form->HasIntraImage());
  ASSERT_TRUE(form->HasExtraImage());
  form->actRegisterExecute();
  form->rbMode->SetItemIndex(0);
  boxes.clear();
  form->actCalculateWavefrontExecute(nullptr);
  EXPECT_TRUE(form->HasResult) << form->StatusText();
  for (const TKelvoMessageBox& b : boxes) ADD_FAILURE() << b.Caption << ": " << b.Text;
}

}  // namespace
