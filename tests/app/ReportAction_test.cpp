// The main window's PDF report: the bundled sample from its set file to the
// report through the window's own path (its pages are kept rendered in the
// build folder for a person to look at), the refusals, the cancel, a failing
// write, the selected map kind, and a result the window holds without a pair.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QToolButton>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyses/FullFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/MultiPlaneFormState.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "presentation/ResultsUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierZernike.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/PdfTools.h"
#include "tests/support/TestHelpers.h"

namespace {

// The text with every run of white space made one blank.
std::string Collapsed(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const bool space = static_cast<unsigned char>(ch) <= ' ';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : ch;
  }
  return out;
}

namespace fs = std::filesystem;

// An area of a picture averaged into n x n cells, red, green and blue of each.
std::vector<double> Cells(const QImage& image, const QRect& area, int n, bool mirrored) {
  std::vector<double> out(static_cast<std::size_t>(3 * n * n), 0.0);
  std::vector<int> counts(static_cast<std::size_t>(n * n), 0);
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      int cy = (y - area.top()) * n / area.height();
      const int cx = (x - area.left()) * n / area.width();
      if (mirrored) cy = n - 1 - cy;
      const QRgb c = image.pixel(x, y);
      const std::size_t k = static_cast<std::size_t>(cy * n + cx);
      out[3 * k] += qRed(c);
      out[3 * k + 1] += qGreen(c);
      out[3 * k + 2] += qBlue(c);
      ++counts[k];
    }
  for (std::size_t k = 0; k < counts.size(); ++k)
    for (int ch = 0; ch < 3; ++ch) out[3 * k + ch] /= std::max(counts[k], 1);
  return out;
}

// The smallest rectangle of the area holding the pupil: pixels that are not
// black (outside the pupil) and not the window's grey background.
QRect PupilBox(const QImage& image, const QRect& area) {
  const QRgb face = image.pixel(0, 0);
  QRect box;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb c = image.pixel(x, y);
      if (std::max({qRed(c), qGreen(c), qBlue(c)}) <= 3 || (c == face && qRed(c) == qGreen(c))) continue;
      box = box.united(QRect(x, y, 1, 1));
    }
  return box;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// A result that tells up from down and left from right: sine astigmatism
// (the product x y) plus vertical coma on a full pupil (the window fills a
// central hole the pair geometry does not know of), with its fit.
TWavefrontResult AsymmetricResult() {
  TWavefrontResult r;
  const int n = 96;
  const double c = (n - 1) / 2.0, radius = 44;
  r.Mask = BuildPupilMask(n, n, c, c, radius, 0);
  r.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double u = (x - c) / radius, v = (y - c) / radius;
      r.RawMap[y][x] = 600 * u * v + 250 * (3 * (u * u + v * v) - 2) * v;
    }
  TDoubleImage modal;
  FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.ZernikeOrder = 6, .RemoveDefocus = false}, r.Coefficients,
                    modal, r.FilteredMap, r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  return r;
}

class TBoxes {
 public:
  TBoxes() {
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      boxes.push_back(b);
      return mrOK;
    });
  }
  ~TBoxes() { SetMessageBoxHookForTesting(nullptr); }
  std::vector<TKelvoMessageBox> boxes;
};

// Answers the save dialog with a fixed file and remembers what it was asked.
class TChooser {
 public:
  explicit TChooser(std::string answer) : answer_(std::move(answer)) {
    SetReportFileChooserForTesting(
        [this](const std::string& title, const std::string& filter, const std::string& name) {
          calls.push_back({title, filter, name});
          return answer_;
        });
  }
  ~TChooser() { SetReportFileChooserForTesting(nullptr); }
  struct TCall {
    std::string Title, Filter, FileName;
  };
  std::vector<TCall> calls;

 private:
  std::string answer_;
};

class ReportAction : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    form = std::make_unique<TMainForm>();
  }
  void TearDown() override { form.reset(); }
  // The bundled sample, opened and solved as a user does it.
  void SolveSample() {
    std::string err;
    ASSERT_TRUE(form->LoadSetFile(SourceDir() + "/examples/sample.roddierset", err)) << err;
    form->actRegisterExecute();
    form->actSolveResultExecute();
    ASSERT_TRUE(form->HasResult) << form->StatusText();
    ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Caption << ": " << boxes.boxes[0].Text;
  }
  TBoxes boxes;
  TTempDir dir;
  std::unique_ptr<TMainForm> form;
};

TEST_F(ReportAction, WithoutAResultTheDialogIsNotShown) {
  TChooser chooser(dir.File("r.pdf"));
  form->actReportExecute();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].Caption, "PDF report");
  EXPECT_EQ(boxes.boxes[0].Text, "Calculate the wavefront first.");
  EXPECT_TRUE(chooser.calls.empty());
  EXPECT_FALSE(fs::exists(dir.File("r.pdf")));
}

TEST_F(ReportAction, BundledSampleReport) {
  SolveSample();
  const std::string folder = BinaryDir() + "/sample-report/";
  fs::create_directories(folder);
  fs::remove(folder + "sample-report.pdf");
  TChooser chooser(folder + "sample-report");  // no extension: ".pdf" is added
  form->actReportExecute();
  ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Caption << ": " << boxes.boxes[0].Text;
  ASSERT_EQ(chooser.calls.size(), 1u);
  EXPECT_EQ(chooser.calls[0].Title, "Export measurement report");
  EXPECT_EQ(chooser.calls[0].Filter, "PDF files (*.pdf)|*.pdf");
  EXPECT_EQ(chooser.calls[0].FileName, "newtonian200_intra-Roddier-report.pdf");
  const std::string file = folder + "sample-report.pdf";
  EXPECT_EQ(form->StatusText(), "PDF report saved: " + file);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  std::string log;
  EXPECT_EQ(QpdfCheck(file, log), 0) << log;
  std::string reason;
  EXPECT_TRUE(PdfCrossReferenceIsExact(ReadWholeFile(file), reason)) << reason;
  const std::string text = PdfText(file);
  for (const std::string& s :
       {std::string("Measurement report"), std::string("Skelvane Report"),
        std::string("Intra-focal file: newtonian200_intra.fits"),
        std::string("Extra-focal file: newtonian200_extra.fits"), Fmt("Aperture: %.3f mm", 200.0),
        Fmt("Wavelength: %.2f nm", 550.0), std::string("Strehl ratio (SR):"),
        Fmt("RMS: %.3f nm", form->Result.FilteredRmsNm), Fmt("PV: %.3f nm", form->Result.FilteredPvNm),
        std::string("Zernike coefficient table"), std::string("Spherical aberration"), std::string("Coma X"),
        std::string("Provenance (reproducibility)"), std::string("Program version: "), std::string("Result source: "),
        std::string("INTRA: ") + form->Pair.IntraPath})
    EXPECT_NE(text.find(s), std::string::npos) << s;
  // Every coefficient's value in the table.
  for (const TZernikeCoefficient& z : form->Result.Coefficients)
    EXPECT_NE(text.find(FormatFloat("0.000000", z.ValueNm)), std::string::npos) << z.Name;
  const int pages = 2 + static_cast<int>((form->Result.Coefficients.size() + 31) / 32) + 1;
  EXPECT_NE(text.find("Page " + std::to_string(pages) + "/" + std::to_string(pages)), std::string::npos);
  EXPECT_EQ(RenderPdfPages(file, folder + "page", 80).size(), static_cast<std::size_t>(pages));
}

// After a multi-frame, a full-frame and a multi-plane result the report
// describes that result: its analysis and model, its inputs, its grade and its
// warnings, and no longer the pair that happens to be loaded.
TEST_F(ReportAction, TheReportDescribesTheResultShownWhateverMadeIt) {
  SolveSample();
  const TWavefrontResult solved = form->Result;
  TInstrumentParams instrument;
  instrument.ApertureMm = 200;
  instrument.FocalLengthMm = 1000;
  instrument.PixelSizeUm = 3.76;
  instrument.Binning = 1;
  instrument.WavelengthNm = 550;
  struct TCase {
    std::string Name;
    std::function<void()> Take;
    std::vector<std::string> Expected;
  };
  const std::vector<TCase> cases = {
      {"multi-frame",
       [&] {
         std::vector<TRoddierFrame> frames(4);
         const char* names[] = {"/d/p1_intra.fits", "/d/p1_extra.fits", "/d/p2_intra.fits", "/d/p2_extra.fits"};
         for (int i = 0; i < 4; ++i) {
           frames[i].FileName = names[i];
           frames[i].Side = i % 2;
         }
         std::vector<TRoddierPairResult> pairs(2);
         for (int k = 0; k < 2; ++k) {
           pairs[k].IntraIndex = 2 * k;
           pairs[k].ExtraIndex = 2 * k + 1;
           pairs[k].Used = true;
           pairs[k].Geometry = form->PairGeometry;
         }
         TMultiFrameStatistics st;
         st.Model = mfmSOR;
         st.PairsUsed = st.PairsTotal = 2;
         st.Warnings = "pair 2: caustics at the disc edge";
         form->TakeMultiFrameResult(pairs, solved, st, instrument, 0.0, frames, "");
       },
       {"Multi-frame combined map of 2 of 2 pairs, model SOR Neumann",
        "Inputs: pair p1_intra.fits / p1_extra.fits; pair p2_intra.fits / p2_extra.fits",
        "WARNING: pair 2: caustics at the disc edge", "Input: pair /d/p1_intra.fits / /d/p1_extra.fits",
        "Reconstruction mode (main window, not used by this result)"}},
      {"full-frame",
       [&] {
         TFullFrameBatchResult run;
         run.ResultsValid = true;
         run.IntraFileName = "/d/field_intra.fits";
         run.ExtraFileName = "/d/field_extra.fits";
         run.FieldResult = solved;
         run.FieldGeometry = form->PairGeometry;
         run.Statistics.SolvedCount = 11;
         run.Statistics.SelectedCount = 12;
         run.Settings.Model = 0;
         form->TakeFullFrameResult(run);
       },
       {"Full-frame field average of 11 of 12 selected stars, model SOR (TIE)",
        "Inputs: INTRA frame field_intra.fits; EXTRA frame field_extra.fits"}},
      {"multi-plane",
       [&] {
         TMultiPlaneFormState mp;
         mp.Task.ApertureMm = 200;
         mp.Task.FocalLengthMm = 1000;
         mp.Task.Planes.resize(3);
         mp.Task.Planes[0].File = "/d/a/intra.fits";
         mp.Task.Planes[1].File = "/d/b/intra.fits";
         mp.Task.Planes[2].File = "/d/b/extra.fits";
         mp.Result = solved;
         mp.Diagnostics.Warnings = "plane 3 is saturated";
         form->TakeMultiPlaneResult(mp);
       },
       {"Multi-plane joint fit of 3 planes (maximum likelihood, diffraction model)",
        "Inputs: a/intra.fits; b/intra.fits; extra.fits", "WARNING: plane 3 is saturated",
        "Input: plane /d/b/intra.fits"}},
  };
  for (const TCase& c : cases) {
    c.Take();
    const std::string file = dir.File(c.Name + ".pdf");
    TChooser chooser(file);
    form->actReportExecute();
    ASSERT_TRUE(boxes.boxes.empty()) << c.Name << ": " << boxes.boxes[0].Text;
    const std::string text = PdfText(file);
    // A copy to look at (pdftoppm) in the build folder.
    std::filesystem::copy_file(file, BinaryDir() + "/report_" + c.Name + ".pdf",
                               std::filesystem::copy_options::overwrite_existing);
    for (const std::string& e : c.Expected)
      EXPECT_NE(text.find(e), std::string::npos) << c.Name << ": " << e << "\n" << text.substr(0, 400);
    // The grade may be wrapped over lines on the page.
    EXPECT_NE(Collapsed(text).find(Collapsed("Reliability: " + form->ShownReliabilityText)), std::string::npos)
        << c.Name;
    EXPECT_FALSE(form->ShownReliabilityText.empty()) << c.Name;
    EXPECT_EQ(text.find("Intra-focal file:"), std::string::npos) << c.Name;
    EXPECT_EQ(text.find("INTRA: " + form->Pair.IntraPath), std::string::npos) << c.Name;
    // The export says the same.
    const std::string exported = form->ResultExportText();
    EXPECT_NE(exported.find("Shown result: "), std::string::npos) << c.Name;
    EXPECT_EQ(exported.find("INTRA file: "), std::string::npos) << c.Name;
  }
}

// A single pair's report carries its grade and its warnings.
TEST_F(ReportAction, APairReportCarriesItsGradeAndWarnings) {
  SolveSample();
  form->ResultWarning = "caustics in the INTRA disc";  // as the caustics check words it
  const std::string file = dir.File("pair.pdf");
  TChooser chooser(file);
  form->actReportExecute();
  const std::string text = PdfText(file);
  EXPECT_NE(text.find("Intra-focal file: newtonian200_intra.fits"), std::string::npos);
  EXPECT_NE(text.find("Reliability and warnings"), std::string::npos);
  EXPECT_NE(Collapsed(text).find(Collapsed("Reliability: " + form->ShownReliabilityText)), std::string::npos);
  EXPECT_NE(text.find("WARNING: "), std::string::npos);
  EXPECT_NE(text.find("caustics in the INTRA disc"), std::string::npos);
  EXPECT_NE(text.find("Shown result: Single pair, model SOR (TIE)"), std::string::npos);
}

TEST_F(ReportAction, InvalidInstrumentStopsBeforeTheDialog) {
  SolveSample();
  form->edApertureMm->setText("0");
  TChooser chooser(dir.File("r.pdf"));
  form->actReportExecute();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].Caption, "Instrument parameters");
  EXPECT_FALSE(boxes.boxes[0].Text.empty());
  EXPECT_TRUE(chooser.calls.empty());
  EXPECT_FALSE(fs::exists(dir.File("r.pdf")));
}

TEST_F(ReportAction, CancelWritesNothing) {
  SolveSample();
  TChooser chooser("");
  const std::string before = form->StatusText();
  form->actReportExecute();
  EXPECT_EQ(chooser.calls.size(), 1u);
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(form->StatusText(), before);
}

TEST_F(ReportAction, FailingWriteShowsTheSentenceAndKeepsTheOlderFile) {
  SolveSample();
  WriteWholeFile(dir.File("blocked"), "a file where a folder should be");
  {
    TChooser chooser(dir.File("blocked/report.pdf"));
    form->actReportExecute();
  }
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].Caption, "PDF report error");
  EXPECT_EQ(boxes.boxes[0].Text.rfind("The PDF file could not be written: ", 0), 0u) << boxes.boxes[0].Text;
  EXPECT_EQ(form->StatusText().find("PDF report saved"), std::string::npos);
  // A result whose map went missing: the report's sentence, the older report stays.
  boxes.boxes.clear();
  const std::string file = dir.File("older.pdf");
  WriteWholeFile(file, "older report");
  form->Result.RawMap.Clear();
  form->Result.FilteredMap.Clear();
  TChooser chooser(file);
  form->actReportExecute();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].Caption, "PDF report error");
  EXPECT_EQ(boxes.boxes[0].Text, "The pupil mask is empty.");
  EXPECT_EQ(ReadWholeFile(file), "older report");
}

TEST_F(ReportAction, SelectedMapKindNamesTheMap) {
  SolveSample();
  form->cbMapKind->setCurrentIndex(static_cast<int>(TMapKind::mkResidual));
  const std::string file = dir.File("residual.pdf");
  TChooser chooser(file);
  form->actReportExecute();
  ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text;
  const std::string page1 = PdfText(file, 1);
  EXPECT_NE(page1.find("Wavefront map - selected map"), std::string::npos) << page1;
  EXPECT_NE(page1.find("Display and optical plots: " + MapKindName(TMapKind::mkResidual) + " - RMS "),
            std::string::npos)
      << page1;
  // The Zernike map carries no description: the mode text of the filtered map.
  form->cbMapKind->setCurrentIndex(static_cast<int>(TMapKind::mkModal));
  form->actReportExecute();
  EXPECT_NE(PdfText(file, 1).find("Display and optical plots: FILTERED - only modes marked YES"), std::string::npos);
}

TEST_F(ReportAction, ResultWithoutALoadedPair) {
  // A result of a multi-image analysis reaches the window without an INTRA or
  // EXTRA image; the report names no files and says where the result came from.
  std::string err;
  ASSERT_TRUE(form->LoadSetFile(SourceDir() + "/examples/sample.roddierset", err)) << err;
  TWavefrontResult r;
  const int n = 64;
  r.Mask = BuildPupilMask(n, n, 31.5, 31.5, 28, 7);
  r.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) r.RawMap[y][x] = 0.02 * ((x - 31.5) * (x - 31.5) + (y - 31.5) * (y - 31.5));
  TDoubleImage modal;
  FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.ZernikeOrder = 6, .RemoveDefocus = false}, r.Coefficients,
                    modal, r.FilteredMap, r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  form->Pair.IntraImage.Clear();
  form->Pair.ExtraImage.Clear();
  form->Pair.IntraPath.clear();
  form->Pair.ExtraPath.clear();
  form->Result = r;
  form->HasResult = true;
  form->Shown.Analysis = TShownMultiFrame{};
  form->SetResultProvenance("multi-frame analysis, 3 pairs combined", "CPU");
  ASSERT_TRUE(form->ResultWithoutPair());
  TChooser chooser(dir.File("combined.pdf"));
  form->actReportExecute();
  ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].Text;
  EXPECT_EQ(chooser.calls.at(0).FileName, "Roddier-Roddier-report.pdf");
  std::string log;
  EXPECT_EQ(QpdfCheck(dir.File("combined.pdf"), log), 0) << log;
  const std::string text = PdfText(dir.File("combined.pdf"));
  EXPECT_NE(text.find("Result source: multi-frame analysis, 3 pairs combined"), std::string::npos) << text;
  EXPECT_NE(text.find("Skelvane Report"), std::string::npos);
}

// Every kind of result the main window takes from another window, as that
// window hands it over: the given map, and the line the report shows for it.
struct TResultKind {
  std::string Name;
  std::function<void(TMainForm&)> Take;
  std::string Shown;
};
std::vector<TResultKind> ResultKinds(const TWavefrontResult& solved) {
  TInstrumentParams instrument;
  instrument.ApertureMm = 200;
  instrument.FocalLengthMm = 1000;
  instrument.PixelSizeUm = 3.76;
  instrument.Binning = 1;
  instrument.WavelengthNm = 550;
  return {
      {"pair",
       [solved](TMainForm& f) {
         f.Result = solved;
         f.HasResult = true;
         f.Shown.Analysis = TShownPair{};
         f.SetResultProvenance("asymmetric test map", "CPU");
         f.RefreshResultViews();
       },
       "Intra-focal file: "},
      {"multi-frame",
       [solved, instrument](TMainForm& f) {
         std::vector<TRoddierFrame> frames(2);
         frames[0].FileName = "/d/p1_intra.fits";
         frames[1].FileName = "/d/p1_extra.fits";
         frames[1].Side = 1;
         std::vector<TRoddierPairResult> pairs(1);
         pairs[0].IntraIndex = 0;
         pairs[0].ExtraIndex = 1;
         pairs[0].Used = true;
         TMultiFrameStatistics st;
         st.Model = mfmSOR;
         st.PairsUsed = st.PairsTotal = 1;
         f.TakeMultiFrameResult(pairs, solved, st, instrument, 0.0, frames, "");
       },
       "Multi-frame combined map of 1 of 1 pairs"},
      {"full-frame",
       [solved](TMainForm& f) {
         TFullFrameBatchResult run;
         run.ResultsValid = true;
         run.IntraFileName = "/d/field_intra.fits";
         run.ExtraFileName = "/d/field_extra.fits";
         run.FieldResult = solved;
         run.Statistics.SolvedCount = 5;
         run.Statistics.SelectedCount = 6;
         f.TakeFullFrameResult(run);
       },
       "Full-frame field average of 5 of 6 selected stars"},
      {"multi-plane",
       [solved](TMainForm& f) {
         TMultiPlaneFormState mp;
         mp.Task.ApertureMm = 200;
         mp.Task.FocalLengthMm = 1000;
         mp.Task.Planes.resize(2);
         mp.Task.Planes[0].File = "/d/a/intra.fits";
         mp.Task.Planes[1].File = "/d/a/extra.fits";
         mp.Result = solved;
         f.TakeMultiPlaneResult(mp);
       },
       "Multi-plane joint fit of 2 planes"},
  };
}

// The report of the window's shown result, page 1 rendered by pdftoppm at
// 100 dpi: its map and interferogram correlate with the window's pictures
// and not with their mirror images.
void ExpectPrintedPicturesRightWayUp(TMainForm& form, const std::string& prefix,
                                     const std::vector<TKelvoMessageBox>& boxes) {
  ASSERT_TRUE(form.ImageWavefront->HasPicture());
  ASSERT_TRUE(form.ImageInterferogram->HasPicture());
  const QImage screenMap = form.ImageWavefront->Picture();
  const QImage screenFringes = form.ImageInterferogram->Picture();
  screenMap.save(QString::fromStdString(prefix + "_screen_map.png"));
  screenFringes.save(QString::fromStdString(prefix + "_screen_fringes.png"));
  const std::string file = prefix + ".pdf";
  TChooser chooser(file);
  form.actReportExecute();
  ASSERT_TRUE(boxes.empty()) << boxes[0].Text;
  const int dpi = 100;
  const std::vector<std::string> pages = RenderPdfPages(file, prefix, dpi);
  ASSERT_FALSE(pages.empty());
  const QImage page(QString::fromStdString(pages[0]));
  ASSERT_FALSE(page.isNull());
  // The pictures stand 230 x 230 points at x 42 (map) and 342 (fringes), y 207 from the bottom.
  const double s = dpi / 72.0;
  auto pictureArea = [&](double xPt) {
    return QRect(static_cast<int>(std::lround(xPt * s)), static_cast<int>(std::lround((842 - 437) * s)),
                 static_cast<int>(std::lround(230 * s)), static_cast<int>(std::lround(230 * s)));
  };
  // The window's square map area, as the map view lays it out.
  const std::optional<TWavefrontMapLayout> layout =
      WavefrontMapLayout(form.Result.FilteredMap, form.Result.Mask, 4 * form.ImageWavefront->ClientWidth(),
                         4 * form.ImageWavefront->ClientHeight(), 4, form.ImageWavefront->font());
  ASSERT_TRUE(layout.has_value());
  const QRect screenMapArea(layout->Left / 4, layout->Top / 4, layout->Side / 4, layout->Side / 4);
  const int side = std::min(screenFringes.width(), screenFringes.height());
  const QRect screenFringeArea((screenFringes.width() - side) / 2, (screenFringes.height() - side) / 2, side, side);

  const int n = 24;
  struct TPicture {
    const char* Name;
    const QImage& Screen;
    QRect ScreenArea;
    double PageX;
    double MinCorrelation;
  } pictures[] = {{"map", screenMap, screenMapArea, 42, 0.75},
                  {"interferogram", screenFringes, screenFringeArea, 342, 0.9}};
  for (const TPicture& p : pictures) {
    // Pupil to pupil: the window draws the pupil larger in its square than the page.
    const std::vector<double> screen = Cells(p.Screen, PupilBox(p.Screen, p.ScreenArea), n, false);
    const QRect printed = PupilBox(page, pictureArea(p.PageX));
    const double same = Correlation(screen, Cells(page, printed, n, false));
    const double mirror = Correlation(screen, Cells(page, printed, n, true));
    std::printf("%s %s: correlation with the window's picture %.3f, with its mirror image %.3f\n", prefix.c_str(),
                p.Name, same, mirror);
    EXPECT_GT(same, p.MinCorrelation) << p.Name << " (mirror " << mirror << ")";
    EXPECT_GT(same, mirror + 0.25) << p.Name << ": the printed picture is upside down against the window's";
  }
}

// The printed report shows the map and the interferogram the way the window
// shows them: its page, rendered by pdftoppm, correlates with the window's
// picture of the same result and not with that picture's mirror image (a
// report drawn upside down gives sine astigmatism the other sign).
TEST_F(ReportAction, ThePrintedMapIsTheWindowsMapTheRightWayUp) {
  if (!fs::exists("/usr/bin/pdftoppm")) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  for (const TResultKind& kind : ResultKinds(AsymmetricResult())) {
    SCOPED_TRACE(kind.Name);
    auto shown = std::make_unique<TMainForm>();
    std::string err;
    ASSERT_TRUE(shown->LoadSetFile(SourceDir() + "/examples/sample.roddierset", err)) << err;
    shown->resize(1200, 860);
    shown->show();
    // The results page laid out before the pictures are drawn for its views.
    shown->PageControl->setCurrentWidget(shown->TabResults);
    QApplication::processEvents();
    kind.Take(*shown);
    shown->ShowInterferogram();
    ExpectPrintedPicturesRightWayUp(*shown, BinaryDir() + "/report_orientation_" + kind.Name, boxes.boxes);
  }
}

// A result taken from the multi-frame, full-frame or multi-plane window into a
// window that has made no pair result yet: the report action is enabled (the
// File menu entry and the toolbar button), and a click on the button writes
// the report of that result.
TEST_F(ReportAction, EveryKindOfResultCanBeReportedFromTheToolbar) {
  std::vector<TResultKind> cases = ResultKinds(AsymmetricResult());
  cases.erase(cases.begin());  // a pair result comes through the window's own calculation
  for (const TResultKind& c : cases) {
    auto fresh = std::make_unique<TMainForm>();
    std::string err;
    ASSERT_TRUE(fresh->LoadSetFile(SourceDir() + "/examples/sample.roddierset", err)) << err;
    EXPECT_FALSE(fresh->actReport->isEnabled()) << c.Name;
    c.Take(*fresh);
    ASSERT_TRUE(fresh->HasResult) << c.Name;
    EXPECT_TRUE(fresh->actReport->isEnabled()) << c.Name << ": File > Report PDF is greyed";
    EXPECT_TRUE(fresh->ToolButtonReport->isEnabled()) << c.Name;
    const std::string file = dir.File(c.Name + "-toolbar.pdf");
    TChooser chooser(file);
    fresh->ToolButtonReport->click();
    ASSERT_EQ(chooser.calls.size(), 1u) << c.Name << ": the toolbar button did nothing";
    ASSERT_TRUE(boxes.boxes.empty()) << c.Name << ": " << boxes.boxes[0].Text;
    ASSERT_TRUE(fs::exists(file)) << c.Name;
    EXPECT_NE(PdfText(file, 1).find(c.Shown), std::string::npos) << c.Name << "\n" << PdfText(file, 1);
  }
}

}  // namespace
