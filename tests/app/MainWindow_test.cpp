// The main window on the offscreen platform: inputs, pair readiness, the
// calculation's checks, and a whole pair from FITS files to the result views.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/roddier/CoefficientLookup.h"
#include "tests/support/TestHelpers.h"

namespace {

// Records every box instead of showing it.
class TBoxRecorder {
 public:
  // The hook holds a pointer to this object, so the destructor must remove it. Answering mrOK lets
  // the code that opened the box go on as if the user had confirmed it.
  TBoxRecorder() {
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
  }
  ~TBoxRecorder() { SetMessageBoxHookForTesting(nullptr); }
  std::vector<TKelvoMessageBox> boxes;
};

// The recorder is built with the fixture, before SetUp creates the form, so boxes raised while the
// form is created are recorded too. TearDown destroys the form explicitly because members die in
// reverse order: without it the recorder, declared last, would go first and the form would be
// destroyed with no hook in place.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    form = std::make_unique<TMainForm>();
  }
  void TearDown() override { form.reset(); }
  std::unique_ptr<TMainForm> form;
  TBoxRecorder recorder;
};

TEST(MainWindowNumbers, ParseFloatAndIntDefaults) {
  struct TCase {
    const char* text;
    double expected;
  } cases[] = {{" 2,5 ", 2.5}, {"2.5", 2.5}, {"2,5.1", -1}, {"", -1}, {"1.234,5", -1}, {"abc", -1}, {"-3", -3}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseFloatDef(QString(c.text), -1), c.expected) << c.text;
  EXPECT_EQ(ParseIntDef(QString(" 12 "), 0), 12);
  // A fraction is not cut down to 1; the text as a whole is refused and the default 7 comes back.
  EXPECT_EQ(ParseIntDef(QString("1.5"), 7), 7);
}

TEST_F(MainWindowTest, CreationStateAndCaption) {
  EXPECT_EQ(form->windowTitle().toStdString(), MainWindowCaption(GetVersionString()));
  // Searching backwards from position 0 can match at the start alone, so this tests how the
  // caption begins.
  EXPECT_EQ(form->windowTitle().toStdString().rfind("Skelvane v ", 0), 0u);
  EXPECT_EQ(form->windowTitle().toStdString().find("  "), std::string::npos);
  EXPECT_EQ(form->findChild<QLineEdit*>("edApertureMm")->text().toStdString(), "200");
  EXPECT_EQ(form->findChild<QComboBox*>("cbMapKind")->currentIndex(), 2);
  EXPECT_EQ(form->findChild<QComboBox*>("ComboRegMethod")->count(), 3);
  EXPECT_TRUE(form->findChild<QCheckBox*>("cbZarovnat")->isChecked());
  EXPECT_EQ(form->StatusText(), "Load the intra-focal image first, then load the extra-focal image.");
  EXPECT_EQ(form->GridCoefficients->Cell(3, 0), "Aberration / annular Zernike mode");
  // The status text asks for INTRA first, and the disabled action holds the user to that order.
  EXPECT_FALSE(form->actLoadExtra->isEnabled());
  // The focal ratio follows from the fields: 1000 mm / 200 mm = 5.
  EXPECT_EQ(form->LabelInstrumentInfo->text().toStdString(),
            "Derived values: f/5.000, effective pixel 2.900 um, wavelength 555.0 nm.");
}

TEST_F(MainWindowTest, InstrumentInputs) {
  TInstrumentParams ins;
  int sign = 0;
  std::string err;
  form->edBinning->setText("");
  form->cbDefocusSign->setCurrentIndex(1);
  ASSERT_TRUE(form->ReadInstrumentParams(ins, sign, err)) << err;
  EXPECT_EQ(ins.Binning, 1);  // an empty binning counts as 1
  EXPECT_EQ(sign, -1);
  // Zero is refused although an empty field counts as 1. The label with the derived values must
  // then ask for valid input instead of keeping the old figures.
  form->edBinning->setText("0");
  EXPECT_FALSE(form->ReadInstrumentParams(ins, sign, err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(form->LabelInstrumentInfo->text().toStdString(), "Derived values: enter valid instrument parameters.");
}

// Values outside what a real instrument has are refused with the field and
// its range, so the calculation, the export and a job stop with that sentence.
TEST_F(MainWindowTest, InstrumentInputsOutsideRealInstrumentsAreRefused) {
  struct TCase {
    QLineEdit* edit;
    const char* text;
    const char* start;  // of the sentence
  } cases[] = {
      {form->edPixelSizeUm, "1e-308", "Pixel size must be from 0.5 to 100 um"},
      {form->edBinning, "1000000", "Binning must be from 1 to 16"},
      {form->edDefocusMm, "1e6", "Defocus must be 0 (derived from the disc) or from 0.01 to 100 mm"},
      {form->edWavelengthNm, "1e9", "Wavelength must be from 200 to 2000 nm"},
      {form->edApertureMm, "1e-308", "Aperture must be from 1 to 10000 mm"},
      {form->edFocalLengthMm, "1e308", "Focal length must be from 10 to 200000 mm"},
  };
  TInstrumentParams ins;
  int sign = 0;
  std::string err;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The old text is put back after each case, so a refusal comes from the one field changed. The
    // second read proves that the window is valid again before the next case.
    const QString before = c.edit->text();
    c.edit->setText(c.text);
    EXPECT_FALSE(form->ReadInstrumentParams(ins, sign, err));
    EXPECT_EQ(err.rfind(c.start, 0), 0u) << err;
    c.edit->setText(before);
    EXPECT_TRUE(form->ReadInstrumentParams(ins, sign, err)) << err;
  }
  // An artificial star at or inside the focal length (the window's 1000 mm).
  form->cbCompensateStar->setChecked(true);
  // The distance is in metres and the focal length in millimetres: 0.4 m is 400 mm, inside 1000
  // mm, while 20 m is 20000 mm and passes.
  form->edArtificialStarDistanceM->setText("0.4");
  EXPECT_FALSE(form->ReadInstrumentParams(ins, sign, err));
  EXPECT_EQ(err.rfind("Artificial-star distance must be more than the focal length", 0), 0u) << err;
  form->edArtificialStarDistanceM->setText("20");
  EXPECT_TRUE(form->ReadInstrumentParams(ins, sign, err)) << err;
  // In autocollimation no star correction is applied, so no distance is checked.
  form->edArtificialStarDistanceM->setText("0.4");
  // The compensation box is still checked and the distance is the 0.4 refused above, so
  // autocollimation alone makes the difference.
  form->cbAutocolimation->setChecked(true);
  EXPECT_TRUE(form->ReadInstrumentParams(ins, sign, err)) << err;
}

// Builds the pair up one field at a time, each step clearing the previous obstacle so that the
// next message appears. The steps depend on what the earlier ones left in the pair, so their order
// matters.
TEST_F(MainWindowTest, CheckPairReadyRules) {
  EXPECT_EQ(form->CheckPairReady(),
            "No INTRA/EXTRA image pair is loaded. Load the intra-focal image first, then the extra-focal image.");
  form->Pair.ExtraImage.Assign(10, 10, 1.0);
  EXPECT_EQ(form->CheckPairReady(),
            "The INTRA (intra-focal) image is missing. Load it first, then load the EXTRA image again.");
  form->Pair.ExtraImage.Clear();
  form->Pair.IntraImage.Assign(640, 480, 1.0);
  EXPECT_EQ(form->CheckPairReady(), "The EXTRA (extra-focal) image is missing. Load the extra-focal image.");
  // Width and height are swapped between the two images. With registration on this is no obstacle,
  // since the crops are what must agree; the complaint is that there are none yet.
  form->Pair.ExtraImage.Assign(480, 640, 1.0);
  EXPECT_NE(form->CheckPairReady().find("has not been registered"), std::string::npos);
  form->Pair.IntraCrop.Assign(100, 100, 1.0);
  form->Pair.ExtraCrop.Assign(100, 99, 1.0);
  EXPECT_EQ(form->CheckPairReady(),
            "The registered crops have incompatible dimensions: INTRA 100 x 100 px, EXTRA 100 x 99 px. Repeat the "
            "registration.");
  form->Pair.ExtraCrop.Assign(100, 100, 1.0);
  // A correlation of 0 rejects the pair for gradient correlation. The disc edge method is not
  // judged by it, so the same 0 passes once the method is changed below.
  form->Pair.PupilMapping.Method = TRegistrationMethod::rmGradientCorrelation;
  form->Pair.Registration.Correlation = 0;
  EXPECT_EQ(form->CheckPairReady(),
            "The registration did not produce a valid correlation (0.000). Check the images and repeat the "
            "registration.");
  form->Pair.PupilMapping.Method = TRegistrationMethod::rmDiscEdge;
  EXPECT_EQ(form->CheckPairReady(), "");
  // With registration off the crops no longer count, although they are still there and equal. The
  // original images are compared instead, and 640 x 480 against 480 x 640 fails.
  form->cbZarovnat->setChecked(false);
  EXPECT_EQ(form->CheckPairReady(),
            "Registration is disabled, therefore the original INTRA and EXTRA images are analysed directly and must "
            "have identical dimensions.\r\nINTRA: 640 x 480 px, EXTRA: 480 x 640 px.\r\nEnable registration (it crops "
            "both images to a common size) or use images of equal size.");
  form->Pair.ExtraImage.Assign(640, 480, 1.0);
  EXPECT_EQ(form->CheckPairReady(), "");
}

TEST_F(MainWindowTest, CalculationBoundaryChecks) {
  // Registration is off so that two plain images of equal size already count as a ready pair and
  // the calculation gets as far as checking its fields.
  form->cbZarovnat->setChecked(false);
  form->Pair.IntraImage.Assign(100, 80, 1.0);
  form->Pair.ExtraImage.Assign(100, 80, 1.0);
  struct TCase {
    const char* disc;
    const char* obstruction;
    const char* caption;
    const char* text;
  } cases[] = {
      {"4", "30", "Disc diameter", "Enter the actual outer diameter of the defocused disc in pixels."},
      {"abc", "30", "Disc diameter", "Enter the actual outer diameter of the defocused disc in pixels."},
      {"20", "95", "Obstruction", "Obstruction must be from 0 to less than 95%."},
      {"20", "-1", "Obstruction", "Obstruction must be from 0 to less than 95%."},
  };
  for (const auto& c : cases) {
    recorder.boxes.clear();
    form->edDiskDiameterPx->setText(c.disc);
    form->edCentralObstructionPct->setText(c.obstruction);
    form->RunWavefrontCalculation(nullptr);
    ASSERT_EQ(recorder.boxes.size(), 1u) << c.disc << " " << c.obstruction;
    EXPECT_EQ(recorder.boxes[0].Caption, c.caption);
    EXPECT_EQ(recorder.boxes[0].Text, c.text);
  }
  // A pair not ready: the reason in a box and on one line in the status bar.
  form->Pair.ExtraImage.Assign(90, 80, 1.0);
  recorder.boxes.clear();
  form->RunWavefrontCalculation(nullptr);
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].Caption, "Image pair not usable");
  // The reason from CheckPairReady contains line breaks here, which the status bar text must not
  // carry over.
  EXPECT_EQ(form->StatusText().find('\n'), std::string::npos);
  EXPECT_EQ(form->StatusText().rfind("Wavefront not calculated: Registration is disabled", 0), 0u);
}

TEST_F(MainWindowTest, BadFilesLeaveTheWindowUsable) {
  TTempDir dir;
  // A missing file, a corrupt FITS, a picture too small, a PNG of noise.
  EXPECT_THROW(form->LoadIntraFile(dir.File("missing.fits")), std::exception);
  WriteWholeFile(dir.File("corrupt.fits"), "SIMPLE  =                    T / not really");
  try {
    form->LoadIntraFile(dir.File("corrupt.fits"));
    // Reached when no exception came; it ends the test, so a file wrongly accepted cannot go
    // unnoticed.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("FITS"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(form->HasIntraImage());
  // Tall enough but 2 pixels wide, so one short side suffices for refusal. The 3 x 3 picture below
  // is accepted, which puts the limit between the two.
  QImage thin(2, 500, QImage::Format_RGB32);
  thin.fill(Qt::white);
  ASSERT_TRUE(thin.save(QString::fromStdString(dir.File("thin.bmp"))));
  try {
    form->LoadIntraFile(dir.File("thin.bmp"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The image is too small.");
  }
  EXPECT_FALSE(form->HasIntraImage());
  QImage red(3, 3, QImage::Format_RGB32);
  red.fill(QColor(255, 0, 0));
  ASSERT_TRUE(red.save(QString::fromStdString(dir.File("red.bmp"))));
  form->LoadIntraFile(dir.File("red.bmp"));
  // Colour becomes grey by the luminance weights, red counting 0.2126: 0.2126 x 255 = 54.213. The
  // fraction is kept, not rounded to a whole grey level.
  EXPECT_NEAR(form->Pair.IntraImage[1][1], 54.213, 1e-9);
  QImage noise(64, 64, QImage::Format_RGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      // Looks like noise but is a fixed formula, so each run gets the same picture: (1, 0) gives
      // 239 and (1, 1) gives 8.
      const int g = (x * 7919 + y * 104729) % 256;
      noise.setPixel(x, y, qRgb(g, g, g));
    }
  ASSERT_TRUE(noise.save(QString::fromStdString(dir.File("noise.png"))));
  form->LoadExtraFile(dir.File("noise.png"));
  recorder.boxes.clear();
  // The pair is now a 3 x 3 red picture and a field of noise, with no disc to register. Unlike
  // loading, which throws, registration reports its failure in a box and must leave no crop
  // behind.
  form->actRegisterExecute();
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].Caption, "Registration error");
  EXPECT_TRUE(form->Pair.IntraCrop.Empty());
  EXPECT_EQ(form->windowTitle().toStdString(), MainWindowCaption(GetVersionString()));  // caption restored
}

TEST_F(MainWindowTest, PairFromFitsFilesToTheResultViews) {
  TTempDir dir;
  TSynthOptics optics;
  // At f/5 a defocus of 2 mm spreads the star over 2 / 5 = 0.4 mm, about 106 pixels of 3.76 um,
  // which fits well inside the 256 pixel frame.
  optics.ApertureMm = 200;
  optics.FocalLengthMm = 1000;
  optics.Obstruction = 0.25;
  optics.PixelSizeUm = 3.76;
  optics.DefocusMm = 2.0;
  TSynthWavefront wf;
  // Each term is the order n, the angular order m and the coefficient in nm: astigmatism of 20 and
  // spherical aberration of 15.
  wf.Terms = {{2, 2, 20.0}, {4, 0, 15.0}};
  TSynthOptions opt;
  opt.Width = opt.Height = 256;
  opt.PeakLevel = 20000;
  opt.SkyLevel = 300;
  opt.PhotonNoise = true;
  // Moves the INTRA star off the frame's middle at 128, so the registration has a real offset to
  // deal with.
  opt.IntraCentreX = 120;
  opt.IntraCentreY = 131;
  TSynthPair pair = GenerateSynthPair(optics, wf, opt);
  WriteSynthPairFiles(pair, dir.File("intra.fits"), dir.File("extra.fits"), dir.File("truth.json"),
                      ESynthFitsFormat::UInt16);

  // The fields must repeat the generator's optics, or the solved coefficients would be scaled
  // wrongly. The obstruction is a fraction there and a percentage here: 0.25 becomes 25.
  form->edApertureMm->setText("200");
  form->edFocalLengthMm->setText("1000");
  form->edPixelSizeUm->setText("3.76");
  form->edWavelengthNm->setText("550");
  form->edCentralObstructionPct->setText("25");
  form->edDefocusMm->setText("2");
  form->edDiskDiameterPx->setText("0");
  form->LoadIntraFile(dir.File("intra.fits"));
  form->LoadExtraFile(dir.File("extra.fits"));
  form->actRegisterExecute();
  // The message after the assertion is evaluated on failure alone, so reading boxes[0] is valid
  // even though the list is normally empty.
  ASSERT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].Caption << ": " << recorder.boxes[0].Text;
  ASSERT_FALSE(form->Pair.IntraCrop.Empty());
  form->actSolveResultExecute();
  ASSERT_TRUE(recorder.boxes.empty()) << recorder.boxes[0].Caption << ": " << recorder.boxes[0].Text;
  ASSERT_TRUE(form->HasResult);
  EXPECT_TRUE(std::isfinite(form->Result.FilteredRmsNm));
  // Astigmatism and spherical are included by default: RMS near sqrt(20^2 + 15^2) = 25 nm.
  EXPECT_NEAR(form->Result.FilteredRmsNm, 25.0, 4.0) << form->StatusText();
  // Each mode against the generator's truth, sign included, as the pair pipeline's
  // own end-to-end tests hold it; the modes the wavefront lacks must stay near 0.
  // Piston, tilt (taken out by the registration) and defocus (the pair's own
  // focus error) are not the mirror's.
  ASSERT_EQ(form->Result.Coefficients.size(), 45u);
  for (const TZernikeCoefficient& z : form->Result.Coefficients) {
    // Skips piston and the two tilts by n < 2, and defocus as (2, 0); astigmatism also has n = 2
    // and must still be compared.
    if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
    ExpectMatchesTruth(z.ValueNm, ValueOf(pair.PupilGridFit, z.N, z.M),
                       "Z(" + std::to_string(z.N) + "," + std::to_string(z.M) + ")");
  }
  // Checks the reference itself: the fit on the pupil grid has to give back the 20 and 15 nm put
  // in, or agreement with it would prove little.
  EXPECT_NEAR(ValueOf(pair.PupilGridFit, 2, 2), 20.0, 0.5);
  EXPECT_NEAR(ValueOf(pair.PupilGridFit, 4, 0), 15.0, 0.5);
  EXPECT_NE(form->LabelResultRMS->text().toStdString().find("RMS of displayed modes:"), std::string::npos);
  EXPECT_GT(form->GridCoefficients->rowCount(), 10);
  for (const char* name :
       {"ImageWavefront", "ImageInterferogram", "ImageWavefrontProfile", "ImagePSF", "ImageRonchigram", "ImageMTF"}) {
    // Looked up by object name, so a renamed control fails here with its name in the message
    // instead of being passed over.
    auto* c = form->findChild<TImageControl*>(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_TRUE(c->HasPicture()) << name;
  }
  // Screenshots of every tab for review.
  std::filesystem::create_directories(BinaryDir());
  form->resize(1600, 1000);
  form->show();
  for (int i = 0; i < form->PageControl->count(); ++i) {
    form->PageControl->setCurrentIndex(i);
    // Lets Qt handle the pending layout and paint events of the newly chosen tab before the window
    // is grabbed.
    QCoreApplication::processEvents();
    form->grab().save(QString::fromStdString(BinaryDir() + "/main_window_tab" + std::to_string(i + 1) + ".png"));
  }
}

}  // namespace
