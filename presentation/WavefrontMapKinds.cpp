/*
 * Splits a wavefront result into its dense map, the part explained by fitted Zernike modes and
 * what is left over, and reports their RMS and PV as text. BuildMapOfKindIn does the work for a
 * pixel box: BuildMapOfKind calls it for the whole map, AppendMapsAndMetrics for the mask's
 * bounding box to save time. A coefficient's Use flag decides which modes count as kept or
 * removed. Failures come back as false with a reason, which the report prints in place of the
 * numbers.
 */
#include "presentation/WavefrontMapKinds.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "roddier/RoddierZernike.h"

std::string MapKindName(TMapKind kind) {
  switch (kind) {
    case TMapKind::mkRawDense: return "raw dense reconstruction (as solved, incl. tilt/defocus)";
    case TMapKind::mkRawMinusRemoved: return "raw dense minus removed modes (full-resolution quality map)";
    case TMapKind::mkModal: return "modal map (fitted Zernike modes, removed modes excluded)";
    case TMapKind::mkResidual: return "residual (raw dense minus all fitted modes)";
  }
  // Reached only by a value cast to TMapKind from outside the four enumerators.
  return "?";
}

int MaxZernikeOrder(const TWavefrontResult& result) {
  int order = -1;
  for (const auto& c : result.Coefficients)
    if (c.N > order) order = c.N;
  return order;
}

std::string RemovedModesText(const TWavefrontResult& result) {
  std::string text;
  for (const auto& c : result.Coefficients) {
    if (c.Use) continue;
    if (!text.empty()) text += ", ";
    text += c.Name;
  }
  return text.empty() ? std::string("none") : text;
}

namespace {

// The pixel box a map of a kind is built for: the whole map, or the mask's
// bounding box, outside which every map of every kind is 0.
struct TMapBox {
  int x0 = 0, y0 = 0, width = -1, height = -1;  // width -1: the whole map
};

// The output has the box's size, with the box's corner at (0, 0). A given box must lie inside the
// map and contain every set mask pixel, because the writes below are not range-checked. Since map
// is cleared first, it must not be the result's own RawMap.
bool BuildMapOfKindIn(const TWavefrontResult& result, TMapKind kind, TMapBox box, TDoubleImage& map,
                      std::string& errorText) {
  map.Clear();
  errorText.clear();
  const TDoubleImage& raw = result.RawMap;
  const TByteMask& mask = result.Mask;
  const int w = raw.Width();
  const int h = raw.Height();
  // Our masks are rectangular, so a mask of another width is refused too.
  if (w == 0 || h == 0 || mask.Height() != h || mask.Width() != w) {
    errorText = "No wavefront map.";
    return false;
  }
  if (box.width < 0) box = {0, 0, w, h};
  // This kind returns before the coefficients are looked at, so it is available without a fit.
  if (kind == TMapKind::mkRawDense) {
    TDoubleImage out(box.width, box.height, 0.0);
    for (int y = 0; y < box.height; ++y)
      for (int x = 0; x < box.width; ++x)
        if (mask[y + box.y0][x + box.x0] != 0) out[y][x] = raw[y + box.y0][x + box.x0];
    map = std::move(out);
    return true;
  }
  const auto& coeffs = result.Coefficients;
  if (coeffs.empty()) {
    errorText = "No Zernike coefficients.";
    return false;
  }
  TIntArray n, m;
  // The orders are listed in coefficient order, so that row k of the basis belongs to coeffs[k].
  for (const auto& c : coeffs) {
    n.push_back(c.N);
    m.push_back(c.M);
  }
  TZernikeBasisPtr basis;
  int failedMode = -1;
  if (GetZernikeBasis(w, h, mask, n, m, basis, failedMode) != kZernikeBasisBuilt || !basis) {
    errorText = "Zernike basis not available for this mask.";
    return false;
  }
  // The weights choose the modes to sum: the unused ones for raw minus removed, the used ones for
  // the modal map, all of them for the residual. If a pixel holds 50 nm raw, with 30 from unused
  // and 12 from used modes, the three maps show 20, 12 and 8 there.
  std::vector<double> weight(coeffs.size(), 0.0);
  for (std::size_t k = 0; k < coeffs.size(); ++k) {
    bool selected = true;
    if (kind == TMapKind::mkRawMinusRemoved)
      selected = !coeffs[k].Use;
    else if (kind == TMapKind::mkModal)
      selected = coeffs[k].Use;
    if (selected) weight[k] = coeffs[k].ValueNm;
  }
  const int samples = basis->SampleCount;
  // One sum per basis sample, not per map pixel; index s is the same in the basis rows and in
  // SampleX and SampleY.
  std::vector<double> modal(samples, 0.0);
  for (std::size_t k = 0; k < coeffs.size(); ++k) {
    if (weight[k] == 0) continue;
    const double* row = basis->Basis[static_cast<int>(k)];
    for (int s = 0; s < samples; ++s) modal[s] += weight[k] * row[s];
  }
  // The basis samples are mask pixels, so they all lie in the box.
  TDoubleImage out(box.width, box.height, 0.0);
  for (int s = 0; s < samples; ++s) {
    const int x = basis->SampleX[s];
    const int y = basis->SampleY[s];
    // The modal map is the sum itself; the other two subtract it from the raw map. Coordinates are
    // those of the whole map and are shifted into the box.
    out[y - box.y0][x - box.x0] = kind == TMapKind::mkModal ? modal[s] : raw[y][x] - modal[s];
  }
  map = std::move(out);
  return true;
}

// The bounding box of the mask when it has the map's size and set pixels, else the whole map.
TMapBox MaskBox(const TWavefrontResult& result) {
  const TByteMask& mask = result.Mask;
  if (mask.Width() != result.RawMap.Width() || mask.Height() != result.RawMap.Height()) return {};
  int x0 = mask.Width(), x1 = -1, y0 = mask.Height(), y1 = -1;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x] != 0) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Needs a real box, not the one with width -1; the caller tests for that first.
TByteMask MaskInBox(const TByteMask& mask, const TMapBox& box) {
  TByteMask out(box.width, box.height, 0);
  for (int y = 0; y < box.height; ++y)
    for (int x = 0; x < box.width; ++x) out[y][x] = mask[y + box.y0][x + box.x0];
  return out;
}

}  // namespace

bool BuildMapOfKind(const TWavefrontResult& result, TMapKind kind, TDoubleImage& map, std::string& errorText) {
  return BuildMapOfKindIn(result, kind, TMapBox{}, map, errorText);
}

// Both outputs are 0 when the sizes are refused. The counts of valid and non-finite samples are
// not passed on.
bool MaskedRmsPv(const TDoubleImage& map, const TByteMask& mask, double& rms, double& pv) {
  rms = pv = 0;
  if (map.Height() == 0 || mask.Height() != map.Height()) return false;
  std::int64_t nonFinite = 0, valid = 0;
  return FiniteMaskedRmsPv(map, mask, map.Width(), rms, pv, nonFinite, valid);
}

void AppendMapsAndMetrics(std::string& text, const TWavefrontResult& result, TMapKind shownKind,
                          const std::string& label, const std::string& prefix) {
  std::vector<std::string> lines;
  lines.push_back(Fmt("Maps and metrics (HiResolution stage 4); Zernike fit order %d, %d modes; removed modes: %s",
                      MaxZernikeOrder(result), static_cast<int>(result.Coefficients.size()), RemovedModesText(result)));
  bool ok[4] = {};
  double rmsOf[4] = {};
  // RMS and PV run over the mask pixels in row order, which the mask's
  // bounding box keeps: the maps are built for the box only, not for a frame
  // around a small disc.
  const TMapBox box = MaskBox(result);
  const TByteMask boxMask = box.width < 0 ? TByteMask() : MaskInBox(result.Mask, box);
  // The statistics mask must match the maps in size: the cropped mask for box maps, the original
  // for whole ones.
  const TByteMask& statsMask = box.width < 0 ? result.Mask : boxMask;
  for (int k = 0; k < 4; ++k) {
    // k is also the enumerator's value, so the indexes 1, 2 and 3 used below mean raw minus
    // removed, modal and residual.
    const TMapKind kind = static_cast<TMapKind>(k);
    TDoubleImage map;
    std::string error;
    double rms = 0, pv = 0;
    if (BuildMapOfKindIn(result, kind, box, map, error) && MaskedRmsPv(map, statsMask, rms, pv)) {
      ok[k] = true;
      rmsOf[k] = rms;
      lines.push_back(Fmt("  %-62s RMS %9.3f nm  PV %9.3f nm", MapKindName(kind), rms, pv));
    } else {
      lines.push_back(Fmt("  %-62s not available (%s)", MapKindName(kind), error));
    }
  }
  // At each pixel, raw minus removed equals modal plus residual. Their squared RMS values add up
  // only where the two parts are uncorrelated over the mask, which the printed pair of numbers
  // lets the reader judge.
  if (ok[1] && ok[2] && ok[3]) {
    const double r1 = rmsOf[1], r2 = rmsOf[2], r3 = rmsOf[3];
    // With RMS values of 20 corrected, 16 modal and 12 residual, the root is 20 and the share is
    // 100 * 144 / 400 = 36 %. A corrected RMS of 0 gives 0 instead of a division by zero.
    const double share = r1 > 0 ? 100 * r3 * r3 / (r1 * r1) : 0;
    lines.push_back(Fmt("  Orthogonal split: sqrt(modal^2 + residual^2) = %.3f nm vs corrected %.3f nm; residual = "
                        "%.1f %% of the corrected variance",
                        std::sqrt(r2 * r2 + r3 * r3), r1, share));
    // A tolerance in nm, because subtracting the fitted modes leaves rounding noise rather than an
    // exact 0.
    if (r3 < 1e-6)
      lines.push_back(
          "  Residual is zero: the raw map is itself modal (e.g. a combined MultiFrame map) - no detail beyond the "
          "fitted order.");
  }
  // These two numbers are read from the result and not recomputed from the maps above.
  lines.push_back(Fmt("  Formerly reported \"raw RMS/PV\" %.3f / %.3f nm = modal map of ALL fitted modes except "
                      "piston (not the dense map)",
                      result.ModalRmsNm, result.ModalPvNm));
  lines.push_back("  " + label + ": " + MapKindName(shownKind));
  lines.push_back("  The residual is not by itself an optical defect; accept detail only if it repeats between "
                  "measurements.");
  // The block replaces what text held before. The prefix is read after the clearing, so it must
  // not be the same string object as text.
  text.clear();
  for (const auto& line : lines) {
    text += prefix;
    text += line;
    text += "\r\n";  // the result texts' line end
  }
}
