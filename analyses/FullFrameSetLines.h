// The FullFrame lines of a set file (Key=Value) and the unattended run of a
// full-frame set: load both frames, detect and match, preselect, solve.
#pragma once

#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"

// The settings as the window's controls hold them: the four numbers as texts
// (interpreted only when used), the direction and the model as item indices.
struct TFullFrameSetSettings {
  std::string ThresholdSigma = "5.0";
  std::string MaxStars = "10";
  std::string MatchTolerancePx = "35";
  std::string Separation = "1.35";
  int Preselect = 0;  // 0 Horizontal, 1 Vertical, 2 Diagonal (\), 3 Diagonal (/)
  int Model = 0;      // 0 SOR, 1 DM
};
constexpr int kFullFrameModelCount = 2;

// Applies the keys present (ThresholdSigma, MaxStars, MatchTolerancePx,
// Separation, Preselect, Model); an index out of range or not a whole number is
// ignored, a missing key keeps the value.
void ReadFullFrameSetSettings(const std::vector<std::string>& lines, TFullFrameSetSettings& settings);
// Writes the six keys in that order, replacing a line of the same key or appending.
void WriteFullFrameSetSettings(const TFullFrameSetSettings& settings, std::vector<std::string>& lines);
// The numbers the detection uses: unreadable texts take 5, 20, 35 and 1.35 and
// the lower limits 2, 1, 2 and 1 apply; ',' or '.' as decimal separator.
void ApplyFullFrameSetSettings(const TFullFrameSetSettings& settings, TFullFrameDetectionOptions& options);

// The per-star options from the main window's multi-frame options: model,
// DM options, iterations, Zernike order, registration (half the largest shift,
// at least 3), EXTRA rotation, double pass and the five mode flags.
void FullFrameOptionsFromMultiFrame(const TMultiFrameOptions& multiFrame, TFullFrameOptions& options);

// The disc diameter a full-frame set types for its stars (px): its
// [Instrument] DiscDiameterPx when the set holds that key and it reads as a
// number above 0, else 0 (each star's own disc). A set without the key gets no
// disc from elsewhere: not the pair's default, not another pair's measure.
double FullFrameSetDiscPx(const std::string& setText);

// A FITS (first plane), PNG, TIFF, BMP or JPEG file as one grey image, with the
// photometric calibration when Calibrate is set (its description in Note).
// Raises a sentence when the file cannot be read (the reader's own sentence for
// FITS) or when the image carries no measurement (empty, flat, not finite,
// beyond any camera's values). Header receives the FITS header (an empty one
// for the picture formats) and Clipped the note on pixels at the camera's
// full scale (before the calibration), when they are given.
void LoadFullFrameImage(const std::string& fileName, bool calibrate, TDoubleImage& image, std::string& note,
                        TFitsHeader* header = nullptr, std::string* clipped = nullptr);

struct TFullFrameBatchResult {
  bool ResultsValid = false;
  std::string BatchError;  // the first message of the run
  std::string IntraFileName, ExtraFileName;
  TFullFrameSetSettings Settings;
  TFullFrameStarArray Stars;
  double ShiftX = 0, ShiftY = 0;
  int IntraWidth = 0, IntraHeight = 0, ExtraWidth = 0, ExtraHeight = 0;
  TWavefrontResult FieldResult;
  TPairGeometry FieldGeometry;
  TFullFrameStatistics Statistics;
  // What the checks of the two frames found: pixels at the full scale, a
  // cube or a mosaic read as one grey plane, header values that differ from
  // the instrument's. The grade of the result follows them.
  std::string InputWarnings;
  // Why the pair of frames carries no measurement (INTRA = EXTRA): the grade
  // falls to LOW whatever the figures say.
  std::string UnusableInput;
};

// The whole unattended run: settings, images, detection (with the
// preselection), analysis. Never raises: every failure becomes BatchError with
// the sentences of the window ("FullFrame: ...", "FullFrame analysis: ...").
void RunFullFrameBatch(const std::string& intraFile, const std::string& extraFile,
                       const std::vector<std::string>& lines, const TInstrumentParams& instrument, double obstruction,
                       int defocusSign, bool calibrate, const TFullFrameOptions& options, TFullFrameBatchResult& result,
                       const TFullFrameProgress& progress = nullptr);

// The star table and the field statistics as protocol lines.
void BuildFullFrameProtocol(const TFullFrameBatchResult& result, std::vector<std::string>& lines);
