// Pairing of INTRA and EXTRA frames and the per-frame disc and defocus
// operations around it. The analysis and the pairing preview use the same
// routine, so both always show the same pairs.
#include <algorithm>
#include <cmath>

#include "analyses/MultiFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierDiscMeasure.h"

// An empty item is dropped, and the separator goes in only when text already holds something, so
// callers can append without checking first: "a" followed by "b" gives "a; b".
void AppendWarning(std::string& text, const std::string& item) {
  if (item.empty()) return;
  if (!text.empty()) text += "; ";
  text += item;
}

// Turns a zero-based index into the one-based number a user sees. An index outside the array does
// not raise an error; it gives the same label with an empty name and side 0.
std::string FrameLabel(const TRoddierFrameArray& frames, int index) {
  std::string name;
  int side = 0;
  if (index >= 0 && index < static_cast<int>(frames.size())) {
    name = frames[index].FileName;
    side = frames[index].Side;
    // Cutting at the last slash, backslash or colon removes either style of path and also a bare
    // drive prefix, so "C:\img\a.fit" and "C:a.fit" both end as "a.fit".
    const auto cut = name.find_last_of("/\\:");
    if (cut != std::string::npos) name = name.substr(cut + 1);
  }
  return Fmt("#%d %s %s", index + 1, FrameSideLabel(side), name);
}

std::string UnpairedFramesText(const TRoddierFrameArray& frames, const TUnpairedFrameArray& unpaired) {
  std::string text;
  // Entries whose index is not in frames are left out, since FrameLabel would give them a number
  // but no file name.
  for (const auto& u : unpaired)
    if (u.FrameIndex >= 0 && u.FrameIndex < static_cast<int>(frames.size()))
      AppendWarning(text, FrameLabel(frames, u.FrameIndex) + ": " + u.Reason);
  return text;
}

void AddUnpairedFrame(TUnpairedFrameArray& unpaired, int frameIndex, const std::string& reason) {
  unpaired.push_back(TUnpairedFrame{frameIndex, reason});
}

void MeasureFrameDiscs(TRoddierFrameArray& frames, double obstruction) {
  for (auto& f : frames) {
    ThrowIfCalculationStopped();
    // Zero means not measured. The fields are cleared before the checks so that a frame without an
    // image, or one whose measurement fails, does not keep values from an earlier run.
    f.MeasuredDiscPx = f.MeasuredDiscSigmaPx = f.DiscCentroidX = f.DiscCentroidY = 0;
    if (f.Image.Width() < 1) continue;
    TDiscMeasurement d;
    if (!MeasureDisc(f.Image, obstruction, d)) continue;
    f.MeasuredDiscPx = d.DiameterPx;
    f.MeasuredDiscSigmaPx = d.DiameterSigmaPx;
    f.DiscCentroidX = d.CentroidX;
    f.DiscCentroidY = d.CentroidY;
  }
}

// Last resort of ResolveDiscDiameter, used when EstimateDiscDiameter gives nothing usable. It
// returns 0 instead of raising an error when the image is too small, flat, or has too few bright
// pixels.
double ThresholdDiscDiameter(const TDoubleImage& image) {
  const int w = image.Width(), h = image.Height();
  if (w < 16 || h < 16) return 0;
  // The border is an eighth of the shorter side, limited to 2 to 12 px: a 64 px side gives 8, a
  // 200 px side gives 25 and is cut to 12. The mean of this frame of pixels is taken as the
  // background, which assumes the disc stays clear of the edge.
  const int b = std::clamp(std::min(w, h) / 8, 2, 12);
  double sum = 0;
  long long count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < b || x >= w - b || y < b || y >= h - b) {
        sum += image[y][x];
        ++count;
      }
  const double background = count > 0 ? sum / static_cast<double>(count) : 0;
  double peak = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) peak = std::max(peak, image[y][x] - background);
  // Beyond this point the peak is positive, so the threshold is too, and each weight summed below
  // is above zero.
  if (peak <= 0) return 0;
  const double threshold = 0.15 * peak;
  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double e = image[y][x] - background;
      // Only pixels at 15 percent of the peak or more count, so the faint background cannot pull
      // the centroid. With a peak of 1000 above background the limit is 150.
      if (e >= threshold) {
        sw += e;
        sx += e * x;
        sy += e * y;
      }
    }
  if (sw <= 0) return 0;
  const double cx = sx / sw, cy = sy / sw;
  double largest = 0;
  int pixels = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (image[y][x] - background >= threshold) {
        ++pixels;
        // The radius is the distance from the centroid to the farthest bright pixel, so the dark
        // centre of an obstructed disc does not reduce it.
        largest = std::max(largest, std::hypot(x - cx, y - cy));
      }
  if (pixels < 30) return 0;
  return 2 * largest;
}

// Passes on only the typed diameter of the frame. The image is a separate argument, and the
// frame's stored MeasuredDiscPx is not consulted.
double ResolveDiscDiameter(const TRoddierFrame& frame, const TDoubleImage& image, double obstruction, double scale,
                           int& source, double& sigmaPx, const TDiscOptics& optics) {
  return ResolveDiscDiameter(frame.DiscDiameterPx, image, obstruction, scale, source, sigmaPx, optics);
}

// Tries a typed value, then EstimateDiscDiameter, then the threshold estimate, and raises an error
// if none exceeds 4 px. The source tells which one won: 1 typed, 2 or 4 the estimate depending on
// fromMeasurement, 3 threshold. sigmaPx stays 0 except for the estimate.
double ResolveDiscDiameter(double typedPx, const TDoubleImage& image, double obstruction, double scale, int& source,
                           double& sigmaPx, const TDiscOptics& optics) {
  source = 0;
  sigmaPx = 0;
  if (typedPx < 0) RaiseError("Disc diameter must not be negative.");
  if (typedPx > 0) {
    // Zero asks for automatic detection, but a typed value above 0 and up to 4 is an error; it
    // does not fall through to the automatic steps.
    if (!(typedPx > 4)) RaiseError("Entered disc diameter must be greater than 4 px.");
    source = 1;
    // Only the typed value is scaled, because the threshold diameter is already in pixels of the
    // image passed in. A typed 100 px with scale 0.5 gives 50 px.
    return typedPx * scale;
  }
  double sigma = 0;
  bool fromMeasurement = false;
  const double estimate = EstimateDiscDiameter(image, obstruction, sigma, fromMeasurement, optics);
  if (estimate > 4) {
    source = fromMeasurement ? 2 : 4;
    sigmaPx = sigma;
    return estimate;
  }
  const double threshold = ThresholdDiscDiameter(image);
  if (threshold > 4) {
    source = 3;
    return threshold;
  }
  RaiseError(
      "Automatic disc-diameter detection failed (disc fit and threshold estimate). Enter a diameter greater than 4 "
      "px.");
}

void BuildCentredPupilMask(const TDoubleImage& image, double diameterPx, double obstruction, TByteMask& mask,
                           double& radiusPx, double& pixelCount) {
  const int w = image.Width(), h = image.Height();
  if (w < 5 || h < 5) RaiseError("Empty or too-small image.");
  // Coordinates refer to pixel centres: a width of 101 has its centre at 50, a width of 100 at
  // 49.5, between two pixels.
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  const double r = diameterPx / 2;
  // Keeps at least one pixel between the mask and the outermost pixel centres. A 101 x 101 image
  // allows a radius of 49, a diameter of 98 px.
  if (r > std::min(cx, cy) - 1) RaiseError("The pupil mask does not fit inside the image.");
  mask = BuildPupilMask(w, h, cx, cy, r, r * obstruction);
  radiusPx = r;
  pixelCount = MaskPixelCount(mask);
}

// Geometric light cone: the disc diameter in mm times the focal ratio. 200 px of 5 um, unbinned,
// are 1 mm; at f/10 that means 10 mm of defocus. Returns 0 when an input is missing, which
// ResolveFrameDefocus reads as unknown.
double DefocusFromDiscDiameter(double diameterPx, const TInstrumentParams& in) {
  if (diameterPx <= 0 || in.ApertureMm <= 0 || in.FocalLengthMm <= 0 || in.PixelSizeUm <= 0 || in.Binning <= 0)
    return 0;
  return diameterPx * (in.PixelSizeUm * in.Binning) / 1000 * (in.FocalLengthMm / in.ApertureMm);
}

// The frame's own value goes before the instrument's, and the disc comes last. The source codes 1,
// 2, 3 and 0 for none steer PairingDistance, so the two must change together. The result is a
// magnitude; the sign is dropped.
double ResolveFrameDefocus(const TRoddierFrame& frame, double diameterPx, const TInstrumentParams& instrument,
                           int& source) {
  if (std::fabs(frame.DefocusAbsMm) > 0) {
    source = 1;
    return std::fabs(frame.DefocusAbsMm);
  }
  if (std::fabs(instrument.DefocusMm) > 0) {
    source = 2;
    return std::fabs(instrument.DefocusMm);
  }
  const double d = DefocusFromDiscDiameter(diameterPx, instrument);
  if (d > 0) {
    source = 3;
    return d;
  }
  source = 0;
  return 0;
}

// Harmonic mean of the two distances: 10 and 15 mm give 300 / 25 = 12 mm. If one is not positive,
// the other is returned alone.
double EffectiveDefocus(double a, double b) {
  if (a <= 0 || b <= 0) return std::max(a, b);
  return 2 * a * b / (a + b);
}

TPairingKey MakePairingKey(const TRoddierFrame& frame, const TInstrumentParams& instrument, double obstruction) {
  TPairingKey key;
  double diameter = frame.DiscDiameterPx;
  // A typed diameter makes the measurement unnecessary as well, and a defocus from the frame or
  // the instrument would win in ResolveFrameDefocus anyway.
  if (!(diameter > 0) && std::fabs(frame.DefocusAbsMm) <= 0 && std::fabs(instrument.DefocusMm) <= 0 &&
      frame.Image.Width() > 0) {
    // Measured only when the disc is what decides: it is the costly source.
    TDiscMeasurement d;
    if (MeasureDisc(frame.Image, obstruction, d)) diameter = d.DiameterPx;
  }
  int source = 0;
  const double value = ResolveFrameDefocus(frame, diameter, instrument, source);
  if (value > 0) {
    key.DefocusAbsMm = value;
    key.DefocusSource = source;
  }
  return key;
}

// Returns the defocus difference in mm, or -1 if the two frames must not be paired. kind becomes 1
// only for a pair accepted through the asymmetry limit.
double PairingDistance(const TPairingKey& in, const TPairingKey& ex, const TMultiFrameOptions& options, int& kind) {
  kind = 0;
  // Two frames of unknown defocus match at distance 0, which leaves the choice to the load order
  // in CandidateBefore. An unknown one is not paired with a known one.
  if (in.DefocusSource == 0 || ex.DefocusSource == 0) return (in.DefocusSource == 0 && ex.DefocusSource == 0) ? 0 : -1;
  const double d = std::fabs(in.DefocusAbsMm - ex.DefocusAbsMm);
  const double mean = (in.DefocusAbsMm + ex.DefocusAbsMm) / 2;
  if (in.DefocusSource == 3 || ex.DefocusSource == 3) {
    // A disc-derived defocus is less exact, so the limit grows with the distance: 10 and 11.2 mm
    // have a mean of 10.6 and a limit of at least 1.59, and pass with a difference of 1.2.
    const double limit = std::max(options.PairingToleranceMm, 0.15 * mean);
    return d <= limit ? d : -1;
  }
  if (d <= options.PairingToleranceMm + 1e-12) return d;
  // Asymmetry is the difference over the mean: 10 and 12 mm give 2 / 11 = 0.18. The tiny addend
  // keeps rounding from rejecting a value exactly on the limit.
  if (options.PairingMode == pmAllowAsymmetric && mean > 0 && d / mean <= options.MaxAsymmetry + 1e-12) {
    kind = 1;
    return d;
  }
  return -1;
}

// Distances that differ by less than a picometre count as equal; as whole
// picometres they order as a sort needs (a tolerance compared pairwise does
// not: it is not transitive).
long long DistanceStep(double distanceMm) { return std::llround(distanceMm * 1e9); }

// Orders by distance, then by how far apart the frames stand in their own side's load order, then
// by INTRA order. Equal candidates give false both ways, as the sort and heap require.
bool CandidateBefore(const TCandidate& a, const TCandidate& b, const std::vector<TPairingKey>& intraKeys) {
  const long long da = DistanceStep(a.DistanceMm), db = DistanceStep(b.DistanceMm);
  if (da != db) return da < db;
  if (a.OrderDistance != b.OrderDistance) return a.OrderDistance < b.OrderDistance;
  return intraKeys[a.IntraKey].SideOrder < intraKeys[b.IntraKey].SideOrder;
}

void PairFramesManually(const TRoddierFrameArray& frames, TFramePairIndexArray& pairs, TUnpairedFrameArray& unpaired) {
  pairs.clear();
  unpaired.clear();
  const int n = static_cast<int>(frames.size());
  std::vector<bool> handled(frames.size(), false);
  for (int i = 0; i < n; ++i) {
    if (!frames[i].Use || handled[i]) continue;
    if (frames[i].PairId <= 0) {
      AddUnpairedFrame(unpaired, i, "manual pairing: no pair number assigned");
      handled[i] = true;
      continue;
    }
    int intraCount = 0, extraCount = 0, firstIntra = -1, firstExtra = -1;
    // Starting at i is enough: an earlier used frame with the same number would already have
    // marked this one as handled.
    for (int j = i; j < n; ++j) {
      if (!frames[j].Use || frames[j].PairId != frames[i].PairId) continue;
      handled[j] = true;
      if (frames[j].Side == 0) {
        if (intraCount++ == 0) firstIntra = j;
      } else if (extraCount++ == 0) {
        firstExtra = j;
      }
    }
    // Kind 2 marks a manual pair. Defocus is not compared here, so the user's numbers decide
    // alone.
    if (intraCount == 1 && extraCount == 1) {
      pairs.push_back(TFramePairIndex{firstIntra, firstExtra, 2});
      continue;
    }
    const std::string reason = Fmt("manual pair %d has %d INTRA and %d EXTRA frame(s), exactly one of each is required",
                                   frames[i].PairId, intraCount, extraCount);
    // The whole group is refused, with one reason for all its frames, instead of choosing among
    // duplicates.
    for (int j = i; j < n; ++j)
      if (frames[j].Use && frames[j].PairId == frames[i].PairId) AddUnpairedFrame(unpaired, j, reason);
  }
}

// pairs and unpaired are rebuilt, while warnings is only appended to. Manual mode goes its own way
// and adds no warnings.
void PairFrames(const TRoddierFrameArray& frames, const TInstrumentParams& instrument, double obstruction,
                const TMultiFrameOptions& options, std::string& warnings, TFramePairIndexArray& pairs,
                TUnpairedFrameArray& unpaired) {
  if (options.PairingMode == pmManual) {
    PairFramesManually(frames, pairs, unpaired);
    return;
  }
  pairs.clear();
  unpaired.clear();
  std::vector<TPairingKey> intra, extra;
  int fromDisc = 0, none = 0;
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    if (!frames[i].Use) continue;
    ThrowIfCalculationStopped();  // a disc may be measured for the key
    TPairingKey key = MakePairingKey(frames[i], instrument, obstruction);
    key.FrameIndex = i;
    auto& list = frames[i].Side == 0 ? intra : extra;
    // The position is counted per side, so the first INTRA and the first EXTRA frame both get 0
    // however the sides are mixed in the list.
    key.SideOrder = static_cast<int>(list.size());
    list.push_back(key);
    if (key.DefocusSource == 3) ++fromDisc;
    if (key.DefocusSource == 0) ++none;
  }
  if (fromDisc > 0)
    AppendWarning(warnings,
                  Fmt("%d frame(s) without defocus: paired by the disc-derived defocus as symmetric pairs", fromDisc));
  if (none > 0)
    AppendWarning(warnings, Fmt("%d frame(s) without defocus and without disc geometry: paired in load order", none));

  // The candidates are taken best first, a pair kept when both of its frames
  // are still free. Each INTRA frame's own candidates are sorted (a stop
  // request is looked at between them); the rows are then merged through a
  // heap of their best free candidates. A row goes as soon as its INTRA frame
  // is paired, so with many frames of one defocus the merge ends after about
  // one candidate per frame instead of walking n squared of them.
  std::vector<std::vector<TCandidate>> rows(intra.size());
  for (int a = 0; a < static_cast<int>(intra.size()); ++a) {
    ThrowIfCalculationStopped();
    std::vector<TCandidate>& row = rows[a];
    for (int b = 0; b < static_cast<int>(extra.size()); ++b) {
      int kind = 0;
      const double d = PairingDistance(intra[a], extra[b], options, kind);
      if (d < 0) continue;
      row.push_back(TCandidate{a, b, d, std::abs(intra[a].SideOrder - extra[b].SideOrder), kind});
    }
    // Equal candidates keep their order: EXTRA frames as loaded.
    std::stable_sort(row.begin(), row.end(),
                     [&](const TCandidate& x, const TCandidate& y) { return CandidateBefore(x, y, intra); });
  }
  // The heap holds (row, position) of each row's next candidate; the best on
  // top, ties in INTRA order as the rows are (CandidateBefore ends there).
  std::vector<std::pair<int, std::size_t>> heads;
  // The standard heap keeps the greatest element on top, so the arguments are swapped to bring the
  // best candidate there.
  auto worse = [&](const std::pair<int, std::size_t>& x, const std::pair<int, std::size_t>& y) {
    return CandidateBefore(rows[y.first][y.second], rows[x.first][x.second], intra);
  };
  for (int a = 0; a < static_cast<int>(rows.size()); ++a)
    if (!rows[a].empty()) heads.emplace_back(a, 0);
  std::make_heap(heads.begin(), heads.end(), worse);
  std::size_t pops = 0;
  while (!heads.empty()) {
    if ((++pops & 0xFFFF) == 0) ThrowIfCalculationStopped();
    std::pop_heap(heads.begin(), heads.end(), worse);
    // The head is copied out before pop_back destroys it.
    auto [a, at] = heads.back();
    heads.pop_back();
    const TCandidate& c = rows[a][at];
    // The EXTRA frame went to a better candidate, so the row moves on to its next one. A row that
    // runs out leaves its INTRA frame unpaired for explain below.
    if (extra[c.ExtraKey].Paired) {
      if (at + 1 < rows[a].size()) {
        heads.emplace_back(a, at + 1);
        std::push_heap(heads.begin(), heads.end(), worse);
      }
      continue;
    }
    intra[c.IntraKey].Paired = extra[c.ExtraKey].Paired = true;
    pairs.push_back(TFramePairIndex{intra[c.IntraKey].FrameIndex, extra[c.ExtraKey].FrameIndex, c.Kind});
    // Frees the row's memory. It must come after the last use of c, which refers into this row.
    std::vector<TCandidate>().swap(rows[a]);  // the row is done
  }
  // Pairs were found best first; they are put back in INTRA frame order for numbering and display.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const TFramePairIndex& a, const TFramePairIndex& b) { return a.IntraIndex < b.IntraIndex; });

  auto explain = [&](std::vector<TPairingKey>& own, std::vector<TPairingKey>& other, const char* otherName,
                     const char* surplus) {
    for (const auto& k : own) {
      if (k.Paired) continue;
      int best = -1;
      double bestD = 0;
      for (int j = 0; j < static_cast<int>(other.size()); ++j) {
        if (other[j].Paired) continue;
        const double d = std::fabs(k.DefocusAbsMm - other[j].DefocusAbsMm);
        // Strictly smaller, so the first loaded of several equally near frames is named.
        if (best < 0 || d < bestD) {
          best = j;
          bestD = d;
        }
      }
      if (best >= 0)
        AddUnpairedFrame(unpaired, k.FrameIndex,
                         Fmt("nearest free %s differs by %.4f mm (tolerance %.4f mm, mode %s)", otherName, bestD,
                             options.PairingToleranceMm, PairingModeLabel(options.PairingMode)));
      else
        AddUnpairedFrame(unpaired, k.FrameIndex, surplus);
    }
  };
  explain(intra, extra, "EXTRA", "no free EXTRA frame left (surplus INTRA)");
  explain(extra, intra, "INTRA", "no free INTRA frame left (surplus EXTRA)");
}
