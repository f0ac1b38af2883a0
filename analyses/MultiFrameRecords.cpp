// Defaults, labels and the small operations on frame arrays.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "imaging/FitsSimple.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore_Advanced.h"

// Hands out a reference to one string shared by the whole program, so a value assigned through it
// is what later callers read. As a function-local static it is built on the first call, whatever
// order other static objects start in.
std::string& MultiFrameProgramVersion() {
  static std::string version;
  return version;
}

// Resets the whole record first, so a field not set below falls back to its initializer in the
// struct. A caller that wants other values must change them after this call, as SolveSorStartPair
// does; anything set before it is lost.
void DefaultMultiFrameOptions(TMultiFrameOptions& o) {
  o = TMultiFrameOptions{};
  DefaultAdvancedOptions(o.Advanced);
  o.Model = mfmSOR;
  o.MaxShiftPx = 40;
  o.Iterations = 2500;
  o.ZernikeOrder = 8;
  o.SubPixelStep = 0.05;
  o.RotateExtra180 = true;
  o.UseRegistration = true;
  o.AutoCollimation = false;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = true;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = false;
  o.RobustSigmaLimit = 3.5;
  // -1 is the lowest value a correlation coefficient can take, so this default sets no real
  // minimum.
  o.MinCorrelation = -1.0;
  o.UseMedian = true;
  o.SubPixelRadius = 1;
  o.SORRelaxation = kDefaultSorRelaxation;
  o.ArtificialStarDistanceM = 0;
  o.PairingMode = pmSymmetric;
  o.PairingToleranceMm = 0.05;
  o.MaxAsymmetry = 0.5;
  o.RegistrationMethod = TRegistrationMethod::rmDiscCentroid;
  o.ScaleToCommonPupil = true;
  o.DiameterRatioTolerance = 0.1;
  o.GeometryTolerance = 0.05;
  o.RejectInconsistentPairs = false;
  o.AutoModelByAsymmetry = false;
  // A fraction here, but a percentage in set files, where 0.3 is written as 30.
  o.AsymmetryThreshold = 0.3;
  o.CombineWeighting = cwResidual;
  o.GroupCombination = gcConsistentGroupsOnly;
  // 0 stands for no fixed tolerance: TestDefocusDrift then takes a hundredth of the wavelength,
  // such as 5.5 nm at 550 nm.
  o.GroupDriftToleranceNm = 0;
  o.RobustMinRelativeDeviation = 0.25;
}

// Side is the one field carried over the reset, so it may be set before or after this call;
// everything else stored earlier is lost.
void InitRoddierFrame(TRoddierFrame& f) {
  const std::int32_t side = f.Side;
  f = TRoddierFrame{};
  f.Side = side;
  f.Use = true;
}

void AppendRoddierFrame(TRoddierFrameArray& frames, const TRoddierFrame& frame) { frames.push_back(frame); }

// An index outside the array changes nothing. Later frames move down one place, so frame indices
// held in earlier pair results or statistics no longer fit and must not be given to
// ApplyFrameStates.
void DeleteRoddierFrame(TRoddierFrameArray& frames, int index) {
  if (index < 0 || index >= static_cast<int>(frames.size())) return;
  frames.erase(frames.begin() + index);
}

void ResetFrameStates(TRoddierFrameArray& frames) {
  for (auto& f : frames) {
    f.State = 0;
    f.StatusText = f.Use ? "" : "disabled - not used";
  }
}

// Resets every frame, then writes the unpaired frames and after them the pairs, so a frame named
// in both shows its pair and a frame in several pairs shows the last one. A used frame that
// nothing names keeps state 0 and gets only a text.
void ApplyFrameStates(TRoddierFrameArray& frames, const TRoddierPairResultArray& pairs,
                      const TMultiFrameStatistics& statistics) {
  ResetFrameStates(frames);
  const int n = static_cast<int>(frames.size());
  std::vector<bool> named(frames.size(), false);
  for (const auto& u : statistics.Unpaired) {
    if (u.FrameIndex < 0 || u.FrameIndex >= n) continue;
    frames[u.FrameIndex].State = 2;
    frames[u.FrameIndex].StatusText = "not paired: " + u.Reason;
    named[u.FrameIndex] = true;
  }
  for (const auto& p : pairs) {
    const std::string text =
        p.Used ? Fmt("OK (%s, group %d, weight %.3f)", MultiFrameModelLabel(p.Model), p.Group, p.Weight)
               : p.RejectReason;
    // The codes are those FrameStateLabel reads: an accepted pair marks its frames 1, a failed one
    // 3, and one that was merely turned down 2.
    const int state = p.Used ? 1 : (p.Failed ? 3 : 2);
    for (int idx : {p.IntraIndex, p.ExtraIndex}) {
      if (idx < 0 || idx >= n) continue;
      frames[idx].StatusText = text;
      frames[idx].State = state;
      named[idx] = true;
    }
  }
  for (int i = 0; i < n; ++i)
    if (frames[i].Use && !named[i]) frames[i].StatusText = "not used in this analysis";
}

// Disabled frames keep their state and text, so an error of the run does not show on frames that
// took no part in it.
void MarkFramesError(TRoddierFrameArray& frames, const std::string& text) {
  for (auto& f : frames)
    if (f.Use) {
      f.State = 3;
      f.StatusText = text;
    }
}

std::string FrameSideLabel(int code) {
  switch (code) {
    case 0: return "INTRA";
    case 1: return "EXTRA";
    default: return "Unknown";
  }
}

std::string FrameStateLabel(int code) {
  switch (code) {
    case 0: return "Loaded";
    case 1: return "Analyzed";
    case 2: return "Rejected";
    case 3: return "Error";
    default: return "Unknown";
  }
}

std::string DefocusSourceLabel(int code) {
  switch (code) {
    case 1: return "frame";
    case 2: return "instrument";
    case 3: return "derived from disc";
    default: return "unknown";
  }
}

std::string DiscSourceLabel(int code) {
  switch (code) {
    case 1: return "entered";
    case 2: return "robust disc fit";
    case 3: return "threshold estimate";
    case 4: return "disc fit (fallback)";
    default: return "unknown";
  }
}

std::string PairKindLabel(int code) {
  switch (code) {
    case 0: return "symmetric";
    case 1: return "asymmetric";
    case 2: return "manual";
    default: return "unknown";
  }
}

std::string PairingModeLabel(int mode) {
  switch (mode) {
    case pmSymmetric: return "symmetric";
    case pmAllowAsymmetric: return "asymmetric allowed";
    case pmManual: return "manual";
    default: return "unknown";
  }
}

std::string MultiFrameModelLabel(int model) {
  switch (model) {
    case mfmSOR: return "SOR Neumann";
    case mfmDiffraction: return "DM (diffraction model)";
    default: return "Unknown";
  }
}

// Builds the format from the count, so 3 decimals give "%.3f" and a negative count is taken as 0.
// NaN, which the statistics use for a missing value, and infinities become "n/a".
std::string FormatOrNa(double value, int decimals) {
  if (!std::isfinite(value)) return "n/a";
  return Fmt("%." + std::to_string(decimals < 0 ? 0 : decimals) + "f", value);
}

namespace {

// What the run holds per pixel of a frame, in bytes: the frame as doubles and
// about seven more copies of its size over the run (measured on sets of
// thousands of small frames: 6.5 copies at the combination).
constexpr std::int64_t kBytesPerFramePixel = std::int64_t{8} * 8;
// Room for the transforms and the outputs beyond the frames (the program
// itself is already counted as used).
constexpr std::int64_t kBaseBytes = 64LL << 20;

// Pixels of a FITS file's first image by its header; -1 when it is no FITS
// file or the header cannot be read.
std::int64_t FitsPixels(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return -1;
  // n1 starts at -1 so that a header without NAXIS1 can be told from an image. The other axes
  // start at 1, so a two-axis header of 1920 x 1080 gives 2,073,600 pixels.
  std::int64_t n1 = -1, n2 = 1, n3 = 1;
  char card[80];
  // A FITS header comes in blocks of 36 cards of 80 characters; the search gives up after 20
  // blocks without an END card.
  for (int i = 0; i < 36 * 20 && in.read(card, 80); ++i) {
    const std::string_view c(card, 80);
    if (i == 0 && FitsCardKeyword(c) != "SIMPLE") return -1;
    const std::string key = FitsCardKeyword(c);
    if (key == "END") return n1 < 0 ? -1 : n1 * n2 * n3;
    double v = 0;
    if ((key == "NAXIS1" || key == "NAXIS2" || key == "NAXIS3") && ParseFitsFloat(FitsCardValue(c), v) && v >= 0 &&
        v < 1e9) {
      (key == "NAXIS1" ? n1 : key == "NAXIS2" ? n2 : n3) = static_cast<std::int64_t>(v);
    }
  }
  return -1;
}

std::string GigabytesText(std::int64_t bytes) { return Fmt("%.1f GB", static_cast<double>(bytes) / 1e9); }

}  // namespace

// A file without a readable FITS header counts its size in bytes as its pixels, and one whose size
// cannot be read counts as 0. One frame of 1920 x 1080 needs 2,073,600 * 64 = 132.7 million bytes
// on top of the fixed base.
std::int64_t EstimateMultiFrameMemoryBytes(const std::vector<std::string>& files, std::int64_t* pixels) {
  std::int64_t total = 0;
  for (const std::string& file : files) {
    std::int64_t n = FitsPixels(file);
    if (n < 0) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file, ec);
      n = ec ? 0 : static_cast<std::int64_t>(size);
    }
    total += n;
  }
  if (pixels) *pixels = total;
  return kBaseBytes + total * kBytesPerFramePixel;
}

// Gives the smaller of what the system reports as available and what the process limit still
// leaves, or -1 when neither is known.
std::int64_t AvailableMemoryBytes() {
  std::int64_t available = -1;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t kb = 0;
  std::string unit;
  while (meminfo >> key >> kb >> unit)
    if (key == "MemAvailable:") {
      available = kb * 1024;
      break;
    }
  rlimit limit{};
  // This limit is on address space, not on memory in use, so the size already mapped (VmSize) is
  // taken off: a 4 GB limit with 1 GB mapped leaves 3 GB.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::int64_t used = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) used = std::stoll(line.substr(7)) * 1024;
    const std::int64_t left = static_cast<std::int64_t>(limit.rlim_cur) - used;
    if (available < 0 || left < available) available = left < 0 ? 0 : left;
  }
  return available;
}

// An empty text means the run may go ahead, which is also the answer when the available memory is
// unknown (negative) or exactly equals the need.
std::string MultiFrameMemoryRefusal(const std::vector<std::string>& files, std::int64_t availableBytes) {
  if (availableBytes < 0) return "";
  std::int64_t pixels = 0;
  const std::int64_t need = EstimateMultiFrameMemoryBytes(files, &pixels);
  if (need <= availableBytes) return "";
  return Fmt("the set's %d frames (%.0f million pixels) need about %s of memory, but only %s is free: analyse "
             "fewer frames at a time, or crop them to the star",
             static_cast<int>(files.size()), static_cast<double>(pixels) / 1e6, GigabytesText(need),
             GigabytesText(availableBytes));
}
