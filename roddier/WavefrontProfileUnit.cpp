/*
 * Cuts one row out of a wavefront map and turns it into a profile limited to the pupil mask. The
 * input is checked first, because the later loops index map and mask with the same coordinates.
 * The centroid and radius of the mask then supply the default row and the normalised column
 * positions. The profile is built in a local object and moved to the caller at the end, so an
 * exception leaves the caller's old profile untouched.
 */
#include "roddier/WavefrontProfileUnit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "imaging/KelvoErrors.h"

namespace {

void CheckProfileInput(const TDoubleImage& map, const TByteMask& mask) {
  if (map.Width() < 2 || map.Height() < 2) throw EKelvoError("The wavefront map must be at least 2 × 2 pixels.");
  if (mask.Height() != map.Height()) throw EKelvoError("The mask height does not match the wavefront map.");
  // Rows of an image always have the width of the image; a mask of another
  // width is found on its first row.
  if (mask.Width() != map.Width()) throw EKelvoError("The mask width does not match the wavefront map.");
  // The whole map is tested, so a NaN outside the mask is refused as well.
  for (double v : map.Flat())
    if (!std::isfinite(v)) throw EKelvoError("The wavefront map contains NaN or Inf.");
}

// Two passes are needed because the radius is measured from the finished centroid. Mask pixels at
// x = 1, 2, 3 on one row give cx = 2 and radius 1; a single pixel gives radius 0 and raises, so
// the caller can divide by the radius.
void MaskCentreAndRadius(const TByteMask& mask, double& cx, double& cy, double& radius) {
  double sx = 0, sy = 0;
  long n = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n == 0) throw EKelvoError("The pupil mask is empty.");
  cx = sx / static_cast<double>(n);
  cy = sy / static_cast<double>(n);
  radius = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) radius = std::max(radius, std::hypot(x - cx, y - cy));
  if (!(radius > 0)) throw EKelvoError("A valid radius cannot be determined from the pupil mask.");
}

}  // namespace

void HorizontalWavefrontProfile(const TDoubleImage& map, const TByteMask& mask, TWavefrontProfile& profile, int row) {
  CheckProfileInput(map, mask);
  TWavefrontProfile p;
  MaskCentreAndRadius(mask, p.CentreX, p.CentreY, p.RadiusPx);
  const int h = map.Height(), w = map.Width();
  if (row < 0) {
    const double r = std::nearbyint(p.CentreY);
    row = r <= 0 ? 0 : static_cast<int>(std::min(r, static_cast<double>(h - 1)));
  }
  p.Row = std::clamp(row, 0, h - 1);
  p.X.resize(w);
  p.OpdNm.assign(w, 0.0);
  p.Valid.assign(w, false);
  int valid = 0;
  for (int i = 0; i < w; ++i) {
    p.X[i] = (i - p.CentreX) / p.RadiusPx;
    if (!mask[p.Row][i]) continue;
    const double v = map[p.Row][i];
    p.Valid[i] = true;
    p.OpdNm[i] = v;
    // The first valid value must replace the initial 0; otherwise a section running from 5 to 9 nm
    // would report a minimum of 0.
    if (valid == 0 || v < p.MinNm) p.MinNm = v;
    if (valid == 0 || v > p.MaxNm) p.MaxNm = v;
    ++valid;
  }
  if (valid < 2) throw EKelvoError("The selected horizontal section does not contain enough pupil-mask points.");
  if (std::fabs(p.MaxNm - p.MinNm) <= 1e-30) {
    p.MinNm -= 0.5;
    p.MaxNm += 0.5;
  }
  profile = std::move(p);
}
