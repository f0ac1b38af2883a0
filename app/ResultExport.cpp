// The export text of a shown result and its pictures.
#include "app/ResultExport.h"

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>

#include <cmath>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "analyses/DiffractionProtocol.h"
#include "analyses/MultiFrameUnit.h"
#include "compute/WfsolveCudaBackend.h"
#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "presentation/ResultsUnit.h"
#include "presentation/StarDisplay.h"
#include "presentation/WavefrontProfileView.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierSor.h"
#include "roddier/WavefrontProfileUnit.h"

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

// Qt's PNG quality 80 is zlib's fastest level: a third less encoding time than
// its default for a few more kilobytes per picture (the pixels are the same).
constexpr int kPngQuality = 80;

TEncodedPicture EncodePicture(const std::optional<QImage>& picture) {
  TEncodedPicture out;
  if (!picture || picture->isNull() || picture->width() < 1 || picture->height() < 1) return out;
  out.Present = true;
  QBuffer buffer(&out.Png);
  out.Encoded = buffer.open(QIODevice::WriteOnly) && picture->save(&buffer, "PNG", kPngQuality);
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

// A result of the main window's own pair road (or none yet): its texts name
// the pair's files and the window's mode rather than another analysis' inputs.
bool MainWindowPairOrigin(TShownAnalysis origin) {
  return origin == TShownAnalysis::saNone || origin == TShownAnalysis::saPair;
}

std::optional<QImage> RasterImage(std::optional<TRgbRaster> raster) {
  if (!raster) return std::nullopt;
  return RgbRasterToImage(std::move(*raster));
}

}  // namespace

std::string ResultProvenanceText(const TResultExportInputs& in) {
  std::vector<std::string> lines;
  lines.push_back("Program version: " + (in.VersionText.empty() ? std::string("(unknown)") : in.VersionText));
  lines.push_back("Result time: " + in.ProvenanceTime);
  lines.push_back("Result source: " + in.ProvenanceSource);
  lines.push_back("Compute backend: " + in.ProvenanceBackend);
  lines.push_back("CUDA DM context reuse: " + ContextReuseText());
  lines.push_back(std::string("GPU precision: setting ") + (RequestedGpuPrecision() == 0 ? "FP64" : "FP32") +
                  ", used " + ComputeModeText());
  if (!in.RunSwitchesText.empty()) lines.push_back("Environment switches: " + in.RunSwitchesText);
  if (!in.ShownResultSummary.empty()) lines.push_back("Shown result: " + in.ShownResultSummary);
  // The main window's mode is that of a single pair; another analysis brings
  // its own model, named in the shown result's line above.
  if (MainWindowPairOrigin(in.ResultOrigin))
    lines.push_back("Reconstruction mode (main window): " + in.ModeText);
  else
    lines.push_back("Reconstruction mode (main window, not used by this result): " + in.ModeText);
  lines.push_back("Reliability: " + (in.ReliabilityText.empty() ? std::string("not graded") : in.ReliabilityText));
  if (!in.Warnings.empty()) lines.push_back("Warnings: " + in.Warnings);
  if (in.SolverKnown) {
    const TSolverSettings& s = in.Solver;
    lines.push_back(Fmt("SOR iterations %d, relaxation %.3f, Zernike order %d, DM passes %d, DM steps %.3f / %.3f "
                        "nm, DM grid %d (0 = auto)",
                        s.SORIterations, std::isfinite(in.SorOmega) ? in.SorOmega : TAdvancedOptions{}.SORRelaxation,
                        s.ZernikeOrder, s.DMPasses, s.InitialStepNm, s.MinStepNm, s.GridSize));
    lines.push_back(Fmt("Removed modes: tilt %s, defocus %s, coma %s, astigmatism %s, spherical %s; autocollimation "
                        "%s; rotate EXTRA 180 %s; defocus sign %d",
                        YesNo(s.RemoveTilt), YesNo(s.RemoveDefocus), YesNo(s.RemoveComa), YesNo(s.RemoveAstigmatism),
                        YesNo(s.RemoveSpherical), YesNo(s.Autocollimation), YesNo(s.RotateExtra180), s.DefocusSign));
  } else {
    lines.push_back("Solver settings: " + in.SolverError);
  }
  lines.push_back(std::string("Registration: ") + (in.RegistrationEnabled ? "enabled" : "disabled") + ", method " +
                  in.RegistrationMethodText + ", sub-pixel step " + in.SubPixelText + " px");
  if (in.CompensateStar)
    lines.push_back("Artificial-star correction: distance " + in.StarDistanceText +
                    " m (not applied in autocollimation)");
  else
    lines.push_back("Artificial-star correction: off");
  const TPairGeometry& g = in.Geometry;
  lines.push_back(Fmt("Defocus %.6f mm (%s); disc %.3f px; obstruction %.4f; f/%.4f; effective pixel %.4f um",
                      g.DefocusMm,
                      g.DefocusSpecified ? "specified (frame / instrument)" : "derived from the disc diameter",
                      g.DiscDiameterPx, g.Obstruction, g.FNumber, g.EffectivePixelUm));
  if (MainWindowPairOrigin(in.ResultOrigin)) {
    lines.push_back("INTRA: " + in.IntraPath);
    lines.push_back("EXTRA: " + in.ExtraPath);
  } else {
    for (const std::string& input : in.ShownResultInputs) lines.push_back("Input: " + input);
  }
  if (const TMultiFrameStatistics* st = in.MultiFrame.get(); st && st->PairsTotal > 0) {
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

std::string ResultExportDocument(const TResultExportInputs& in) {
  if (!in.InstrumentKnown) throw EKelvoError("Instrument parameters: " + in.InstrumentError);
  const TInstrumentParams& instrument = in.Instrument;
  const TWavefrontResult& result = *in.Result;

  std::vector<std::string> l;
  l.push_back("SKELVANE - RESULT EXPORT");
  l.push_back("");
  l.push_back("PROVENANCE (P3.4)");
  l.push_back(ResultProvenanceText(in));
  l.push_back("");

  l.push_back("Base name: " + ResultBaseNameOfFile(in.IntraPath));
  if (MainWindowPairOrigin(in.ResultOrigin)) {
    l.push_back("INTRA file: " + in.IntraPath);
    l.push_back("EXTRA file: " + in.ExtraPath);
    l.push_back("Mode: " + in.ModeText);
  } else {
    l.push_back("Shown result: " + in.ShownResultSummary);
    for (const std::string& input : in.ShownResultInputs) l.push_back("Input: " + input);
  }
  l.push_back("Registration enabled: " + TrueFalse(in.RegistrationEnabled));
  l.push_back("Displayed map: " + MapKindName(in.MapKind));
  l.push_back("");

  l.push_back("INSTRUMENT");
  l.push_back(Fmt("Aperture [mm]: %.6f", instrument.ApertureMm));
  l.push_back(Fmt("Focal length [mm]: %.6f", instrument.FocalLengthMm));
  l.push_back(Fmt("Pixel size [um]: %.6f", instrument.PixelSizeUm));
  l.push_back(Fmt("Binning: %.6f", instrument.Binning));
  l.push_back(Fmt("Wavelength [nm]: %.6f", instrument.WavelengthNm));
  l.push_back(Fmt("One-side defocus [mm]: %.6f", in.Geometry.DefocusMm));
  l.push_back(Fmt("Disc diameter [px]: %.6f", in.Geometry.DiscDiameterPx));
  l.push_back(Fmt("Central obstruction [-]: %.6f", in.Geometry.Obstruction));
  l.push_back("");

  l.push_back("RESULTS");
  if (in.StarAverageShown) {
    l.push_back("FULLFRAME PER-STAR MEANS (original analysis)");
    l.push_back(Fmt("Solved stars: %d", in.StarCount));
    l.push_back(Fmt("Mean star RMS [nm]: %.6f", in.StarMeanRmsNm));
    l.push_back(Fmt("Mean star PV [nm]: %.6f", in.StarMeanPvNm));
    l.push_back(Fmt("Mean star SR: %.6f", in.StarMeanStrehl));
    l.push_back("The following map metrics describe the averaged wavefront, not mean star quality.");
  }
  l.push_back(Fmt("Displayed RMS [nm]: %.6f", in.ShownRmsNm));
  l.push_back(Fmt("Displayed PV [nm]: %.6f", in.ShownPvNm));
  l.push_back(
      Fmt("Raw RMS [nm] (modal map of all fitted modes except piston, not the dense map): %.6f", result.ModalRmsNm));
  l.push_back(Fmt("Filtered RMS [nm]: %.6f", result.FilteredRmsNm));
  l.push_back(Fmt("PV [nm]: %.6f", result.FilteredPvNm));
  l.push_back(Fmt("Strehl: %.6f", StrehlFromRms(in.ShownRmsNm, instrument.WavelengthNm)));
  l.push_back("");

  l.push_back("RELIABILITY: " + in.ReliabilityText);
  l.push_back("");

  l.push_back("CALIBRATION");
  l.push_back(GeometrySummary(in.Geometry));
  l.push_back(Fmt("Defocus W020 [waves]: %.3f", GeometryW020(in.Geometry)));
  const std::string smallDefocus = SmallDefocusWarning(in.Geometry);
  if (!smallDefocus.empty()) l.push_back("WARNING: " + smallDefocus);
  if (!in.ResultWarning.empty()) l.push_back("WARNING: " + in.ResultWarning);
  if (in.ResultOrigin == TShownAnalysis::saPair)
    for (const std::string& w : in.PairWarnings)
      if (!w.empty()) l.push_back("WARNING: " + w);
  if (in.ResultOrigin == TShownAnalysis::saMultiFrame && !in.MultiFrameLoadErrors.empty())
    l.push_back("WARNING: " + in.MultiFrameLoadErrors);
  if (in.ResultOrigin == TShownAnalysis::saMultiPlane && in.MultiPlaneDiagnostics &&
      !in.MultiPlaneDiagnostics->Warnings.empty())
    l.push_back("WARNING: " + in.MultiPlaneDiagnostics->Warnings);
  l.push_back("");

  if (!in.ResultNotes.empty()) {
    l.push_back(TrimRight(in.ResultNotes));
    l.push_back("");
  }
  l.push_back(TrimRight(in.MapReport));
  l.push_back("");

  if (const TMultiFrameStatistics* st = in.MultiFrame.get(); st && st->PairsTotal > 0) {
    l.push_back("MULTIFRAME");
    std::string summary, protocol;
    MultiFrameSummaryLine(summary, *st);
    l.push_back(summary);
    l.push_back("");
    BuildMultiFrameProtocol(protocol, *st);
    l.push_back(TrimRight(protocol));
  }
  if (in.ResultOrigin == TShownAnalysis::saFullFrame) {
    l.push_back(Fmt("FullFrame: %d of %d selected stars solved (%d candidates), RMS %.3f +/- %.3f nm",
                    in.FullFrameStarsSolved, in.FullFrameStarsSelected, in.FullFrameStarsCandidates,
                    in.FullFrameMeanRmsNm, in.FullFrameRmsSpreadNm));
    l.push_back("FullFrame images: INTRA " + ExtractFileName(in.FullFrameIntra) + "; EXTRA " +
                ExtractFileName(in.FullFrameExtra));
    l.push_back("");
  }

  if (in.ResultOrigin == TShownAnalysis::saMultiPlane && in.MultiPlaneTask && in.MultiPlaneDiagnostics) {
    l.push_back("MULTI-PLANE DIFFRACTION");
    if (!in.MultiPlaneProtocol.empty()) {
      l.push_back(TrimRight(in.MultiPlaneProtocol));
    } else {
      try {
        std::string protocol;
        BuildDiffractionProtocol(protocol, *in.MultiPlaneTask, *in.MultiPlaneDiagnostics, result, in.VersionText);
        l.push_back(TrimRight(protocol));
      } catch (const std::exception& e) {
        l.push_back("(protocol not available: " + ErrorMessageOf(e) + ")");
      }
    }
    l.push_back("");
  }

  l.push_back("ZERNIKE COEFFICIENTS [nm]");
  l.push_back("Use\tn\tm\tName\tValue");
  for (const TZernikeCoefficient& c : result.Coefficients)
    l.push_back(Fmt("%s\t%d\t%d\t%s\t%.6f", TrueFalse(c.Use), c.N, c.M, c.Name, c.ValueNm));
  return JoinLines(l);
}

void TakeFullFrameFigures(const TShownResult& shown, TResultExportInputs& in) {
  const TShownFullFrame* ff = shown.As<TShownFullFrame>();
  if (!ff) return;
  in.StarAverageShown = ff->AverageShown;
  in.StarCount = ff->StarsSolved;
  in.StarMeanRmsNm = ff->MeanRmsNm;
  in.StarMeanPvNm = ff->MeanPvNm;
  in.StarMeanStrehl = ff->MeanStrehl;
  in.FullFrameStarsSolved = ff->StarsSolved;
  in.FullFrameStarsSelected = ff->StarsSelected;
  in.FullFrameStarsCandidates = ff->StarsCandidates;
  in.FullFrameMeanRmsNm = ff->MeanRmsNm;
  in.FullFrameRmsSpreadNm = ff->RmsSpreadNm;
}

bool ShownMapOfKind(const TWavefrontResult& result, TMapKind kind, TWavefrontResult& shown, bool& useFiltered,
                    std::string& errorText) {
  shown = result;
  useFiltered = kind != TMapKind::mkRawDense;
  errorText.clear();
  if (kind != TMapKind::mkRawMinusRemoved && kind != TMapKind::mkResidual) return true;
  TDoubleImage map;
  if (!BuildMapOfKind(result, kind, map, errorText)) return false;
  shown.FilteredMap = map;
  return true;
}

std::string ShownMapReport(const TWavefrontResult& result, TMapKind kind) {
  std::string text;
  AppendMapsAndMetrics(text, result, kind,
                       "Displayed map, RMS/PV/Strehl, profile, interferogram, PSF/MTF, PDF report and DFTFringe export "
                       "use",
                       "");
  return text;
}

std::string ResultBaseNameOfFile(const std::string& intraFile) {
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

// "PSF" of "dir/protocol_PSF.png".
static std::string PictureName(const std::string& file) {
  const std::size_t end = file.rfind('.');
  const std::size_t start = file.rfind('_', end);
  return start == std::string::npos || end == std::string::npos ? file : file.substr(start + 1, end - start - 1);
}

std::vector<std::string> WriteResultPictures(const TResultExportInputs& in, const std::string& imageBase) {
  std::vector<std::string> leftOut;
  if (!in.HasResult || !in.Shown) return leftOut;
  const TWavefrontResult& shown = *in.Shown;
  const bool useFiltered = in.UseFiltered;
  const QFont font = QGuiApplication::font();
  // A picture that cannot be drawn is left out, as an empty view would be;
  // a picture that cannot be saved is an error.
  auto drawn = [](auto draw) -> decltype(draw()) {
    try {
      return draw();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  TInterferogramOptions options = DefaultInterferogramOptions();
  options.WavelengthNm = in.PictureWavelengthNm;
  options.DoublePass = in.DoublePass;
  // PSF, Ronchigram and MTF are those of the result's optical analysis
  // (nothing when it could not be computed).
  const TOpticalAnalysisData* data = in.Analysis;
  const bool analysed = data != nullptr;

  // The pictures only read the shown result and the analysis: each is drawn
  // and encoded on a thread of its own, and the files are written afterwards
  // in the serial order, so that a failing write stops at the same file.
  // Pictures with text are drawn on this thread: Qt keeps the fonts it has
  // looked up per thread, and the font library, asked anew on a fresh thread
  // when memory has run short, does not survive its failed allocation; the
  // fonts of this thread were looked up at the start, while memory was at
  // hand. Their encoding still runs on the threads.
  struct TPictureJob {
    std::string file;
    std::function<std::optional<QImage>()> draw;
    bool text = false;
  };
  std::vector<TPictureJob> jobs;
  jobs.push_back({imageBase + "_WAVEFRONT.png",
                  [&] {
                    return RasterImage(drawn([&] {
                      return WavefrontMapPicture(shown, kMapPictureWidth, kMapPictureHeight, useFiltered, 1, font);
                    }));
                  },
                  true});
  jobs.push_back({imageBase + "_INTERFEROGRAM.png", [&] {
                    return RasterImage(drawn([&] {
                      return std::optional<TRgbRaster>(
                          InterferogramPicture(shown, kSquarePictureSide, kSquarePictureSide, options, useFiltered));
                    }));
                  }});
  jobs.push_back({imageBase + "_PROFILE.png",
                  [&] {
                    return drawn([&]() -> std::optional<QImage> {
                      TWavefrontProfile p;
                      HorizontalWavefrontProfile(useFiltered ? shown.FilteredMap : shown.RawMap, shown.Mask, p, -1);
                      return WavefrontProfilePicture(p, kChartWidth, kChartHeight / 2 + 60,
                                                     "Horizontal wavefront profile");
                    });
                  },
                  true});
  if (analysed) {
    if (data->Valid)
      jobs.push_back({imageBase + "_PSF.png", [&] {
                        return RasterImage(
                            drawn([&] { return PsfPicture(data->Psf, 1, kSquarePictureSide, kSquarePictureSide); }));
                      }});
    jobs.push_back({imageBase + "_RONCHI.png", [&] {
                      return RasterImage(drawn([&] {
                        return RonchigramPicture(shown, useFiltered, in.ApertureMm, in.FocalLengthMm,
                                                 in.RonchiDefocusMm, in.RonchiDensity, kSquarePictureSide,
                                                 kSquarePictureSide);
                      }));
                    }});
    if (data->Valid)
      jobs.push_back({imageBase + "_MTF.png",
                      [&] { return drawn([&] { return MtfChartPicture(*data, kChartWidth, kChartHeight); }); }, true});
  }
  std::vector<TEncodedPicture> encoded(jobs.size());
  std::vector<std::exception_ptr> failed(jobs.size());
  std::vector<std::optional<QImage>> drawnHere(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].text) continue;
    try {
      drawnHere[i] = jobs[i].draw();
    } catch (...) {
      failed[i] = std::current_exception();
    }
  }
  {
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    auto encode = [&](std::size_t i) {
      if (failed[i]) return;
      try {
        encoded[i] = EncodePicture(jobs[i].text ? drawnHere[i] : jobs[i].draw());
      } catch (...) {
        failed[i] = std::current_exception();
      }
    };
    // A thread that cannot be started (no memory or no threads left) leaves
    // its picture, and the ones after it, to this thread: the joins below
    // then still find every started thread, and nothing waits for a thread
    // that never ran.
    std::vector<char> started(jobs.size(), 0);
    try {
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!jobs[i].text) {
          threads.emplace_back(encode, i);
          started[i] = 1;
        }
    } catch (const std::exception&) {
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
      if (!started[i]) encode(i);
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    if (!encoded[i].Present) leftOut.push_back(PictureName(jobs[i].file));
    WriteEncodedPng(encoded[i], jobs[i].file);
  }
  // The analysis' pictures of a result whose optical analysis is missing.
  if (!analysed)
    leftOut.insert(leftOut.end(), {"PSF", "RONCHI", "MTF"});
  else if (!data->Valid)
    leftOut.insert(leftOut.end(), {"PSF", "MTF"});
  return leftOut;
}

std::vector<std::string> WriteResultExport(const TResultExportInputs& in, const std::string& textFileName,
                                           const std::string& imageBase) {
  const std::string text = ResultExportDocument(in);
  std::string errorText;
  if (!WriteFileSafely(textFileName, text, errorText)) throw EKelvoError(errorText);
  return WriteResultPictures(in, imageBase);
}
