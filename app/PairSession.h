// One INTRA/EXTRA pair test without any window: its settings as a set file
// holds them, the two images with their headers, the registration, the pupil
// geometry and the result with its diagnostics, and the steps that compute
// them (registration, automatic disc and defocus, the calculation).
//
// The main window copies its fields into Settings before a step and shows what
// the step left here after it; a job reads a set file into the same record and
// runs the same steps, so both compute the very same numbers in the same order.
// A step never shows a box: what it would say stands in its outcome.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/KelvoMessages.h"
#include "app/RoddierSetFile.h"
#include "diffraction/RoddierDm.h"
#include "imaging/FitsSimple.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierCropSurround.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierRegistration.h"
#include "roddier/RoddierTypes.h"

struct TPreparedPair;

class TIniDocument;
class TRunControl;

// Reads the instrument of a set record as the window reads its fields: false
// with the sentence when a field holds text that is no number (unless its name
// is among fallbackFields: a value of the opened set that could not be read and
// whose default stands in, with a warning elsewhere) or the values are no
// instrument.
bool ReadPairInstrument(const TRoddierSetSettings& settings, const std::vector<std::string>& fallbackFields,
                        TInstrumentParams& instrument, int& defocusSign, std::string& errorText);
// The window's fields as it opens: a session starts from them.
TRoddierSetSettings DefaultPairSettings();
// The FITS header warnings of a pair against the instrument, and a header
// that names the other side (unless the sign was turned for it).
std::string PairFitsWarnings(const TFitsHeader& intra, const TFitsHeader& extra, const TInstrumentParams& instrument,
                             int defocusSign = 1);
// The solver's choice of a set record (checked and clamped).
void PairSolverSettings(const TRoddierSetSettings& settings, TSolverSettings& solver);
// The DM search choices of a set record that the solver settings do not carry.
void PairAdvancedOptionChoices(const TRoddierSetSettings& settings, TAdvancedOptions& options);

// What a step has to say: a box (Caption empty = none) and the status line it
// leaves ("" = the status stays as it was).
struct TPairStepOutcome {
  bool Done = false;     // the step ran to its end
  bool Refused = false;  // the step did not start: nothing changed
  TKelvoMessageBox Box;
  std::string Status;
};

// What the shown result was made from, recorded where the calculation stamps
// it: the road, its backend, the summary line and the input files.
struct TPairProvenance {
  bool Stamped = false;
  std::string Source, Backend, Summary;
  std::vector<std::string> Inputs, InputsShort;
  int ModeIndex = 0;       // 0 SOR, 1 DM
  double SorResidual = 0;  // the SOR's last relative residual at the stamp
};

// Runs the long part of the calculation (the DM fit): on a worker thread in
// the window, inline in a job. Empty: inline on this thread.
using TPairLongRun = std::function<void(const std::function<void(TRunControl&)>& job)>;

// Test seam: replaces the DM fit of the pair (the kernel too) by this function,
// run where the fit would run; empty restores the fit.
using TPairAnalysisForTesting =
    std::function<void(TWavefrontResult& result, TAdvancedDiagnostics& diagnostics, TRunControl& control)>;
void SetPairAnalysisForTesting(TPairAnalysisForTesting analysis);

class TPairSession {
 public:
  // --- Settings: the window's fields as a set holds them ---------------------
  TRoddierSetSettings Settings = DefaultPairSettings();
  // The texts the session itself wrote into the disc and defocus fields (""
  // = none): while a field still shows its text, the value counts as derived.
  std::string AutoDefocusText, AutoDiscText;
  // Control names of the instrument fields whose unreadable set value is
  // replaced by the default (see ReadPairInstrument).
  std::vector<std::string> FallbackFields;
  // The set's settings read into Settings (keys it lacks keep their values).
  void ReadSettings(const TIniDocument& set);
  // The solver inputs no set holds, at the window's start values: the SOR stop
  // tolerance (0 = fixed iterations) and the FFT threads.
  double SorStopTolerance = 0;
  int FftThreads = 1;
  // The settings the solvers keep program-wide (SOR disc edge, GPU precision,
  // SOR stop tolerance, FFT threads) made current, as the window does before
  // a calculation.
  void ApplyProgramWideChoices() const;

  // --- Images ----------------------------------------------------------------
  TDoubleImage IntraImage, ExtraImage;
  TFitsHeader IntraHeader, ExtraHeader;
  std::string IntraPath, ExtraPath;
  // How each image was read ("FITS BITPIX ...", calibration).
  std::string IntraNote, ExtraNote;
  bool HasIntraImage() const { return IntraImage.Width() > 0 && IntraImage.Height() > 0; }
  bool HasExtraImage() const { return ExtraImage.Width() > 0 && ExtraImage.Height() > 0; }
  // Reads an image file as the program does (FITS, the raster formats; other
  // pictures through FallbackLoader when one is set); the photometric
  // calibration applied when the settings ask for it. Throws with the sentence.
  void LoadImageFile(const std::string& fileName, TDoubleImage& image, TFitsHeader& header, std::string& note) const;
  // The same without the calibration.
  void LoadRawImage(const std::string& fileName, TDoubleImage& image, TFitsHeader& header, std::string& note) const;
  std::function<void(const std::string& fileName, TDoubleImage& image)> FallbackLoader;
  // A derived disc diameter or defocus that the fields still show goes back to 0
  // (derive again), as for every new image.
  void ResetAutoFilledValues();
  // Loads the file as the new INTRA or EXTRA image (auto-filled values reset first).
  void LoadIntraFile(const std::string& fileName);
  void LoadExtraFile(const std::string& fileName);
  // A new INTRA or EXTRA image: the registration of the old pair goes.
  void SetIntra(TDoubleImage image, const TFitsHeader& header, const std::string& path, const std::string& note);
  void SetExtra(TDoubleImage image, const TFitsHeader& header, const std::string& path, const std::string& note);
  // The set's INTRA and EXTRA images read; false with the sentence.
  bool LoadSetImages(const TIniDocument& set, const std::string& setDir, std::string& errorText);

  // --- Registration ------------------------------------------------------------
  TDoubleImage IntraCrop, ExtraCrop;
  TRegistrationResult Registration;
  TPupilMappingResult PupilMapping;
  bool RegistrationEnabled() const { return Settings.Registration.Enabled; }
  TRegistrationMethod RegistrationMethod() const;
  void ClearRegistration();
  bool RegisteredCropsMatch() const;
  // "" when the pair can be calculated, else why not (with the registration
  // switched as given).
  std::string CheckPairReady() const { return CheckPairReady(RegistrationEnabled()); }
  std::string CheckPairReady(bool registrationEnabled) const;
  // No images, no registration, no pair warnings (the result stays).
  void ClearPair();
  // The registration of the pair; the disc diameter measured into Settings
  // when none is entered. Outcome texts: the shift and correlation lines too.
  TPairStepOutcome Register();
  std::string ShiftText, CorrelationText;
  // Without registration: both frames cut about one common centre; the
  // whole-pixel crops (for the diffraction model) when asked. Surrounds, when
  // given, receive the largest squares the crops are the centre of.
  void CentredCrops(TDoubleImage& intraCrop, TDoubleImage& extraCrop, TCropSurround* intraSurround = nullptr,
                    TCropSurround* extraSurround = nullptr, TDoubleImage* intraWhole = nullptr,
                    TDoubleImage* extraWhole = nullptr) const;

  // --- Automatic inputs ------------------------------------------------------------
  TDiscOptics DiscOptics() const;
  double DefocusFromDisc(double discDiameterPx) const;
  // Each writes the value it derives into Settings (and its Auto... text).
  std::string EstimateDiscDiameter();  // the status sentence, "" when nothing was measured
  std::string DeriveDefocusFromDisc();
  // Both, as before a solve; the last status sentence.
  std::string PrepareAutomaticInputs();

  // --- Calculation -----------------------------------------------------------------
  TPairGeometry PairGeometry;
  TWavefrontResult Result;
  bool HasResult = false;
  TAdvancedDiagnostics DmDiagnostics;  // of the last DM fit
  bool HasDmDiagnostics = false;
  std::string ResultNotes, ResultWarning;
  // Clipped disc pixels; why the pair carries no measurement (INTRA = EXTRA).
  std::string PairInputWarning, PairInputUnusable;
  double ResultSorOmega = std::numeric_limits<double>::quiet_NaN();
  TPairProvenance Provenance;
  // The artificial-star line of the last calculation ("" = unchanged).
  std::string StarCorrectionText;
  // The last calculation reached the pupil mask: ResultWarning, the pair's
  // input warnings and PairGeometry are those of this pair now.
  bool Checked = false;
  // The last calculation reached the fit proper (its failures are the fit's).
  bool Fitting = false;
  // The scales lines of the result notes.
  std::string InputScalesText(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop) const;
  // FITS header warnings of the pair against the instrument.
  std::string FitsWarningsText() const;
  // The calculation of the pair (registered crops or centred ones, mask,
  // geometry, the SOR or DM road, star correction). Failures of the fit
  // itself are thrown, with the previous result kept.
  TPairStepOutcome Solve(const TPairLongRun& longRun = {});
  // PrepareAutomaticInputs and Solve, as the window's Solve command and a job.
  TPairStepOutcome PrepareAndSolve(const TPairLongRun& longRun = {});
  // The status sentence of a finished calculation.
  std::string SolvedStatus() const;

  // A whole pair test headless: set file read, images loaded, registered when
  // the set asks, solved. False with the sentence.
  bool RunSetFile(const std::string& setFile, std::string& errorText, const TPairLongRun& longRun = {});

 private:
  void LoadPairImage(const std::string& fileName, bool intra);
  void NotePairInputWarnings(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop, const TByteMask& mask);
  // The discs each crop measured and their mean.
  void NoteDiscDefocusMismatch(double intraDiscPx, double extraDiscPx, double measuredDiscPx);
  void StampProvenance(const std::string& source, const std::string& backend, const std::string& summary);
  // The DM road of the calculation: the pair analysis of the prepared pair.
  void RunDiffractionModelRoad(const TPreparedPair& pair, const TSolverSettings& settings, const TPairLongRun& longRun);
  void ApplyStarCorrection(TWavefrontResult& result, const TInstrumentParams& instrument, double distanceM);
};
