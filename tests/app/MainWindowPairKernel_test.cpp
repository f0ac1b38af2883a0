// The main window's DM mode with the kernel "Multi-plane fit": the two-plane
// reconstruction of a registered generated pair, its summary and warnings in
// the notes, and a stop request that leaves the previous result as it was.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTabWidget>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "analyses/MultiFrameSorStart.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "diffraction/DiffractionSolver.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

std::string LineWith(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) return line;
  return std::string();
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& c : r.Coefficients)
    if (c.N == n && c.M == m) return c.ValueNm;
  return NAN;
}

// 200 mm f/8, 25 % obstruction, 6 um pixels, 2 mm from focus: discs 42 px
// across on 96 px frames; a quarter wave PV of spherical aberration and 12 nm
// of astigmatism.
class MainWindowPairKernel : public ::testing::Test {
 protected:
  TTestRun Run;  // the stop and the step texts of the test's calculations
  void SetUp() override {
    TestApplication();
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
    form = std::make_unique<TMainForm>();
    TSynthOptics optics;
    optics.FocalLengthMm = 1600;
    optics.Obstruction = 0.25;
    optics.PixelSizeUm = 6.0;
    optics.DefocusMm = 2.0;
    TSynthWavefront wf;
    wf.Terms = {{4, 0, 41.0}, {2, 2, 12.0}};
    TSynthOptions opt;
    opt.Width = opt.Height = 96;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 200;
    pair = GenerateSynthPair(optics, wf, opt);
    WriteSynthPairFiles(pair, dir.File("intra.fits"), dir.File("extra.fits"), dir.File("truth.json"),
                        ESynthFitsFormat::Float32);
    form->edApertureMm->setText("200");
    form->edFocalLengthMm->setText("1600");
    form->edPixelSizeUm->setText("6");
    form->edWavelengthNm->setText("550");
    form->edCentralObstructionPct->setText("25");
    form->edDefocusMm->setText("2");
    form->edDiskDiameterPx->setText(QString::number(pair.DiscDiameterPx, 'f', 3));
    form->LoadIntraFile(dir.File("intra.fits"));
    form->LoadExtraFile(dir.File("extra.fits"));
    form->actRegisterExecute();
  }
  void TearDown() override {
    form.reset();
    SetMessageBoxHookForTesting(nullptr);
    Run.Control.Reset();
    unsetenv("RODDIER_MP_KERNEL_CHECK");
  }
  TTempDir dir;
  TSynthPair pair;
  std::unique_ptr<TMainForm> form;
  std::vector<TKelvoMessageBox> boxes;
};

TEST_F(MainWindowPairKernel, RunsTheTwoPlaneReconstructionAndShowsItsSummary) {
  ASSERT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  setenv("RODDIER_MP_KERNEL_CHECK", "0", 1);  // the reliability refits are the kernel tests' business
  form->rbMode->SetItemIndex(1);
  form->cbDMKernel->setCurrentIndex(1);
  ASSERT_EQ(form->cbDMKernel->currentText().toStdString(), "Multi-plane fit");
  form->actCalculateWavefrontExecute(nullptr);
  ASSERT_TRUE(boxes.empty()) << boxes[0].Caption << ": " << boxes[0].Text;
  ASSERT_TRUE(form->HasResult);
  EXPECT_TRUE(form->Pair.HasDmDiagnostics);
  EXPECT_FALSE(form->Pair.DmDiagnostics.GridInfoValid);
  EXPECT_EQ(form->Pair.DmDiagnostics.SearchMethod, "L-BFGS (joint fit of the pair)");
  EXPECT_EQ(form->Shown.Provenance.Source, "single pair, DM (diffraction model)");
  EXPECT_EQ(form->Shown.Provenance.Backend.rfind("multi-plane kernel, ", 0), 0u) << form->Shown.Provenance.Backend;
  const std::string summary =
      LineWith(form->ResultNotes, "  multi-plane kernel (recorded images): z -2.000 / +2.000 mm");
  ASSERT_FALSE(summary.empty()) << form->ResultNotes;
  EXPECT_EQ(summary, "  " + form->Pair.DmDiagnostics.Message);
  ASSERT_FALSE(form->Pair.DmDiagnostics.KernelWarnings.empty());
  EXPECT_NE(form->ResultWarning.find("multi-plane kernel: " + form->Pair.DmDiagnostics.KernelWarnings),
            std::string::npos)
      << form->ResultWarning;
  EXPECT_FALSE(LineWith(form->ResultNotes, "  WARNING: ").empty()) << form->ResultNotes;
  EXPECT_NE(form->StatusText().find(" WARNING: "), std::string::npos) << form->StatusText();
  // Spherical aberration and astigmatism as the generator made them.
  EXPECT_NEAR(Coefficient(form->Result, 4, 0), 41.0, 1.0);
  EXPECT_NEAR(Coefficient(form->Result, 2, 2), 12.0, 1.0);

  std::filesystem::create_directories(BinaryDir());
  form->resize(1600, 1000);
  form->show();
  form->PageControl->setCurrentWidget(form->TabResults);
  QCoreApplication::processEvents();
  form->grab().save(QString::fromStdString(BinaryDir() + "/main_window_pair_kernel.png"));

  // A stop request during the next calculation: the sentence in a box, the
  // previous result as it was.
  const TWavefrontResult before = form->Result;
  Run.Control.RequestStop();
  form->actCalculateWavefrontExecute(nullptr);
  Run.Control.Reset();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Reconstruction error");
  EXPECT_EQ(boxes[0].Text, "Calculation stopped by the user.");
  ASSERT_EQ(form->Result.Coefficients.size(), before.Coefficients.size());
  for (std::size_t i = 0; i < before.Coefficients.size(); ++i)
    EXPECT_EQ(form->Result.Coefficients[i].ValueNm, before.Coefficients[i].ValueNm) << i;
  EXPECT_EQ(form->Result.FilteredRmsNm, before.FilteredRmsNm);
}

}  // namespace
