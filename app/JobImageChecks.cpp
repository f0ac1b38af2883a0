/*
 * Screens images and words what it finds as sentence fragments, an empty string meaning nothing to
 * report. One check says why an image is unusable, another only notes clipping, and the third
 * compares images with each other. They share no state and leave the pixels unchanged.
 */
#include "app/JobImageChecks.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/TextFormat.h"
#include "roddier/MeasurementReliability.h"

namespace {

constexpr double kLargestCameraValue = 1e12;

}  // namespace

std::string UnusableImageReason(const TDoubleImage& image) {
  const std::size_t n = static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height());
  if (n == 0) return "holds no pixel";
  const double* p = image.Data();
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN compares false with everything, so without this test it would pass the range and
    // flatness checks below unnoticed.
    if (!std::isfinite(p[i])) return "holds pixels that are not finite numbers";
    if (p[i] < low) low = p[i];
    if (p[i] > high) high = p[i];
  }
  // Scaled or planted values no camera records: a fit on them only runs long.
  if (high > kLargestCameraValue || low < -kLargestCameraValue)
    return "holds pixels beyond +-1e12 (no camera records such values)";
  if (high == low) return "is flat (every pixel is " + FloatToStrC(low) + ")";
  return "";
}

std::string ClippedImageNote(const TDoubleImage& image) {
  const double level = FullScaleLevel(image);
  if (std::isnan(level)) return "";
  const std::size_t n = static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height());
  long long clipped = 0;
  for (std::size_t i = 0; i < n; ++i) clipped += image.Data()[i] >= level - 0.5 ? 1 : 0;
  const double share = 100.0 * static_cast<double>(clipped) / static_cast<double>(n);
  // Silence needs both limits undercut: 9 clipped pixels of 1000 x 1000 go unreported, but 9 of
  // 100 x 100 are 0.09 % and are reported.
  if (clipped < 10 && share < 0.05) return "";
  return Fmt("has %d pixels (%.2f %%) at the full scale %s: clipped", clipped, share, FloatToStrC(level));
}

std::vector<std::pair<int, int>> IdenticalImages(const std::vector<const TDoubleImage*>& images) {
  std::vector<std::pair<int, int>> same;
  for (std::size_t a = 0; a < images.size(); ++a)
    for (std::size_t b = a + 1; b < images.size(); ++b) {
      const TDoubleImage* x = images[a];
      const TDoubleImage* y = images[b];
      if (!x || !y || x->Empty() || x->Width() != y->Width() || x->Height() != y->Height()) continue;
      const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(x->Width()) * x->Height();
      // Bytes are compared, so 0.0 and -0.0 count as different. Three equal images give (0,1),
      // (0,2) and (1,2).
      if (std::memcmp(x->Data(), y->Data(), bytes) == 0) same.emplace_back(static_cast<int>(a), static_cast<int>(b));
    }
  return same;
}
