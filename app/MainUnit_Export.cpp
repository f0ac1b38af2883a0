// Provenance of the shown result and the result export: the stamp every
// producer of a result sets, the provenance lines built from it, the base name
// of output files, and the export text with its pictures (also the protocol of
// a job).
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QCheckBox>
#include <QSlider>

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "imaging/DialogFolders.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "analyses/MultiFrameUnit.h"
#include "app/MainUnit.h"
#include "compute/WfsolveCudaBackend.h"
#include "analyses/DiffractionProtocol.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "presentation/AdvancedResultsUnit.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "presentation/ProtocolPdf.h"
#include "presentation/ReportUnit.h"
#include "presentation/ResultsUnit.h"
#include "presentation/StarDisplay.h"
#include "presentation/WavefrontMapKinds.h"
#include "presentation/WavefrontProfileView.h"
#include "roddier/WavefrontProfileUnit.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierSor.h"

namespace {

const char* const kLineBreak = "\r\n";

std::string TrimRight(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && static_cast<unsigned char>(s[end - 1]) <= ' ') --end;
  return s.substr(0, end);
}

std::string TrueFalse(bool b) { return b ? "True" : "False"; }
// For texts a person reads (the export keeps True / False for its readers).
std::string YesNo(bool b) { return b ? "yes" : "no"; }

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + kLineBreak;
  return text;
}

// The setting alone would claim reuse for runs that never had a GPU context (a
// CPU fit, an SOR result); the counters say what this run actually did.
std::string ContextReuseText() {
  int created = 0, reused = 0;
  GetCudaContextStats(created, reused);
  const std::string setting = CudaContextReuseEnabled() ? "enabled" : "disabled";
  if (created + reused == 0) return setting + " (no GPU DM context used in this run)";
  return setting + Fmt(" (GPU DM contexts in this run: %d created, %d reused)", created, reused);
}

// The size of the saved pictures, fixed so that a job's files do not depend on
// the window's layout.
constexpr int kMapPictureWidth = 560, kMapPictureHeight = 420;
constexpr int kSquarePictureSide = 420;
constexpr int kChartWidth = 560, kChartHeight = 420;

// A picture drawn and encoded as PNG off the GUI thread; Present is False for a
// picture that was left out (null or empty).
struct TEncodedPicture {
  bool Present = false;
  bool Encoded = false;
  QByteArray Png;
};

TEncodedPicture EncodePicture(const std::optional<QImage>& picture) {
  TEncodedPicture out;
  if (!picture || picture->isNull() || picture->width() < 1 || picture->height() < 1) return out;
  out.Present = true;
  QBuffer buffer(&out.Png);
  out.Encoded = buffer.open(QIODevice::WriteOnly) && picture->save(&buffer, "PNG");
  return out;
}

// The encoded picture is written like every other output: the byte path (any
// folder name, UTF-8 or not) and one safe replace, so a failed write never
// leaves a damaged picture under the final name.
void WriteEncodedPng(const TEncodedPicture& picture, const std::string& fileName) {
  if (!picture.Present) return;
  ThrowIfCalculationStopped();  // a job told to stop leaves between its pictures
  // A whole picture that does not encode into memory met an allocation that
  // failed inside the PNG encoder, which only answers "false".
  if (!picture.Encoded) throw std::bad_alloc();
  std::string errorText;
  if (!WriteFileSafely(fileName, std::string(picture.Png.constData(), static_cast<std::size_t>(picture.Png.size())),
                       errorText))
    throw EKelvoError(errorText);
}

std::optional<QImage> RasterImage(std::optional<TRgbRaster> raster) {
  if (!raster) return std::nullopt;
  return RgbRasterToImage(std::move(*raster));
}

}  // namespace

void TMainForm::SetResultProvenance(const std::string& source, const std::string& backend) {
  Shown.Provenance.Source = source;
  Shown.Provenance.Backend = backend;
  ShowAdviceText("");
  ResultNotes.clear();
  Shown.Provenance.Time = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
  ++ResultSerial;
  Shown.Provenance.ModeIndex = rbMode ? rbMode->ItemIndex() : 0;
  Shown.Provenance.SorResidual = SORResidual();
}

void TMainForm::SetShownResultInputs(const std::string& summary, std::vector<std::string> inputs,
                                     std::vector<std::string> shortInputs) {
  Shown.Provenance.Summary = summary;
  Shown.Provenance.Inputs = std::move(inputs);
  Shown.Provenance.InputsShort = std::move(shortInputs);
}

void TMainForm::DescribeShownResult(TReportResultText& text) {
  if (Shown.Is(TShownAnalysis::saPair) || Shown.Provenance.Summary.empty()) {
    text = PairReportText(Pair.IntraPath, Pair.ExtraPath);
  } else {
    text = TReportResultText{};
    text.Line1 = Shown.Provenance.Summary;
    // The inputs on one line as far as the page allows; all of them stand in
    // the provenance pages.
    std::string inputs;
    for (const std::string& in : Shown.Provenance.InputsShort) {
      const std::string part = (inputs.empty() ? "" : "; ") + in;
      if (inputs.size() + part.size() > 120) {
        inputs += "; ... (all inputs in the provenance)";
        break;
      }
      inputs += part;
    }
    text.Line2 = "Inputs: " + (inputs.empty() ? std::string("-") : inputs);
    text.TitleFallback = Shown.Provenance.Summary;
  }
  text.Reliability = ShownReliabilityText;
  const std::string warnings = CollectResultWarnings();
  if (!warnings.empty()) text.Warnings.push_back(warnings);
}

std::string TMainForm::BuildProvenanceText() {
  std::vector<std::string> lines;
  lines.push_back("Program version: " + (VersionText.empty() ? std::string("(unknown)") : VersionText));
  lines.push_back("Result time: " + Shown.Provenance.Time);
  lines.push_back("Result source: " + Shown.Provenance.Source);
  lines.push_back("Compute backend: " + Shown.Provenance.Backend);
  lines.push_back("CUDA DM context reuse: " + ContextReuseText());
  lines.push_back(std::string("GPU precision: setting ") + (RequestedGpuPrecision() == 0 ? "FP64" : "FP32") +
                  ", used " + ComputeModeText());
  if (!Shown.Provenance.Summary.empty()) lines.push_back("Shown result: " + Shown.Provenance.Summary);
  // The main window's mode is that of a single pair; another analysis brings
  // its own model, named in the shown result's line above.
  if (Shown.Kind() <= TShownAnalysis::saPair)
    lines.push_back("Reconstruction mode (main window): " + (rbMode ? rbMode->SelectedText() : std::string()));
  else
    lines.push_back("Reconstruction mode (main window, not used by this result): " +
                    (rbMode ? rbMode->SelectedText() : std::string()));
  lines.push_back("Reliability: " + (ShownReliabilityText.empty() ? std::string("not graded") : ShownReliabilityText));
  const std::string warnings = CollectResultWarnings();
  if (!warnings.empty()) lines.push_back("Warnings: " + warnings);
  try {
    TSolverSettings s;
    CollectSolverSettings(s);
    lines.push_back(Fmt("SOR iterations %d, relaxation %.3f, Zernike order %d, DM passes %d, DM steps %.3f / %.3f "
                        "nm, DM grid %d (0 = auto)",
                        s.SORIterations,
                        std::isfinite(ResultSorOmega) ? ResultSorOmega : TAdvancedOptions{}.SORRelaxation,
                        s.ZernikeOrder, s.DMPasses, s.InitialStepNm, s.MinStepNm,
                        s.GridSize));
    lines.push_back(Fmt("Removed modes: tilt %s, defocus %s, coma %s, astigmatism %s, spherical %s; autocollimation "
                        "%s; rotate EXTRA 180 %s; defocus sign %d",
                        YesNo(s.RemoveTilt), YesNo(s.RemoveDefocus), YesNo(s.RemoveComa),
                        YesNo(s.RemoveAstigmatism), YesNo(s.RemoveSpherical), YesNo(s.Autocollimation),
                        YesNo(s.RotateExtra180), s.DefocusSign));
  } catch (const std::exception& e) {
    lines.push_back(std::string("Solver settings: ") + ErrorMessageOf(e));
  }
  lines.push_back(std::string("Registration: ") + (cbZarovnat && cbZarovnat->isChecked() ? "enabled" : "disabled") +
                  ", method " + (ComboRegMethod ? ComboRegMethod->currentText().toStdString() : std::string()) +
                  ", sub-pixel step " + (edSubPixel ? edSubPixel->text().toStdString() : std::string()) + " px");
  if (cbCompensateStar && cbCompensateStar->isChecked())
    lines.push_back("Artificial-star correction: distance " +
                    (edArtificialStarDistanceM ? edArtificialStarDistanceM->text().toStdString() : std::string()) +
                    " m (not applied in autocollimation)");
  else
    lines.push_back("Artificial-star correction: off");
  const TPairGeometry& g = PairGeometry;
  lines.push_back(Fmt("Defocus %.6f mm (%s); disc %.3f px; obstruction %.4f; f/%.4f; effective pixel %.4f um",
                      g.DefocusMm,
                      g.DefocusSpecified ? "specified (frame / instrument)" : "derived from the disc diameter",
                      g.DiscDiameterPx, g.Obstruction, g.FNumber, g.EffectivePixelUm));
  if (Shown.Kind() <= TShownAnalysis::saPair) {
    lines.push_back("INTRA: " + Pair.IntraPath);
    lines.push_back("EXTRA: " + Pair.ExtraPath);
  } else {
    for (const std::string& in : Shown.Provenance.Inputs) lines.push_back("Input: " + in);
  }
  if (const TMultiFrameStatistics* st = ShownMultiFrameStatistics(); st && st->PairsTotal > 0) {
    lines.push_back(Fmt("MultiFrame: %d of %d pairs, analysed %s, backend(s) %s", st->PairsUsed, st->PairsTotal,
                        st->AnalysisTime, st->Backends));
    lines.push_back("MultiFrame options:");
    std::string options;
    ListMultiFrameOptions(options, st->Options);
    lines.push_back(TrimRight(options));
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? kLineBreak : "") + lines[i];
  return TrimRight(text);
}

std::string TMainForm::ResultBaseNameOf(const std::string& intraFile) {
  std::string name = ExtractFileName(intraFile);
  std::string ext = ExtractFileExt(name);
  name = name.substr(0, name.size() - ext.size());
  static const char* const kPrefixes[] = {"INTRA ", "INTRA_", "INTRA-"};
  for (const char* p : kPrefixes)
    if (StartsWithText(name, p)) {
      name.erase(0, 6);
      break;
    }
  for (const char* p : kPrefixes) {
    std::size_t at = UpperCase(name).find(p);
    if (at != std::string::npos) name.erase(at, 6);
  }
  name = Trim(name);
  return name.empty() ? "Roddier" : name;
}

std::string TMainForm::ResultBaseName() const { return ResultBaseNameOf(Pair.IntraPath); }

std::string TMainForm::ResultExportText() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string errorText;
  if (!ReadInstrumentParams(instrument, defocusSign, errorText))
    throw EKelvoError("Instrument parameters: " + errorText);

  std::vector<std::string> l;
  l.push_back("SKELVANE - RESULT EXPORT");
  l.push_back("");
  l.push_back("PROVENANCE (P3.4)");
  l.push_back(BuildProvenanceText());
  l.push_back("");

  const TMapKind kind = static_cast<TMapKind>(SelectedMapKind());
  l.push_back("Base name: " + ResultBaseName());
  if (Shown.Kind() <= TShownAnalysis::saPair) {
    l.push_back("INTRA file: " + Pair.IntraPath);
    l.push_back("EXTRA file: " + Pair.ExtraPath);
    l.push_back("Mode: " + (rbMode ? rbMode->SelectedText() : std::string()));
  } else {
    l.push_back("Shown result: " + Shown.Provenance.Summary);
    for (const std::string& in : Shown.Provenance.Inputs) l.push_back("Input: " + in);
  }
  l.push_back("Registration enabled: " + TrueFalse(cbZarovnat && cbZarovnat->isChecked()));
  l.push_back("Displayed map: " + MapKindName(kind));
  l.push_back("");

  l.push_back("INSTRUMENT");
  l.push_back(Fmt("Aperture [mm]: %.6f", instrument.ApertureMm));
  l.push_back(Fmt("Focal length [mm]: %.6f", instrument.FocalLengthMm));
  l.push_back(Fmt("Pixel size [um]: %.6f", instrument.PixelSizeUm));
  l.push_back(Fmt("Binning: %.6f", instrument.Binning));
  l.push_back(Fmt("Wavelength [nm]: %.6f", instrument.WavelengthNm));
  l.push_back(Fmt("One-side defocus [mm]: %.6f", PairGeometry.DefocusMm));
  l.push_back(Fmt("Disc diameter [px]: %.6f", PairGeometry.DiscDiameterPx));
  l.push_back(Fmt("Central obstruction [-]: %.6f", PairGeometry.Obstruction));
  l.push_back("");

  l.push_back("RESULTS");
  if (const TShownFullFrame* ff = Shown.As<TShownFullFrame>(); ff && ff->AverageShown) {
    l.push_back("FULLFRAME PER-STAR MEANS (original analysis)");
    l.push_back(Fmt("Solved stars: %d", ff->StarsSolved));
    l.push_back(Fmt("Mean star RMS [nm]: %.6f", ff->MeanRmsNm));
    l.push_back(Fmt("Mean star PV [nm]: %.6f", ff->MeanPvNm));
    l.push_back(Fmt("Mean star SR: %.6f", ff->MeanStrehl));
    l.push_back("The following map metrics describe the averaged wavefront, not mean star quality.");
  }
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  double rms = 0, pv = 0;
  DisplayedRmsPv(shown, useFiltered, rms, pv);
  l.push_back(Fmt("Displayed RMS [nm]: %.6f", rms));
  l.push_back(Fmt("Displayed PV [nm]: %.6f", pv));
  l.push_back(Fmt("Raw RMS [nm] (modal map of all fitted modes except piston, not the dense map): %.6f",
                  Result.ModalRmsNm));
  l.push_back(Fmt("Filtered RMS [nm]: %.6f", Result.FilteredRmsNm));
  l.push_back(Fmt("PV [nm]: %.6f", Result.FilteredPvNm));
  l.push_back(Fmt("Strehl: %.6f", StrehlFromRms(rms, instrument.WavelengthNm)));
  l.push_back("");

  l.push_back("RELIABILITY: " + ShownReliabilityText);
  l.push_back("");

  l.push_back("CALIBRATION");
  l.push_back(GeometrySummary(PairGeometry));
  l.push_back(Fmt("Defocus W020 [waves]: %.3f", GeometryW020(PairGeometry)));
  const std::string smallDefocus = SmallDefocusWarning(PairGeometry);
  if (!smallDefocus.empty()) l.push_back("WARNING: " + smallDefocus);
  if (!ResultWarning.empty()) l.push_back("WARNING: " + ResultWarning);
  if (Shown.Is(TShownAnalysis::saPair))
    for (const std::string& w : {SetValueWarningsText(), Pair.PairInputUnusable, Pair.PairInputWarning})
      if (!w.empty()) l.push_back("WARNING: " + w);
  if (const TShownMultiFrame* mf = Shown.As<TShownMultiFrame>(); mf && !mf->LoadErrors.empty())
    l.push_back("WARNING: " + mf->LoadErrors);
  if (const TShownMultiPlane* mp = Shown.As<TShownMultiPlane>(); mp && !mp->Diagnostics.Warnings.empty())
    l.push_back("WARNING: " + mp->Diagnostics.Warnings);
  l.push_back("");

  if (!ResultNotes.empty()) {
    l.push_back(TrimRight(ResultNotes));
    l.push_back("");
  }
  l.push_back(TrimRight(DisplayedMapReport()));
  l.push_back("");

  if (const TMultiFrameStatistics* st = ShownMultiFrameStatistics(); st && st->PairsTotal > 0) {
    l.push_back("MULTIFRAME");
    std::string summary, protocol;
    MultiFrameSummaryLine(summary, *st);
    l.push_back(summary);
    l.push_back("");
    BuildMultiFrameProtocol(protocol, *st);
    l.push_back(TrimRight(protocol));
  }
  if (const TShownFullFrame* ff = Shown.As<TShownFullFrame>()) {
    l.push_back(Fmt("FullFrame: %d of %d selected stars solved (%d candidates), RMS %.3f +/- %.3f nm",
                    ff->StarsSolved, ff->StarsSelected, ff->StarsCandidates, ff->MeanRmsNm, ff->RmsSpreadNm));
    l.push_back("FullFrame images: INTRA " + ExtractFileName(SetFullFrameIntra) + "; EXTRA " +
                ExtractFileName(SetFullFrameExtra));
    l.push_back("");
  }

  if (const TShownMultiPlane* mp = Shown.As<TShownMultiPlane>()) {
    l.push_back("MULTI-PLANE DIFFRACTION");
    try {
      std::string protocol;
      BuildDiffractionProtocol(protocol, mp->Task, mp->Diagnostics, Result, VersionText);
      l.push_back(TrimRight(protocol));
    } catch (const std::exception& e) {
      l.push_back("(protocol not available: " + ErrorMessageOf(e) + ")");
    }
    l.push_back("");
  }

  l.push_back("ZERNIKE COEFFICIENTS [nm]");
  l.push_back("Use\tn\tm\tName\tValue");
  for (const TZernikeCoefficient& c : Result.Coefficients)
    l.push_back(Fmt("%s\t%d\t%d\t%s\t%.6f", TrueFalse(c.Use), c.N, c.M, c.Name, c.ValueNm));
  return JoinLines(l);
}

void TMainForm::WriteResultText(const std::string& textFileName, const std::string& imageBase) {
  const std::string text = ResultExportText();
  std::string errorText;
  if (!WriteFileSafely(textFileName, text, errorText)) throw EKelvoError(errorText);
  SaveResultPictures(imageBase);
}

void TMainForm::SaveResultPictures(const std::string& imageBase) {
  if (!HasResult) return;
  TWavefrontResult shown;
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  const QFont font = QApplication::font();
  // A picture that cannot be drawn is left out, as an empty view would be;
  // a picture that cannot be saved is an error.
  auto drawn = [](auto draw) -> decltype(draw()) {
    try {
      return draw();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // What the pictures need of the window, read here on the GUI thread.
  TInterferogramOptions options = DefaultInterferogramOptions();
  options.WavelengthNm = edWavelengthNm ? ParseFloatDef(edWavelengthNm->text(), 555) : 555;
  options.DoublePass = cbAutocolimation && cbAutocolimation->isChecked();
  // PSF, Ronchigram and MTF are those of the results controller: what it
  // computed for the shown result (nothing when it could not).
  const bool analysed = ResultsController && ResultsController->HasResult();
  const TOpticalAnalysisData* data = analysed ? &ResultsController->Data() : nullptr;
  const double aperture = edApertureMm ? ParseFloatDef(edApertureMm->text(), 0) : 0;
  const double focal = edFocalLengthMm ? ParseFloatDef(edFocalLengthMm->text(), 0) : 0;
  const int density = tbRonchiDensity ? tbRonchiDensity->value() : 10;
  const double ronchiDefocus = analysed ? ResultsController->CurrentDefocusMm() : 0;

  // The pictures only read the shown result and the analysis: each is drawn
  // and encoded on a thread of its own, and the files are written afterwards
  // in the serial order, so that a failing write stops at the same file.
  struct TPictureJob {
    std::string file;
    std::function<std::optional<QImage>()> draw;
  };
  std::vector<TPictureJob> jobs;
  jobs.push_back({imageBase + "_WAVEFRONT.png", [&] {
                    return RasterImage(drawn([&] {
                      return WavefrontMapPicture(shown, kMapPictureWidth, kMapPictureHeight, useFiltered, 1, font);
                    }));
                  }});
  jobs.push_back({imageBase + "_INTERFEROGRAM.png", [&] {
                    return RasterImage(drawn([&] {
                      return std::optional<TRgbRaster>(
                          InterferogramPicture(shown, kSquarePictureSide, kSquarePictureSide, options, useFiltered));
                    }));
                  }});
  jobs.push_back({imageBase + "_PROFILE.png", [&] {
                    return drawn([&]() -> std::optional<QImage> {
                      TWavefrontProfile p;
                      HorizontalWavefrontProfile(useFiltered ? shown.FilteredMap : shown.RawMap, shown.Mask, p, -1);
                      return WavefrontProfilePicture(p, kChartWidth, kChartHeight / 2 + 60,
                                                     "Horizontal wavefront profile");
                    });
                  }});
  if (analysed) {
    if (data->Valid)
      jobs.push_back({imageBase + "_PSF.png", [&] {
                        return RasterImage(
                            drawn([&] { return PsfPicture(data->Psf, 1, kSquarePictureSide, kSquarePictureSide); }));
                      }});
    jobs.push_back({imageBase + "_RONCHI.png", [&] {
                      return RasterImage(drawn([&] {
                        return RonchigramPicture(shown, useFiltered, aperture, focal, ronchiDefocus, density,
                                                 kSquarePictureSide, kSquarePictureSide);
                      }));
                    }});
    if (data->Valid)
      jobs.push_back({imageBase + "_MTF.png", [&] {
                        return drawn([&] { return MtfChartPicture(*data, kChartWidth, kChartHeight); });
                      }});
  }
  std::vector<TEncodedPicture> encoded(jobs.size());
  std::vector<std::exception_ptr> failed(jobs.size());
  {
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    auto encode = [&](std::size_t i) {
      try {
        encoded[i] = EncodePicture(jobs[i].draw());
      } catch (...) {
        failed[i] = std::current_exception();
      }
    };
    // A thread that cannot be started (no memory or no threads left) leaves
    // its picture, and the ones after it, to this thread: the joins below
    // then still find every started thread, and nothing waits for a thread
    // that never ran.
    std::size_t threaded = 0;
    try {
      for (; threaded < jobs.size(); ++threaded) threads.emplace_back(encode, threaded);
    } catch (const std::exception&) {
    }
    for (std::size_t i = threaded; i < jobs.size(); ++i) encode(i);
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    WriteEncodedPng(encoded[i], jobs[i].file);
  }
}

namespace {
TReportFileChooser gResultFileChooser;
}  // namespace

void SetResultExportChooserForTesting(TReportFileChooser chooser) { gResultFileChooser = std::move(chooser); }

void TMainForm::ExportResultFiles() {
  if (!HasResult) {
    KelvoMessageBox("Result export", "Wavefront not found. Solve wavefront first.", TMsgDlgType::mtInformation, mbOK);
    return;
  }
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string errorText;
  if (!ReadInstrumentParams(instrument, defocusSign, errorText)) {
    KelvoMessageBox("Instrument parameters", errorText, TMsgDlgType::mtError, mbOK);
    return;
  }
  const std::string base = ResultBaseName();
  std::string file;
  if (gResultFileChooser) {
    file = gResultFileChooser("Export to TXT and PNG files", "Text files (*.txt)|*.txt", base + "_RESULTS.txt");
  } else {
    file = QFileDialog::getSaveFileName(
               this, "Export to TXT and PNG files",
               QString::fromStdString(DialogStartPath(TDialogFolderKind::Exports, base + "_RESULTS.txt")),
               "Text files (*.txt)")
               .toStdString();
  }
  if (file.empty()) return;
  RememberDialogFolder(TDialogFolderKind::Exports, file);
  if (ExtractFileExt(file).empty()) file += ".txt";
  const std::string folder = IncludeTrailingPathDelimiter(ExtractFileDir(ExpandFileName(file)));
  // Pictures older than this export (less the file system's time resolution)
  // belong to an earlier one and stay out of the PDF.
  const double startTime = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  try {
    WriteResultText(file, folder + base);
    std::ifstream written(file, std::ios::binary);
    if (!written) throw std::runtime_error("Cannot read the written result file " + file + ".");
    const std::vector<std::string> lines =
        SplitTextLines(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()));
    std::vector<std::string> pictures;
    FindProtocolImages(folder + base + ".txt", startTime, pictures);
    std::string pdfError;
    const std::string pdf = file.substr(0, file.size() - ExtractFileExt(file).size()) + ".pdf";
    if (!WriteProtocolPdf(pdf, "Skelvane protocol", &lines, pictures, pdfError)) throw std::runtime_error(pdfError);
  } catch (const std::exception& e) {
    KelvoMessageBox("Result export", ErrorMessageOf(e), TMsgDlgType::mtError, mbOK);
    return;
  }
  SetStatus("Results are exported to: " + file + " + PDF");
}

std::string TMainForm::ZoomDefaultName() const {
  if (CurrentSetFile.empty()) return std::string();
  std::string name = ExtractFileName(CurrentSetFile);
  return name.substr(0, name.size() - ExtractFileExt(name).size());
}

void TMainForm::ZoomStatus(const std::string& text) { SetStatus(text); }

const TMultiFrameStatistics* TMainForm::ShownMultiFrameStatistics() const {
  const TShownMultiFrame* shown = Shown.As<TShownMultiFrame>();
  return shown ? shown->Statistics.get() : nullptr;
}
