// The multi-plane window driven offscreen on planes of the independent
// generator: images added and positioned in the grid, the calculation with its
// live status and progress bar, the result columns and the protocol, the
// protocol saved as text and PDF (judged by qpdf and poppler), Stop, task
// files, the unattended batch run, and the main window's menu and take-over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "analyses/DiffractionTask.h"
#include "analyses/MultiFrameSorStart.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/MultiPlaneFormUnit.h"
#include "app/SetJobWork.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/FitsSimple.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "synth/SynthPlanes.h"
#include "synth/SynthStar.h"
#include "tests/app/QtTestApp.h"
#include "tests/app/SameCoefficients.h"
#include "tests/support/PdfTools.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace {

// 200 mm f/5, 25 % obstruction, 3.76 um pixels, planes within 0.5 mm of
// focus: the discs are 27 pixels across at most, which keeps the FFT grid
// (256) and a whole fit small.
TSynthOptics Optics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 1;
  return o;
}

TSynthWavefront Aberrations() {
  TSynthWavefront wf;
  wf.Terms = {{2, 2, -25.0}, {3, 1, 15.0}, {4, 0, 30.0}, {3, -1, -12.0}};
  return wf;
}

const std::vector<double> kPositions = {-0.5, -0.25, 0.25, 0.5};

// Four generator planes as FITS files, written once for the whole program.
// Smaller windows than the shared plane generator gives (the discs are at
// most 27 pixels across here), with one flux scale for all planes.
struct TPlaneFiles {
  TTempDir Dir;
  TSynthPlaneSet Set;
  std::vector<std::string> Files;
};

const TPlaneFiles& Planes() {
  static std::unique_ptr<TPlaneFiles> p = [] {
    auto f = std::make_unique<TPlaneFiles>();
    f->Set.Optics = Optics();
    f->Set.Wavefront = Aberrations();
    f->Set.PositionsMm = kPositions;
    double peak = 0;
    for (double z : kPositions) {
      TSynthOptics optics = Optics();
      optics.DefocusMm = std::fabs(z);
      TSynthOptions so;
      so.Width = so.Height = std::fabs(z) > 0.3 ? 36 : 24;
      so.TruthFitOrder = -1;
      so.ExtraAsRecorded = true;
      f->Set.Images.push_back(
          GenerateSynthImage(optics, Aberrations(), so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra));
      for (double v : f->Set.Images.back().Flat()) peak = std::max(peak, v);
    }
    for (size_t i = 0; i < kPositions.size(); ++i) {
      for (double& v : f->Set.Images[i].Flat()) v = v * 5000.0 / peak + 100.0;
      f->Files.push_back(f->Dir.File("plane_" + std::to_string(i + 1) + ".fits"));
      WriteSynthFits(f->Files.back(), f->Set.Images[i], ESynthFitsFormat::Float32, {});
    }
    return f;
  }();
  return *p;
}

bool LoadFits(const std::string& file, TDoubleImage& image, std::string& error) {
  TFitsHeader header;
  if (LoadFitsMono(file, image, header)) return true;
  error = "not a FITS image";
  return false;
}

TInstrumentParams Instrument() {
  const TSynthOptics o = Optics();
  TInstrumentParams in;
  in.ApertureMm = o.ApertureMm;
  in.FocalLengthMm = o.FocalLengthMm;
  in.PixelSizeUm = o.PixelSizeUm;
  in.Binning = o.Binning;
  in.WavelengthNm = o.WavelengthNm;
  return in;
}

// Options the window has no control for, as a task file may carry them:
// the smallest grid for these planes and few iterations keep a run short.
void QuickOptions(TDiffractionOptions& o, int maxIterations) {
  o.GridSize = 0;
  o.MaxIterations = maxIterations;
  o.OutputRadiusPx = 30;
}

// A task file of the given planes (all four by default) with their positions.
std::string WriteTask(const TTempDir& dir, int maxIterations, const std::string& name = "task.mpd",
                      const std::vector<size_t>& use = {0, 1, 2, 3}) {
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  const TInstrumentParams in = Instrument();
  t.ApertureMm = in.ApertureMm;
  t.FocalLengthMm = in.FocalLengthMm;
  t.PixelSizeUm = in.PixelSizeUm;
  t.Binning = in.Binning;
  t.Obstruction = 0.25;
  t.Options.Order = 4;
  t.Options.Variance = TDiffractionVarianceModel::dvmUniform;
  t.VarianceAuto = false;
  QuickOptions(t.Options, maxIterations);
  for (size_t i : use) {
    AddTaskPlane(t.Planes, Planes().Files[i]);
    t.Planes.back().PositionKnown = true;
    t.Planes.back().PositionMm = kPositions[i];
    t.Planes.back().PositionSource = TPlanePositionSource::ppsExplicit;
  }
  const std::string file = dir.File(name);
  SaveDiffractionTask(t, file);
  return file;
}

// Whether Text has the Shape: '9' stands for a run of digits, '*' for any
// (possibly empty) rest of the text, every other character for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  size_t t = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == '*') return true;
    if (shape[k] == '9') {
      const size_t start = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == start) return false;
    } else if (t >= text.size() || text[t++] != shape[k]) {
      return false;
    }
  }
  return t == text.size();
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Every box is counted and answered OK; the file dialogs answer from a table.
class MultiPlaneWindow : public TDecimalPointTest {
 protected:
  void SetUp() override {
    TDecimalPointTest::SetUp();
    TestApplication();
    SetMessageBoxHookForTesting([this](const TKelvoMessageBox& b) {
      Boxes.push_back(b);
      return mrOK;
    });
    TMultiPlaneForm::SetFileChooserForTesting(
        [this](const std::string& title, const std::string&, bool) { return Answers[title]; });
  }
  void TearDown() override {
    SetMessageBoxHookForTesting(nullptr);
    TMultiPlaneForm::SetFileChooserForTesting(nullptr);
    TDecimalPointTest::TearDown();
  }
  void Setup(TMultiPlaneForm& form, int order) {
    form.SetupFromMainWindow(Instrument(), 0.25, order, false, true, true, false, false, false, LoadFits,
                             "Synthetic planes");
  }
  std::vector<TKelvoMessageBox> Boxes;
  std::map<std::string, std::vector<std::string>> Answers;
  TTempDir Dir;
};

void ExpectCoefficientsNearTruth(const TWavefrontResult& r, double tolerance) {
  const auto truth = SynthPlaneTruth(Planes().Set, r.Mask, 4);
  int compared = 0;
  for (const TZernikeCoefficient& z : r.Coefficients) {
    if (z.N < 2 || z.N > 4) continue;
    const auto it = truth.find({z.N, z.M});
    ASSERT_NE(it, truth.end()) << z.N << "," << z.M;
    std::printf("Z(%d,%+d) truth %8.3f  window %8.3f  diff %+7.3f nm\n", z.N, z.M, it->second, z.ValueNm,
                z.ValueNm - it->second);
    EXPECT_NEAR(z.ValueNm, it->second, tolerance) << "Z(" << z.N << "," << z.M << ") truth " << it->second;
    ++compared;
  }
  EXPECT_EQ(compared, 12);
}

TEST_F(MultiPlaneWindow, AddPositionCalculateShowAndSaveTheProtocol) {
  TMultiPlaneForm form;
  Setup(form, 4);
  form.resize(1180, 720);
  form.show();
  EXPECT_EQ(form.windowTitle().toStdString(), "Multi-plane diffraction reconstruction (any planes incl. focus)");
  EXPECT_FALSE(form.btnStop->isEnabled());
  EXPECT_FALSE(form.btnSaveProtocol->isEnabled());

  Answers["Add images"] = Planes().Files;
  form.btnAddImages->click();
  ASSERT_EQ(form.GridPlanes->rowCount(), 5);
  EXPECT_EQ(form.GridPlanes->Cell(8, 1), "36 x 36 px");
  EXPECT_EQ(form.GridPlanes->Cell(4, 1), "enter z");
  for (int r = 1; r <= 4; ++r) form.GridPlanes->item(r, 2)->setText(QString::number(kPositions[r - 1]));
  EXPECT_EQ(form.GridPlanes->Cell(3, 1), "intra");
  EXPECT_EQ(form.GridPlanes->Cell(3, 4), "extra");
  EXPECT_EQ(form.GridPlanes->Cell(4, 4), "explicit");
  QuickOptions(form.State.Task.Options, 25);
  form.cbVariance->setCurrentIndex(3);  // uniform

  form.btnCalculate->click();
  EXPECT_TRUE(form.Running());
  EXPECT_TRUE(HasShape(form.StatusText(), "Calculating (9 s): *")) << form.StatusText();
  EXPECT_TRUE(form.ProgressBar->isVisible());
  EXPECT_TRUE(form.btnStop->isEnabled());
  EXPECT_FALSE(form.btnCalculate->isEnabled());
  EXPECT_FALSE(form.GridPlanes->isEnabled());
  // Closing is refused while the fit runs.
  EXPECT_FALSE(form.btnClose->isEnabled());
  form.close();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.StatusText(), "The calculation is running - press Stop first.");
  std::string liveProgress;
  int barMax = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (form.Running() && form.State.ProgressText != "preparing ...") liveProgress = form.StatusText();
        barMax = std::max(barMax, form.ProgressBar->value());
        return !form.Running();
      },
      120000));
  EXPECT_TRUE(HasShape(liveProgress, "Calculating (9 s): *") && liveProgress.find("preparing ...") == std::string::npos)
      << liveProgress;
  EXPECT_GT(barMax, 0);
  ASSERT_TRUE(form.HasResult()) << form.StatusText();
  EXPECT_TRUE(Boxes.empty());
  EXPECT_EQ(form.StatusText().rfind("Done: quality map RMS ", 0), 0u) << form.StatusText();
  EXPECT_EQ(form.ProgressBar->value(), 100);
  ExpectCoefficientsNearTruth(form.State.Result, 0.5);
  // The result columns of every used plane, the protocol in the memo.
  for (int r = 1; r <= 4; ++r) {
    EXPECT_TRUE(HasShape(form.GridPlanes->Cell(9, r), "9.9") &&
                form.GridPlanes->Cell(9, r).size() - form.GridPlanes->Cell(9, r).find('.') == 4)
        << form.GridPlanes->Cell(9, r);
    EXPECT_TRUE(
        HasShape(form.GridPlanes->Cell(12, r), "9.9 / 9.9") || HasShape(form.GridPlanes->Cell(12, r), "-9.9 / 9.9") ||
        HasShape(form.GridPlanes->Cell(12, r), "9.9 / -9.9") || HasShape(form.GridPlanes->Cell(12, r), "-9.9 / -9.9"))
        << form.GridPlanes->Cell(12, r);
    EXPECT_EQ(form.GridPlanes->Cell(13, r), "");  // no position sigma
  }
  const std::string memo = form.MemoProtocol->toPlainText().toStdString();
  ASSERT_FALSE(memo.empty());
  EXPECT_NE(memo.find("Synthetic planes"), std::string::npos);
  // The residual symmetry of the +-0.5 mm discs (13.5 px radius), the only
  // ones of 10 px or more.
  EXPECT_NE(memo.find("\nResidual symmetry (E10): even (common to both sides: pupil, scale, blur, spectrum, "
                      "detector) "),
            std::string::npos);
  EXPECT_TRUE(form.btnSaveProtocol->isEnabled());
  EXPECT_TRUE(form.btnUseResult->isEnabled());

  // The window with its result, for a person to look at.
  QApplication::processEvents();
  const std::string shot = BinaryDir() + "/multiplane_window.png";
  ASSERT_TRUE(form.grab().save(QString::fromStdString(shot)));

  // Save protocol: the text and a PDF beside it.
  const std::string txt = Dir.File("protocol.txt");
  Answers["Save protocol"] = {txt};
  form.btnSaveProtocol->click();
  const std::string pdf = Dir.File("protocol.pdf");
  EXPECT_EQ(form.StatusText(), "Protocol saved: " + pdf);
  const std::vector<std::string> lines = Lines(ReadWholeFile(txt));
  EXPECT_EQ(lines, Lines(memo));
  EXPECT_NE(ReadWholeFile(txt).find("\r\n"), std::string::npos);
  std::string report;
  EXPECT_EQ(QpdfCheck(pdf, report), 0) << report;
  const std::string text = PdfText(pdf);
  EXPECT_NE(text.find("Skelvane multi-plane protocol"), std::string::npos);
  EXPECT_NE(text.find("Synthetic planes"), std::string::npos);
  EXPECT_NE(text.find("Residual symmetry (E10): even (common to both sides"), std::string::npos);
  const auto pages = RenderPdfPages(pdf, BinaryDir() + "/multiplane_protocol", 60);
  EXPECT_FALSE(pages.empty());

  // The window can close with its result now.
  form.btnUseResult->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
}

TEST_F(MultiPlaneWindow, StopEndsTheRunWithItsTimeAndNoBox) {
  TMultiPlaneForm form;
  Setup(form, 4);
  form.LoadTaskFile(WriteTask(Dir, 500));
  EXPECT_EQ(form.StatusText(), "Task loaded: " + Dir.File("task.mpd") + " (instrument of the task is used).");
  EXPECT_EQ(form.GridPlanes->Cell(2, 1), "-0.5");
  form.StartCalculation();
  ASSERT_TRUE(form.Running());
  ASSERT_TRUE(WaitFor([&] { return form.State.ProgressText != "preparing ..." || !form.Running(); }, 60000));
  ASSERT_TRUE(form.Running()) << form.StatusText();
  form.btnStop->click();
  EXPECT_FALSE(form.btnStop->isEnabled());
  EXPECT_EQ(form.StatusText().rfind("Stopping (", 0), 0u) << form.StatusText();
  ASSERT_TRUE(WaitFor([&] { return !form.Running(); }, 30000));
  EXPECT_FALSE(form.HasResult());
  EXPECT_TRUE(HasShape(form.StatusText(), "Calculation stopped after 9.9 s.")) << form.StatusText();
  EXPECT_TRUE(Boxes.empty());
  EXPECT_FALSE(CalculationStopRequested());  // the stop was the run's, not the window's thread's
  EXPECT_TRUE(form.btnCalculate->isEnabled());
}

TEST_F(MultiPlaneWindow, AFailedRunShowsOneBoxOutsideABatch) {
  TMultiPlaneForm form;
  Setup(form, 4);
  const std::string task = WriteTask(Dir, 5);
  std::filesystem::copy_file(task, Dir.File("copy.mpd"));
  form.LoadTaskFile(task);
  // A used plane whose image is gone: the worker has no loader of its own.
  form.State.Images[1] = TDoubleImage();
  form.State.ImageLoader = nullptr;
  form.StartCalculation();
  ASSERT_TRUE(WaitFor([&] { return !form.Running(); }, 30000));
  EXPECT_EQ(form.StatusText(), "Calculation failed.");
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Caption, "Multi-plane diffraction");
  EXPECT_EQ(Boxes[0].Text, "No image loader for " + Planes().Files[1]);
}

TEST_F(MultiPlaneWindow, SaveAndLoadTaskThroughTheButtons) {
  TMultiPlaneForm form;
  Setup(form, 6);
  Answers["Add images"] = {Planes().Files[0], Planes().Files[3]};
  form.btnAddImages->click();
  form.GridPlanes->item(1, 2)->setText("-3");
  form.GridPlanes->item(2, 2)->setText("3");
  form.GridPlanes->item(2, 6)->setText("2");
  form.edGain->setText("1,5");
  form.OptionChecks[mpcLeaveOneOut]->setChecked(true);
  Answers["Save multi-plane task"] = {Dir.File("saved")};
  form.btnSaveTask->click();
  EXPECT_EQ(form.StatusText(), "Task saved: " + Dir.File("saved.mpd"));
  TDiffractionTaskData t;
  LoadDiffractionTask(t, Dir.File("saved.mpd"));
  ASSERT_EQ(t.Planes.size(), 2u);
  EXPECT_EQ(t.Planes[1].PositionMm, 3.0);
  EXPECT_EQ(t.Planes[1].Weight, 2.0);
  EXPECT_EQ(t.GainElectronsPerADU, 1.5);
  EXPECT_TRUE(t.Options.LeaveOneOut);
  EXPECT_EQ(t.Options.Order, 6);

  TMultiPlaneForm other;
  Setup(other, 8);
  Answers["Load multi-plane task"] = {Dir.File("nothing.mpd")};
  other.btnLoadTask->click();
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Caption, "Load task");
  EXPECT_EQ(Boxes[0].Text, "Task file not found: " + Dir.File("nothing.mpd"));
  EXPECT_EQ(other.GridPlanes->rowCount(), 1);
  Answers["Load multi-plane task"] = {Dir.File("saved.mpd")};
  other.btnLoadTask->click();
  EXPECT_EQ(other.GridPlanes->rowCount(), 3);
  EXPECT_EQ(other.edGain->text().toStdString(), "1.5");
  EXPECT_EQ(other.edOrder->text().toStdString(), "6");
  EXPECT_TRUE(other.OptionChecks[mpcLeaveOneOut]->isChecked());
  EXPECT_EQ(other.GridPlanes->Cell(6, 2), "2");
  // Remove with the header row current does nothing; the first row goes.
  other.GridPlanes->setCurrentCell(0, 1);
  other.btnRemove->click();
  EXPECT_EQ(other.GridPlanes->rowCount(), 3);
  other.GridPlanes->setCurrentCell(1, 1);
  other.btnRemove->click();
  EXPECT_EQ(other.GridPlanes->rowCount(), 2);
  EXPECT_EQ(other.GridPlanes->Cell(2, 1), "3.0");
}

TEST_F(MultiPlaneWindow, BatchWritesTheProtocolBesideTheTaskAndCloses) {
  const std::string task = WriteTask(Dir, 10, "task.mpd", {0, 3});
  {
    TMultiPlaneForm form;
    Setup(form, 8);
    form.StartBatch(task);
    EXPECT_EQ(form.exec(), QDialog::Accepted);
    EXPECT_TRUE(form.HasResult());
    const std::string protocol = ReadWholeFile(Dir.File("task.protocol.txt"));
    EXPECT_EQ(protocol, form.State.ProtocolText);
    EXPECT_NE(protocol.find("Synthetic planes"), std::string::npos);
    ExpectCoefficientsNearTruth(form.State.Result, 0.5);
  }
  {
    TMultiPlaneForm form;
    Setup(form, 8);
    form.StartBatch(Dir.File("gone.mpd"));
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_EQ(ReadWholeFile(Dir.File("gone.protocol.txt")), "ERROR: Task file not found: " + Dir.File("gone.mpd"));
  }
  EXPECT_TRUE(Boxes.empty());
}

TEST_F(MultiPlaneWindow, BatchStopFileStopsTheFit) {
  const std::string task = WriteTask(Dir, 500);
  TMultiPlaneForm form;
  Setup(form, 8);
  form.State.StopFilePath = Dir.File("stop");
  form.StartBatch(task);
  QTimer::singleShot(1500, [&] { WriteWholeFile(Dir.File("stop"), ""); });
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(form.exec(), QDialog::Rejected);
  EXPECT_LT(t.elapsed(), 20000);
  EXPECT_EQ(ReadWholeFile(Dir.File("task.protocol.txt")), "ERROR: Calculation stopped by the user.");
}

// The main window: the menu, the refusal without an instrument, a result taken over.
// The instrument of the fixture's planes typed into the main window.
void EnterPlaneInstrument(TMainForm& main) {
  main.edApertureMm->setText("200");
  main.edFocalLengthMm->setText("1000");
  main.edPixelSizeUm->setText("3.76");
  main.edBinning->setText("1");
  main.edWavelengthNm->setText("550");
  main.edCentralObstructionPct->setText("25");
}

TEST_F(MultiPlaneWindow, MainWindowMenuAndResultTakeOver) {
  TMainForm main;
  ASSERT_TRUE(main.MenuCommandExists("Processing", kMultiPlaneMenuCaption));
  int opened = 0;
  main.TestMultiPlaneHook = [&](TMultiPlaneForm&) {
    ++opened;
    return static_cast<int>(QDialog::Rejected);
  };
  main.edApertureMm->setText("abc");
  main.mnMultiPlaneClick();
  EXPECT_EQ(opened, 0);
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0].Caption, "Instrument parameters");
  EXPECT_EQ(main.PageControl->currentWidget(), main.TabInstrument);

  const TInstrumentParams in = Instrument();
  EnterPlaneInstrument(main);
  const std::string task = WriteTask(Dir, 10, "task.mpd", {0, 3});
  std::string protocol, headline;
  main.TestMultiPlaneHook = [&](TMultiPlaneForm& form) {
    ++opened;
    // The main window's instrument reached the window.
    EXPECT_EQ(form.State.Task.Binning, 1.0);
    EXPECT_DOUBLE_EQ(form.State.Task.Obstruction, 0.25);
    form.LoadTaskFile(task);
    form.edGain->setText("1");  // the camera's gain, typed
    form.StartCalculation();
    EXPECT_TRUE(WaitFor([&] { return !form.Running(); }, 120000));
    EXPECT_TRUE(form.HasResult()) << form.StatusText();
    protocol = form.State.ProtocolText;
    headline = form.StatusText();
    return static_cast<int>(QDialog::Accepted);
  };
  main.mnMultiPlaneClick();
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(main.HasResult);
  EXPECT_EQ(main.Shown.Kind(), TShownAnalysis::saMultiPlane);
  EXPECT_EQ(main.Shown.As<TShownMultiPlane>()->Task.Planes.size(), 2u);
  EXPECT_EQ(main.Shown.As<TShownMultiPlane>()->Diagnostics.PlaneCount, 2);
  EXPECT_EQ(main.PairGeometry.DefocusMm, 0.5);
  // The disc is the one in the data at the farthest plane (0.5 mm at f/5:
  // 100 um = 26.6 px of 3.76 um across), not the output map's radius of 30.
  EXPECT_NEAR(main.PairGeometry.DiscDiameterPx, 500.0 / 5 / 3.76, 2.0);
  EXPECT_NE(GeometrySummary(main.PairGeometry).find(Fmt("disc %.2f px", main.PairGeometry.DiscDiameterPx)),
            std::string::npos);
  // The typed gain is used, not estimated.
  EXPECT_EQ(headline.find("gain estimated"), std::string::npos) << headline;
  // The window's protocol, per-plane fit values included, goes with the result.
  ASSERT_FALSE(protocol.empty());
  const std::string exported = main.ResultExportText();
  EXPECT_NE(exported.find(protocol.substr(0, protocol.find("\r\n"))), std::string::npos);
  EXPECT_NE(exported.find("Per plane:"), std::string::npos);
  // Its map terms too, which a protocol rebuilt from task and diagnostics lacks.
  std::string whole = protocol;
  while (!whole.empty() && std::isspace(static_cast<unsigned char>(whole.back()))) whole.pop_back();
  EXPECT_NE(exported.find(whole), std::string::npos);
  EXPECT_DOUBLE_EQ(main.PairGeometry.EffectivePixelUm, 3.76);
  EXPECT_EQ(main.StatusText(), "Multi-plane diffraction: quality map RMS " +
                                   FormatFloat("0.00", main.Result.FilteredRmsNm) + " nm, 2 images");
  EXPECT_EQ(main.PageControl->currentWidget(), main.TabResults);
  ExpectCoefficientsNearTruth(main.Result, 0.5);
  // The info line's figures come from the multi-plane geometry: the pupil
  // area on the output map, W020 of the largest plane distance, a map scale.
  EXPECT_NEAR(main.PairGeometry.MaskPixelCount, M_PI * 30 * 30 * (1 - 0.25 * 0.25), 1e-6);
  EXPECT_NEAR(GeometryW020(main.PairGeometry), 0.5e6 / 550 / (8 * 5.0 * 5.0), 1e-6);
  EXPECT_NE(main.PairGeometry.MapScaleNm, 0.0);
  EXPECT_EQ(GeometrySummary(main.PairGeometry).find("mask 0 px"), std::string::npos);
  // Opened again, the window lists the planes of the run whose result was taken.
  // Its result stays shown: the protocol, the fit columns, the headline and
  // the gain as typed.
  std::vector<std::string> files;
  main.TestMultiPlaneHook = [&](TMultiPlaneForm& form) {
    for (const auto& p : form.State.Task.Planes) files.push_back(p.File);
    EXPECT_EQ(form.GridPlanes->rowCount(), 3);
    EXPECT_TRUE(form.HasResult());
    EXPECT_EQ(form.MemoProtocol->toPlainText().toStdString().substr(0, 40), protocol.substr(0, 40));
    EXPECT_FALSE(form.State.Grid[1][9].empty());  // chi^2 of the first plane
    EXPECT_EQ(form.StatusText(), headline);
    EXPECT_EQ(form.edGain->text().toStdString(), "1");
    EXPECT_TRUE(form.btnUseResult->isEnabled());
    return static_cast<int>(QDialog::Rejected);
  };
  main.mnMultiPlaneClick();
  EXPECT_EQ(files.size(), 2u);
  (void)in;
}

TEST_F(MultiPlaneWindow, OpeningAMultiPlaneSetOpensItsTaskInTheWindow) {
  TMainForm main;
  const std::string set = Dir.File("planes.roddierset");
  std::string text = "[Set]\nMethod=multiplane\n[Instrument]\nApertureMm=200\nFocalLengthMm=1000\nPixelSizeUm=3.76\n"
                     "Binning=1\nWavelengthNm=550\nObstructionPct=25\n[Images]\nCount=4\n";
  for (size_t i = 0; i < kPositions.size(); ++i)
    text += "[Image" + std::to_string(i + 1) + "]\nFile=" + Planes().Files[i] +
            "\nPositionMm=" + FormatFloatC("0.0#", kPositions[i]) + "\n";
  WriteWholeFile(set, text);
  std::string error;
  ASSERT_TRUE(main.LoadSetFile(set, error)) << error;
  EXPECT_EQ(main.StatusText(), "Multi-plane set opened: " + set + ". Processing -> " +
                                   std::string(kMultiPlaneMenuCaption) + " shows its task.");
  std::vector<std::string> positions;
  main.TestMultiPlaneHook = [&](TMultiPlaneForm& form) {
    for (int r = 1; r < form.GridPlanes->rowCount(); ++r) positions.push_back(form.GridPlanes->Cell(2, r));
    return static_cast<int>(QDialog::Rejected);
  };
  main.OpenSetInMultiPlaneWindow();
  ASSERT_TRUE(WaitFor([&] { return !positions.empty(); }, 5000));
  EXPECT_EQ(positions, (std::vector<std::string>{"-0.5", "-0.25", "0.25", "0.5"}));
  EXPECT_FALSE(main.HasResult);
}

// A task changed in the window is what a saved set carries: reopened in a new
// main window and run as a job, it gives the window's coefficients.
TEST_F(MultiPlaneWindow, AResultSavedAsASetReopensAndRunsToTheSameCoefficients) {
  TMainForm main;
  EnterPlaneInstrument(main);
  const std::string task = WriteTask(Dir, 10, "saved_task.mpd", {0, 1, 3});
  main.TestMultiPlaneHook = [&](TMultiPlaneForm& form) {
    form.LoadTaskFile(task);
    form.GridPlanes->item(2, 0)->setCheckState(Qt::Unchecked);  // the second plane unticked after opening
    form.StartCalculation();
    EXPECT_TRUE(WaitFor([&] { return !form.Running(); }, 120000));
    EXPECT_TRUE(form.HasResult()) << form.StatusText();
    return static_cast<int>(QDialog::Accepted);
  };
  main.mnMultiPlaneClick();
  ASSERT_TRUE(main.HasResult);
  ASSERT_EQ(main.Shown.Kind(), TShownAnalysis::saMultiPlane);
  EXPECT_EQ(main.CurrentSetMethod(), TRoddierSetMethod::smMultiPlane);
  const TWavefrontResult shown = main.Result;
  const std::string saved = Dir.File("saved_planes.roddierset");
  std::string error;
  ASSERT_TRUE(main.SaveSetFile(saved, error)) << error;
  EXPECT_NE(ReadWholeFile(saved).find("Method=multiplane"), std::string::npos);

  TMainForm again;
  ASSERT_TRUE(again.LoadSetFile(saved, error)) << error;
  ASSERT_EQ(again.OpenedSetMethod, TRoddierSetMethod::smMultiPlane);
  TDiffractionTaskData reopened;
  LoadDiffractionTask(reopened, again.SetTaskPath);
  int used = 0;
  for (const TDiffractionTaskPlane& p : reopened.Planes) used += p.Use ? 1 : 0;
  EXPECT_EQ(used, 2);
  TSetJob job(TRunSwitches{}, "test version");
  ASSERT_TRUE(job.OpenSet(saved, error)) << error;
  ASSERT_TRUE(job.Analyse(error)) << error << job.Message();
  ASSERT_TRUE(job.HasResult) << job.Message();
  ASSERT_EQ(job.Result.Coefficients.size(), shown.Coefficients.size());
  ExpectSameCoefficientsAsTheWindow(shown, job.Result);
}

}  // namespace

// The program's multi-plane test timer: the task runs unattended in the
// window, its protocol lands beside the task, and the program ends; with a
// test stop after one second the protocol holds the stop.
TEST_F(MultiPlaneWindow, ProgramTestTimerRunsTheTaskAndEnds) {
  const std::string program = std::string(SKELVANE_TEST_BINARY_DIR) + "/bin/skelvane";
  const std::string quick = WriteTask(Dir, 10, "quick.mpd", {0, 3});
  const std::string slow = WriteTask(Dir, 500, "slow.mpd");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", Dir.File("config")}, {"RODDIER_TEST_MULTIPLANE", quick}};
  const TProcessRun run = RunTestProcess(program, {}, env, 120);
  ASSERT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0);
  const std::string protocol = ReadWholeFile(Dir.File("quick.protocol.txt"));
  EXPECT_EQ(protocol.rfind("Joint multi-plane diffraction reconstruction", 0), 0u) << protocol.substr(0, 200);

  auto stopEnv = env;
  stopEnv[2].second = slow;
  stopEnv.push_back({"RODDIER_TEST_MULTIPLANE_STOP", "1"});
  const TProcessRun stopped = RunTestProcess(program, {}, stopEnv, 120);
  ASSERT_FALSE(stopped.TimedOut);
  EXPECT_EQ(stopped.ExitCode, 0);
  EXPECT_LT(stopped.Seconds, 30);
  EXPECT_EQ(ReadWholeFile(Dir.File("slow.protocol.txt")), "ERROR: Calculation stopped by the user.");
}
