/*
 * Turns a pair of images and a mask into a per-pixel difference signal: background and flux levels
 * come first, then the scaled difference on each mask pixel, and the mask mean is removed last.
 * BuildCurvatureSource checks the pair, copies the switches once and passes them to
 * CurvatureSourceWith, which takes the legacy or the folding path. The switches and the published
 * report share one non-recursive mutex, so code holding it must not call the accessors, which lock
 * it themselves.
 */
#include "roddier/RoddierCurvature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierEdge.h"

namespace {

std::mutex gLock;
TSorEdgeSettings gSettings;
std::string gReport;

[[noreturn]] void RaiseZeroFlux() { throw EKelvoError("Zero flux after background subtraction."); }

// Shifts the mask pixels so that they sum to zero up to rounding; other pixels keep their value.
// Both buffers are walked by flat index, so image and mask must have the same width.
void RemoveMaskMean(TDoubleImage& source, const TByteMask& mask) {
  double sum = 0;
  std::size_t n = 0;
  const std::uint8_t* m = mask.Data();
  double* s = source.Data();
  const std::size_t size = std::min(source.Size(), mask.Size());
  for (std::size_t i = 0; i < size; ++i)
    if (m[i]) {
      sum += s[i];
      ++n;
    }
  if (n == 0) return;
  const double mean = sum / static_cast<double>(n);
  for (std::size_t i = 0; i < size; ++i)
    if (m[i]) s[i] -= mean;
}

// Normalised, background-free intensities of a pair at one pixel.
struct TPairLevels {
  double bI, bE, fI, fE;
  double I(const TDoubleImage& img, int x, int y) const { return std::max(0.0, img[y][x] - bI) / fI; }
  double E(const TDoubleImage& img, int x, int y) const { return std::max(0.0, img[y][x] - bE) / fE; }
};

}  // namespace

// Returns a copy made under the lock, so its fields belong together; separate calls to the single
// getters could straddle a change.
TSorEdgeSettings SorEdgeSettings() {
  std::lock_guard<std::mutex> g(gLock);
  return gSettings;
}
void SetSorEdgeSettings(const TSorEdgeSettings& settings) {
  std::lock_guard<std::mutex> g(gLock);
  gSettings = settings;
}
bool SOREdgeFold() { return SorEdgeSettings().Fold; }
bool SOREdgeRobust() { return SorEdgeSettings().Robust; }
bool SOREdgeInner() { return SorEdgeSettings().Inner; }
double SOREdgeMarginPx() { return SorEdgeSettings().MarginPx; }
void SetSOREdgeFold(bool on) {
  std::lock_guard<std::mutex> g(gLock);
  gSettings.Fold = on;
}
void SetSOREdgeRobust(bool on) {
  std::lock_guard<std::mutex> g(gLock);
  gSettings.Robust = on;
}
void SetSOREdgeInner(bool on) {
  std::lock_guard<std::mutex> g(gLock);
  gSettings.Inner = on;
}
void SetSOREdgeMarginPx(double px) {
  std::lock_guard<std::mutex> g(gLock);
  gSettings.MarginPx = px;
}

TSorEdgeMode CurrentSorEdgeMode() {
  const TSorEdgeSettings s = SorEdgeSettings();
  if (!s.Fold) return TSorEdgeMode::semLegacy;
  return s.Robust ? TSorEdgeMode::semRobust : TSorEdgeMode::semFold;
}

// Legacy also clears Robust, so a later SetSOREdgeFold(true) alone gives plain folding. Inner and
// the margin are kept.
void SetSorEdgeMode(TSorEdgeMode mode) {
  std::lock_guard<std::mutex> g(gLock);
  gSettings.Fold = mode != TSorEdgeMode::semLegacy;
  gSettings.Robust = mode == TSorEdgeMode::semRobust;
}

// Matches only the start of the word, so a margin may follow a colon: "robust:12" selects robust
// folding with a 12 px margin. An unknown word leaves the mode alone, yet its colon part is still
// applied.
void ApplySorEdgeEnvironment(const std::string& edgeValue, const std::string& innerValue) {
  std::lock_guard<std::mutex> g(gLock);
  const std::string v = LowerCase(edgeValue);
  if (v.rfind("legacy", 0) == 0) {
    gSettings.Fold = false;
  } else if (v.rfind("fold", 0) == 0 || v.rfind("robust", 0) == 0) {
    gSettings.Fold = true;
    gSettings.Robust = v.rfind("robust", 0) == 0;
  }
  const std::size_t colon = edgeValue.find(':');
  if (colon != std::string::npos) {
    const std::string number = edgeValue.substr(colon + 1, 32);
    double px = 0;
    // An unreadable number becomes 0, which selects the automatic margin.
    if (!TryParseFloat(number, px)) px = 0;
    gSettings.MarginPx = px;
  }
  if (innerValue == "0") gSettings.Inner = false;
}

std::string SOREdgeReport() {
  std::lock_guard<std::mutex> g(gLock);
  return gReport;
}
void SetSOREdgeReport(const std::string& report) {
  std::lock_guard<std::mutex> g(gLock);
  gReport = report;
}

void LegacyCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           TDoubleImage& source, const TCropSurround* intraSurround,
                           const TCropSurround* extraSurround) {
  TPairLevels lv;
  lv.bI = ClippedBackground(intra, mask, intraSurround);
  lv.bE = ClippedBackground(extra, mask, extraSurround);
  lv.fI = MaskedFlux(intra, mask, lv.bI);
  lv.fE = MaskedFlux(extra, mask, lv.bE);
  // Written as a negated comparison so that a NaN flux is refused too.
  if (!(lv.fI > 0) || !(lv.fE > 0)) RaiseZeroFlux();
  const double n = MaskPixelCount(mask);
  // On an evenly lit disc i + e is about 2/n, so the floor is a tenth of that; it keeps dark
  // pixels from dividing by almost nothing.
  const double floorLevel = 0.2 / n;
  source.Assign(intra.Width(), intra.Height(), 0.0);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x) {
      if (!mask[y][x]) continue;
      const double i = lv.I(intra, x, y), e = lv.E(extra, x, y);
      const double s = std::max(i + e, floorLevel);
      // For example i = 0.001 and e = 0.003 give 2 * 0.002 / 0.004 = 1.
      source[y][x] = std::clamp(2 * (e - i) / s, -2.0, 2.0);
    }
  RemoveMaskMean(source, mask);
}

// Light that crossed the mask edge is counted in the flux and added back to the nearest mask pixel
// along its radius. Zones must exist before the levels, and the plateau before any signal, because
// band and folded signal share it as divisor.
void FoldedCurvatureSignalWith(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                               const TSorEdgeSettings& settings, TDoubleImage& source, std::string& report,
                               const TCropSurround* intraSurround, const TCropSurround* extraSurround) {
  const int W = mask.Width(), H = mask.Height();
  // 1. Geometry from the mask alone.
  double sx = 0, sy = 0;
  std::size_t count = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (mask[y][x]) {
        sx += x;
        sy += y;
        ++count;
      }
  if (count == 0) throw EKelvoError("Empty mask.");
  const double cx = sx / static_cast<double>(count), cy = sy / static_cast<double>(count);
  TDoubleImage dist(W, H, 0.0);
  double dmax = 0, dmin = std::numeric_limits<double>::infinity();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      dist[y][x] = d;
      if (mask[y][x]) {
        dmax = std::max(dmax, d);
        dmin = std::min(dmin, d);
      }
    }
  const double rOut = dmax + 0.5;
  // Automatic margin: rOut = 50.5 gives max(10, 7.6) = 10 px, rOut = 100.5 gives about 15.1 px.
  const double m = settings.MarginPx > 0 ? settings.MarginPx : std::max(10.0, 0.15 * rOut);
  // On a filled disc some mask pixel lies next to the centroid, so this is near or below zero and
  // the inner edge stays off.
  const double rIn = dmin - 0.5;
  // 2. The inner edge.
  const bool useInner = settings.Inner && rIn > 1.5;
  // The cap keeps the inner zone off the centre: rIn = 10 and m = 15 give 6, so the zone starts at
  // radius 4.
  const double mIn = useInner ? std::min(m, 0.6 * rIn) : 0.0;
  // 3. Zones: 1 outer fold zone, 2 inner fold zone.
  TByteMask zone(W, H, 0), extended(W, H, 0), bgMask(W, H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = dist[y][x];
      const bool in = mask[y][x] != 0;
      // The mask rim is stepped, so unmasked pixels up to one pixel inside rOut count as outer
      // zone. This test comes first and wins where the zones overlap.
      if (!in && d > rOut - 1 && d <= rOut + m)
        zone[y][x] = 1;
      else if (!in && useInner && d >= rIn - mIn && d < rIn + 1)
        zone[y][x] = 2;
      extended[y][x] = (in || zone[y][x]) ? 1 : 0;
      // Covers the whole obstruction interior as well, unlike the mask used for the flux.
      bgMask[y][x] = (extended[y][x] || (useInner && d < rIn + 1)) ? 1 : 0;
    }
  // 4, 5. Background and flux.
  TPairLevels lv;
  lv.bI = ClippedBackground(intra, bgMask, intraSurround);
  lv.bE = ClippedBackground(extra, bgMask, extraSurround);
  lv.fI = MaskedFlux(intra, extended, lv.bI);
  lv.fE = MaskedFlux(extra, extended, lv.bE);
  if (!(lv.fI > 0) || !(lv.fE > 0)) RaiseZeroFlux();
  // 6. Plateau.
  const double n = static_cast<double>(count);
  double psum = 0;
  std::size_t pcount = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = dist[y][x];
      // A ring one margin wide just inside the edge band; rOut = 50.5 and m = 10 take radii from
      // 30.5 up to 40.5.
      if (mask[y][x] && d >= rOut - 2 * m && d < rOut - m) {
        psum += (lv.I(intra, x, y) + lv.E(extra, x, y)) / 2;
        ++pcount;
      }
    }
  double plateau = pcount > 0 ? psum / static_cast<double>(pcount) : 0.0;
  // An empty or dark ring falls back to the mean level of an evenly lit disc, so the divisions
  // below stay defined.
  if (!(plateau > 0)) plateau = 1.0 / n;
  const double floorLevel = 0.2 / n;
  // 7. The source on the mask.
  source.Assign(W, H, 0.0);
  double bandTotal = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (!mask[y][x]) continue;
      const double d = dist[y][x];
      const double i = lv.I(intra, x, y), e = lv.E(extra, x, y);
      // A fixed divisor makes the band signal linear in the light, so folded amounts can simply be
      // added. It agrees with the interior formula near the plateau: i = 0.9 and e = 1.1 plateaus
      // give 0.2 either way.
      if (d >= rOut - m || (useInner && d < rIn + mIn)) {
        const double s = (e - i) / plateau;
        source[y][x] = s;
        bandTotal += std::fabs(s);
      } else {
        source[y][x] = std::clamp(2 * (e - i) / std::max(i + e, floorLevel), -2.0, 2.0);
      }
    }
  // 8. Robust edge.
  std::string robustReport;
  int sectors = 0;
  TBoolArray irregular;
  int irregularCount = 0;
  if (settings.Robust) {
    // About 6 px of rim per sector: rOut = 50.5 gives 53, and the clamp limits large discs to 90.
    sectors = static_cast<int>(std::nearbyint(2 * M_PI * rOut / 6));
    sectors = std::clamp(sectors, 24, 90);
    FindIrregularEdgeSectors(intra, extra, mask, cx, cy, rOut, m, lv.bI, lv.bE, lv.fI, lv.fE, sectors, irregular,
                             irregularCount, robustReport);
    if (irregularCount > 0.3 * sectors) {
      robustReport = Fmt("robust edge: %d of %d sectors irregular (> 30 %%), not applied", irregularCount, sectors);
      // Zero switches off both the skipping and the replacement below, leaving plain folding; the
      // message still reaches the report.
      irregularCount = 0;
    }
  }
  // 9. Folding along the radius.
  double outerFolded = 0, innerFolded = 0;
  const double innerLimit = rIn + mIn + 2;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int z = zone[y][x];
      if (!z) continue;
      // These sectors have their band replaced in step 10. The count is tested first because the
      // array is unfilled and sectors is 0 without Robust.
      if (z == 1 && irregularCount > 0 && irregular[EdgeSectorIndex(x, y, cx, cy, sectors)]) continue;
      const double s = (lv.E(extra, x, y) - lv.I(intra, x, y)) / plateau;
      const double d = dist[y][x];
      if (s == 0 || !(d > 0)) continue;
      const double ux = (x - cx) / d, uy = (y - cy) / d;
      double r = d;
      bool found = false;
      int tx = 0, ty = 0;
      // Outer pixels walk inward towards the centroid, inner ones outward until 2 px past the
      // inner band.
      while (z == 1 ? r > 0 : r < innerLimit) {
        r += z == 1 ? -0.25 : 0.25;
        const double px = std::nearbyint(cx + r * ux), py = std::nearbyint(cy + r * uy);
        // r has already moved, so skipping a point outside the image cannot stall the loop.
        if (px < 0 || py < 0 || px > W - 1 || py > H - 1) continue;
        tx = static_cast<int>(px);
        ty = static_cast<int>(py);
        if (mask[ty][tx]) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      // Several outside pixels may land on one mask pixel; their sum is not clamped.
      source[ty][tx] += s;
      (z == 1 ? outerFolded : innerFolded) += std::fabs(s);
    }
  // 10. Replacement of the irregular sectors.
  if (irregularCount > 0) ReplaceIrregularEdgeBand(source, mask, cx, cy, rOut, m, sectors, irregular, robustReport);
  // 11, 12.
  RemoveMaskMean(source, mask);
  // The totals were gathered before sector replacement and mean removal.
  report =
      Fmt("SOR edge fold: outer radius %.2f px, margin %.2f px, folded |signal| %.3g (edge band inside the mask %.3g)",
          rOut, m, outerFolded, bandTotal);
  if (useInner)
    report += Fmt("; inner edge: radius %.2f px, margin %.2f px, folded |signal| %.3g", rIn, mIn, innerFolded);
  if (!robustReport.empty()) report += "; " + robustReport;
}

// Folds whatever the Fold switch says, and passes no surrounds.
void FoldedCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           TDoubleImage& source) {
  std::string report;
  FoldedCurvatureSignalWith(intra, extra, mask, SorEdgeSettings(), source, report);
  SetSOREdgeReport(report);
}

void CurvatureSourceWith(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                         const TSorEdgeSettings& settings, TDoubleImage& source, std::string& report,
                         const TCropSurround* intraSurround, const TCropSurround* extraSurround) {
  report.clear();
  if (settings.Fold)
    FoldedCurvatureSignalWith(intra, extra, mask, settings, source, report, intraSurround, extraSurround);
  else
    LegacyCurvatureSignal(intra, extra, mask, source, intraSurround, extraSurround);
}

void BuildCurvatureSource(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                          TDoubleImage& source, std::string* report) {
  ValidatePairImages(intra, extra, mask);
  std::string r;
  CurvatureSourceWith(intra, extra, mask, SorEdgeSettings(), source, r);
  // Reached only on success: if the build throws, the previously published report stays.
  SetSOREdgeReport(r);
  if (report) *report = r;
}
