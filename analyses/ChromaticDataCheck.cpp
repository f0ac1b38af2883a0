// The colour data check of a chromatic input file: three independent colour
// planes, not a monochrome image stored as RGB or planes that differ only by
// gain and offset, which would give three identical channel results.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

#include "analyses/ChromaticCore.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

// Refuses colour input whose planes cannot give separate channel results, going from structural
// tests to a statistical one on pairs of planes. ValidateRgbData fits one plane of a pair to the
// other by a straight line and compares the remainder with the noise from EstimatePlaneNoise, so
// planes that agree better than independent noise allows raise an error. That noise is the scaled
// median of absolute differences between horizontal neighbours in the border band, divided by
// sqrt(2) because a difference carries the noise of two pixels.
double EstimatePlaneNoise(const TDoubleImage& plane) {
  const int w = plane.Width(), h = plane.Height();
  if (w < 16 || h < 16) return 0;
  const int n = std::clamp(std::min(w, h) / 8, 2, 16);
  std::vector<double> d;
  for (int y = 0; y < h; ++y) {
    const double* row = plane[y];
    if (y < n || y >= h - n) {
      for (int x = 0; x <= w - 2; ++x) d.push_back(std::fabs(row[x + 1] - row[x]));
    } else {
      for (int x = 0; x <= n - 2; ++x) d.push_back(std::fabs(row[x + 1] - row[x]));
      for (int x = w - n; x <= w - 2; ++x) d.push_back(std::fabs(row[x + 1] - row[x]));
    }
  }
  if (d.size() < 32) return 0;
  const std::size_t mid = d.size() / 2;
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mid), d.end());
  return 1.4826 * d[mid] / std::sqrt(2.0);
}

void ValidateRgbData(const TFitsRGBImage& image, const std::string& fileName, const TFitsColorInfo& info) {
  const std::string name = std::filesystem::path(fileName).filename().string();
  const std::array<const TDoubleImage*, 3> planes = {&image.R, &image.G, &image.B};
  const char* const names[] = {"R", "G", "B"};
  const int w = image.R.Width(), h = image.R.Height();
  if (w < 16 || h < 16) RaiseError("The colour image is too small.");
  if (image.G.Height() != h || image.B.Height() != h) RaiseError("RGB planes must have identical dimensions.");
  if (info.Layout == TFitsColorLayout::fclMono)
    RaiseError(Fmt("%s is monochromatic; chromatic analysis requires independent RGB data.", name));
  // Rows of one plane are always equally long: a row of another length is a plane of another width.
  for (const TDoubleImage* p : planes)
    if (p->Width() != w) RaiseError("RGB planes must be rectangular with identical dimensions.");
  // Comes after the size checks, because it reads w values from each row of all three planes, and
  // before the sums, where std::max would turn a NaN into zero variation and give the wrong
  // message.
  for (int y = 0; y < h; ++y)
    for (const TDoubleImage* p : planes) {
      const double* row = (*p)[y];
      for (int x = 0; x < w; ++x)
        if (!std::isfinite(row[x])) RaiseError("RGB data contain NaN or infinity.");
    }

  // A grid of samples is enough for the sums: a short side of 1024 gives a step of 8, so 128
  // samples along it, and below 256 the step is 1.
  const int q = std::max(1, std::min(w, h) / 128);
  std::array<double, 3> s{}, s2{}, sigma{};
  std::array<std::array<double, 3>, 3> cross{};
  double count = 0;
  for (int y = 0; y < h; y += q)
    for (int x = 0; x < w; x += q) {
      count += 1;
      std::array<double, 3> v{};
      for (int k = 0; k < 3; ++k) {
        v[k] = (*planes[k])[y][x];
        s[k] += v[k];
        s2[k] += v[k] * v[k];
      }
      for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) cross[a][b] += v[a] * v[b];
    }
  for (int k = 0; k < 3; ++k) sigma[k] = EstimatePlaneNoise(*planes[k]);
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pr : pairs) {
    const int a = pr[0], b = pr[1];
    const double saa = std::max(0.0, s2[a] - s[a] * s[a] / count);
    const double sbb = std::max(0.0, s2[b] - s[b] * s[b] / count);
    const double sab = cross[a][b] - s[a] * s[b] / count;
    if (saa <= 1e-20 || sbb <= 1e-20) RaiseError("A colour channel has no measurable spatial variation.");
    if (!(sab > 0)) continue;
    // k is the least-squares gain from a to b, and r the mean squared residual after gain and
    // offset. For b = 2a + 5, sab = 2 saa and sbb = 4 saa, so k = 2 and r = 0.
    const double k = sab / saa;
    const double r = std::max(0.0, sbb - sab * k) / count;
    if (r <= 1e-12 * sbb / count)
      RaiseError(Fmt("%s contains duplicate RGB planes (%s and %s are identical up to gain and offset); chromatic "
                     "analysis requires independent colour data.",
                     name, names[a], names[b]));
    // The variance that independent noise would leave in b - k a. The factor 0.1 acts on
    // variances, hence sqrt(0.1), about 32 %, for the RMS values in the message. When both noise
    // estimates are 0, the test is left out.
    const double e = (k * sigma[a]) * (k * sigma[a]) + sigma[b] * sigma[b];
    if (e > 0 && r < 0.1 * e)
      RaiseError(Fmt("%s contains nearly duplicate RGB planes: the %s-%s difference after gain/offset correction is "
                     "%.3g RMS, below %.0f%% of the independent pixel noise (%.3g RMS). The data look like a "
                     "monochrome image stored as RGB; chromatic analysis requires independent colour data.",
                     name, names[a], names[b], std::sqrt(r), 100 * std::sqrt(0.1), std::sqrt(e)));
  }
}
