// A multi-plane task: the images with their signed focus positions, the
// instrument, the detector figures and the reconstruction options of one joint
// reconstruction; its task file (".mpd", INI text written with '.' numbers);
// the conversion into measurement planes and a pupil model; and the call that
// runs one reconstruction.
//
// Task files may come from Windows: paths with drive letters or backslashes
// and CR LF line ends are read as well as Linux-written ones.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionResults.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

class TIniDocument;

struct TDiffractionTaskPlane {
  std::string File;
  bool Use = true;
  bool PositionKnown = false;
  double PositionMm = std::numeric_limits<double>::quiet_NaN();  // z < 0 intra, z > 0 extra
  TPlanePositionSource PositionSource = TPlanePositionSource::ppsUnknown;
  double PositionSigmaMm = 0.0;  // 0 = the position is fixed
  double Weight = 1.0;
  double WavelengthNm = 0.0;  // 0 = the task's wavelength
};
using TDiffractionTaskPlaneArray = std::vector<TDiffractionTaskPlane>;

struct TDiffractionTaskData {
  TDiffractionTaskPlaneArray Planes;
  double ApertureMm = 200.0;
  double FocalLengthMm = 1000.0;
  double PixelSizeUm = 3.76;
  double Binning = 1.0;  // 0 or less counts as 1 where it is used
  double WavelengthNm = 550.0;
  double Obstruction = 0.0;
  double GainElectronsPerADU = 0.0;
  double ReadNoiseElectrons = 0.0;
  double SaturationADU = 0.0;
  bool VarianceAuto = true;  // only restores the window's "auto" noise choice
  TDiffractionOptions Options;
};

// Loads one plane image; true when loaded, else false with a sentence.
using TPlaneImageLoader = std::function<bool(const std::string& fileName, TDoubleImage& image, std::string& errorText)>;

void DefaultDiffractionTask(TDiffractionTaskData& task);
// Appends a plane with the values of a new plane for this file.
void AddTaskPlane(TDiffractionTaskPlaneArray& planes, const std::string& fileName);

// Writes the task file in one step; a file system failure raises.
void SaveDiffractionTask(const TDiffractionTaskData& task, const std::string& fileName);
// Reads a task file; raises "Task file not found: <name>" or
// "Unknown multi-plane task format <n> in <name>". Single values never fail.
void LoadDiffractionTask(TDiffractionTaskData& task, const std::string& fileName);
// The same for a document already read; FileName names the task folder and
// the file in messages. A count of more than 1000 planes fails as damaged.
void ReadDiffractionTask(TDiffractionTaskData& task, const TIniDocument& ini, const std::string& fileName);

// Measurement planes and pupil model of a task. Images[i] belongs to plane i
// (the list may be shorter); a used plane without an image is loaded through
// the loader, which may be empty ("No image loader for <path>").
void BuildMeasurementPlanes(const TDiffractionTaskData& task, const std::vector<TDoubleImage>& images,
                            const TPlaneImageLoader& loader, TMeasurementPlaneArray& planes, TPupilModel& pupil);
// Builds the planes and runs one reconstruction; every failure, the stop
// request included, passes to the caller.
void RunDiffractionTask(TWavefrontResult& result, const TDiffractionTaskData& task,
                        const std::vector<TDoubleImage>& images, const TPlaneImageLoader& loader,
                        TDiffractionDiagnostics& diagnostics);

// Shortest text of at most 15 significant digits with '.', whatever the locale.
std::string FloatToDotText(double value);
// The number in Text (blanks and control characters around it removed, '.'
// the only decimal separator); Default when it is not a number.
double DotTextToFloat(const std::string& text, double defaultValue);
// The source whose task-file word ("unknown", "explicit", "focuser", "legacy",
// "disc") equals Text without regard to case; ppsExplicit for any other text.
TPlanePositionSource PositionSourceFromKey(const std::string& text);
// The task-file word of a source.
std::string PositionSourceKey(TPlanePositionSource source);
