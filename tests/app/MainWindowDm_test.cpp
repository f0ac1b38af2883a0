// The DM mode of the main window: a registered generated pair calculated by the
// diffraction-model fit, its notes and provenance, and the forward correction
// after the SOR solution; a picture of the results tab for review.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTabWidget>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "diffraction/RoddierDm.h"
#include "roddier/RoddierCore_Advanced.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace {

// Matches only at the beginning of a line, so the leading spaces in the expected texts count.
bool HasLine(const std::string& text, const std::string& start) {
  for (const std::string& line : Lines(text))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// 100 mm f/5, 1.1 mm from focus (a 58.5 px disc on 128 x 128 px), 30 nm of
// spherical aberration and 12 nm of astigmatism.
class MainWindowDm : public ::testing::Test {
 protected:
  // The application must exist before the form, since Qt widgets need one. The instrument fields
  // are filled before the two files are loaded, and registration comes last because it works on
  // both loaded images and yields the crops the tests calculate from.
  void SetUp() override {
    TestApplication();
    form = std::make_unique<TMainForm>();
    TSynthOptics optics;
    optics.ApertureMm = 100;
    optics.FocalLengthMm = 500;
    optics.Obstruction = 0.2;
    optics.DefocusMm = 1.1;
    TSynthWavefront wf;
    // Each term is N, M and the amplitude in nm, so {4, 0, 30.0} is the spherical term the tests
    // later look up as N == 4, M == 0.
    wf.Terms = {{4, 0, 30.0}, {2, 2, 12.0}};
    TSynthOptions opt;
    opt.Width = opt.Height = 128;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 200;
    opt.PhotonNoise = true;
    pair = GenerateSynthPair(optics, wf, opt);
    WriteSynthPairFiles(pair, dir.File("intra.fits"), dir.File("extra.fits"), dir.File("truth.json"),
                        ESynthFitsFormat::UInt16);
    form->edApertureMm->setText("100");
    form->edFocalLengthMm->setText("500");
    form->edPixelSizeUm->setText("3.76");
    form->edWavelengthNm->setText("550");
    form->edCentralObstructionPct->setText("20");
    form->edDefocusMm->setText("1.1");
    // The diameter comes from the generated pair, not from a typed constant, so it follows any
    // change to the optics above. QString::number always writes a decimal point, whatever the
    // locale.
    form->edDiskDiameterPx->setText(QString::number(pair.DiscDiameterPx, 'f', 3));
    form->LoadIntraFile(dir.File("intra.fits"));
    form->LoadExtraFile(dir.File("extra.fits"));
    form->actRegisterExecute();
  }
  void TearDown() override {
    // The form goes first, while the recorder and the directory with its files still exist. The
    // forward iteration count is set by a free function and not held by this form, so it is put
    // back to 0 or the next test would start with the correction on.
    form.reset();
    SetSORForwardIterations(0);
  }
  // Members are destroyed in reverse order of declaration, so the directory outlasts everything
  // below it. The recorder is built before SetUp runs, which is why the tests can check that
  // loading and registering raised no box.
  TTempDir dir;
  TSynthPair pair;
  std::unique_ptr<TMainForm> form;
  TMessageBoxRecorder recorder;
};

TEST_F(MainWindowDm, DmModeRunsThePairAnalysisOnTheRegisteredCrops) {
  // The streamed part is evaluated only when the assertion fails, so boxes[0] is not touched while
  // the list is empty.
  ASSERT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].Caption << ": " << recorder.boxes[0].Text;
  ASSERT_FALSE(form->Pair.IntraCrop.Empty());
  // Item 1 is the DM mode and item 0 the SOR solution; the same number stands behind Mode=1 in a
  // set file.
  form->rbMode->SetItemIndex(1);
  form->edIniStep->setText("5");
  form->edMinStep->setText("0.5");
  form->cbOptimizer->setCurrentIndex(1);
  form->actCalculateWavefrontExecute(nullptr);
  ASSERT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].Caption << ": " << recorder.boxes[0].Text;
  ASSERT_TRUE(form->HasResult);
  EXPECT_TRUE(form->Pair.HasDmDiagnostics);
  EXPECT_TRUE(form->Pair.DmDiagnostics.GridInfoValid);
  // The map is as wide as the registered crop, which need not be the 128 px of the generated
  // frame.
  EXPECT_EQ(form->Pair.DmDiagnostics.MapWidth, form->Pair.IntraCrop.Width());
  EXPECT_GT(form->Pair.DmDiagnostics.Evaluations, 0);
  EXPECT_TRUE(std::isfinite(form->Result.FilteredRmsNm));
  EXPECT_EQ(form->Shown.Provenance.Source, "single pair, DM (diffraction model)");
  // Only the beginning is compared, so the provenance may add details after the backend's name.
  EXPECT_EQ(form->Shown.Provenance.Backend.rfind(form->Pair.DmDiagnostics.Backend, 0), 0u)
      << form->Shown.Provenance.Backend;
  for (const char* start : {"Scales (HiResolution stage 1):", "  Input to the solver: ", "  FFT grid: ",
                            "  DM descent: objective ", "  DM search: ", "  SOR disc edge (DM start): "})
    EXPECT_TRUE(HasLine(form->ResultNotes, start)) << start << "\n" << form->ResultNotes;
  EXPECT_EQ(form->StatusText().rfind("Calculation completed from registered images.", 0), 0u) << form->StatusText();
  // The spherical term within a few nm of the truth (the job tests hold the precise figures).
  double spherical = NAN;
  // If the result has no such term the value stays NaN, and the check below fails because no
  // comparison with NaN holds. The tolerance of 6 nm accepts 24 to 36 nm.
  for (const TZernikeCoefficient& c : form->Result.Coefficients)
    if (c.N == 4 && c.M == 0) spherical = c.ValueNm;
  EXPECT_NEAR(spherical, 30.0, 6.0);

  std::filesystem::create_directories(BinaryDir());
  form->resize(1600, 1000);
  form->show();
  form->PageControl->setCurrentWidget(form->TabResults);
  // Lets the pending show, resize and tab change take effect before the window is grabbed.
  QCoreApplication::processEvents();
  form->grab().save(QString::fromStdString(BinaryDir() + "/main_window_dm_results.png"));
}

TEST_F(MainWindowDm, ForwardCorrectionFollowsTheSorSolution) {
  ASSERT_TRUE(recorder.boxes.empty());
  form->rbMode->SetItemIndex(0);
  form->actCalculateWavefrontExecute(nullptr);
  ASSERT_TRUE(form->HasResult);
  // Relies on the iteration count being 0 here; this first run is the uncorrected baseline for the
  // second.
  EXPECT_FALSE(HasLine(form->ResultNotes, "  SOR forward correction"));
  double sorSpherical = NAN;
  for (const TZernikeCoefficient& c : form->Result.Coefficients)
    if (c.N == 4 && c.M == 0) sorSpherical = c.ValueNm;

  // The same form calculates again from the same registered pair, so the iteration count is the
  // only input that differs between the two spherical values.
  SetSORForwardIterations(2);
  form->actCalculateWavefrontExecute(nullptr);
  ASSERT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].Caption << ": " << recorder.boxes[0].Text;
  EXPECT_EQ(form->Shown.Provenance.Source, "single pair, SOR (TIE)");
  EXPECT_FALSE(form->Pair.HasDmDiagnostics);
  std::string forwardLine;
  for (const std::string& line : Lines(form->ResultNotes))
    if (line.rfind("  SOR forward correction", 0) == 0) forwardLine = line;
  ASSERT_FALSE(forwardLine.empty()) << form->ResultNotes;
  // The line closes with the time in seconds, and is the last of the SOR notes.
  EXPECT_EQ(forwardLine.back(), ')');
  EXPECT_NE(forwardLine.rfind(" s)"), std::string::npos) << forwardLine;
  double forwardSpherical = NAN;
  for (const TZernikeCoefficient& c : form->Result.Coefficients)
    if (c.N == 4 && c.M == 0) forwardSpherical = c.ValueNm;
  // Accepted or not, the result stays finite and never moves away from the truth.
  ASSERT_TRUE(std::isfinite(forwardSpherical));
  // The error may grow by at most 0.5 nm. If SOR gave 28 nm, an error of 2, the corrected value
  // may be off by up to 2.5, so 27.5 to 32.5 nm passes.
  EXPECT_LE(std::fabs(forwardSpherical - 30.0), std::fabs(sorSpherical - 30.0) + 0.5)
      << "SOR " << sorSpherical << ", forward " << forwardSpherical << "\n"
      << forwardLine;
}

// Under autocollimation the forward correction works on the measured double-pass
// wavefront and the halving follows it: the result is exactly half of the same
// calculation without autocollimation.
TEST_F(MainWindowDm, DoublePassHalvingFollowsTheForwardCorrection) {
  ASSERT_TRUE(recorder.boxes.empty());
  SetSORForwardIterations(2);
  form->rbMode->SetItemIndex(0);
  form->actCalculateWavefrontExecute(nullptr);
  ASSERT_TRUE(form->HasResult);
  // Kept as a separate array because the next calculation replaces the form's result.
  const TZernikeCoefficientArray single = form->Result.Coefficients;
  form->cbAutocolimation->setChecked(true);
  form->actCalculateWavefrontExecute(nullptr);
  ASSERT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].Caption << ": " << recorder.boxes[0].Text;
  const TZernikeCoefficientArray halved = form->Result.Coefficients;
  ASSERT_EQ(halved.size(), single.size());
  // Terms are compared by index, so both runs must list them in the same order. The bound scales
  // with the value: for 30 nm it is 3.1e-8 nm, and the added 1 keeps it above zero for a term that
  // is exactly zero.
  for (size_t i = 0; i < single.size(); ++i)
    EXPECT_NEAR(halved[i].ValueNm, 0.5 * single[i].ValueNm, 1e-9 * (1 + std::fabs(single[i].ValueNm)))
        << "(" << single[i].N << "," << single[i].M << ")";
}

// The DM keys of a set reach the options the DM road hands to the pair analysis.
TEST_F(MainWindowDm, DmKeysOfASetReachTheFitOptions) {
  // The set lies in the same directory as the FITS files written by SetUp, so its bare names
  // intra.fits and extra.fits can be found beside it.
  const std::string set = dir.File("dm.roddierset");
  WriteWholeFile(
      set, "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=pair\r\n[Solver]\r\nMode=1\r\nSORIterations=1200\r\n"
           "ZernikeOrder=10\r\nDMPasses=5\r\nInitialStepNm=7.5\r\nMinStepNm=0.25\r\nGridSize=1024\r\n"
           "GridProfile=1\r\nOptimizer=1\r\nKernel=1\r\n[Images]\r\nCount=2\r\n[Image1]\r\nFile=intra.fits\r\n"
           "Side=intra\r\n[Image2]\r\nFile=extra.fits\r\nSide=extra\r\n");
  std::string error;
  ASSERT_TRUE(form->LoadSetFile(set, error)) << error;
  EXPECT_EQ(form->rbMode->ItemIndex(), 1);
  TSolverSettings settings;
  // The values travel from the set file into the form, from there into the settings, and then into
  // the options. The controls are read last into the same options object, so the checks see the
  // state after both steps, and a key lost at any stage shows up here.
  form->CollectSolverSettings(settings);
  EXPECT_TRUE(settings.UseDM);
  TAdvancedOptions options;
  SolverSettingsToOptions(options, settings);
  form->ReadAdvancedOptionControls(options);
  EXPECT_EQ(options.SORIterations, 1200);
  EXPECT_EQ(options.ZernikeOrder, 10);
  EXPECT_EQ(options.MaxPasses, 5);
  // Exact comparison is fine for these doubles: 7.5 and 0.25 have exact binary forms.
  EXPECT_EQ(options.InitialStepNm, 7.5);
  EXPECT_EQ(options.MinStepNm, 0.25);
  EXPECT_EQ(options.GridSize, 1024);
  EXPECT_EQ(options.GridProfile, TAdvancedGridProfile::agpFast);
  EXPECT_EQ(options.Optimizer, TAdvancedOptimizer::aoAdaptiveParabolic);
  EXPECT_EQ(options.PairKernel, 1);
}

}  // namespace
