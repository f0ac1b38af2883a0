/*
 * Decides whether an image can be measured at all and puts what it finds into sentence ends that
 * fit after the image's name; an empty string means there is nothing to report. Copies are found
 * by grouping images on size and hash and then comparing their bytes. The count of distinct images
 * is taken from those same pairs, so the two always agree on what a copy is. No function keeps
 * state between calls.
 */
#include "analyses/AnalysisImageChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>

#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/MeasurementReliability.h"

namespace {

constexpr double kLargestCameraValue = 1e12;
constexpr int kSmallestSide = 16;

}  // namespace

// The first test that fails gives the reason, so the order of the tests decides the wording. The
// finite test sits inside the scan because NaN compares false with both bounds and would leave no
// trace in low or high.
std::string UnusableImageReason(const TDoubleImage& image) {
  const std::size_t n = static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height());
  if (n == 0) return "holds no pixel";
  const double* p = image.Data();
  // high starts at minus infinity, so the first pixel sets both bounds.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(p[i])) return "holds pixels that are not finite numbers";
    if (p[i] < low) low = p[i];
    if (p[i] > high) high = p[i];
  }
  // Scaled or planted values no camera records: a fit on them only runs long.
  if (high > kLargestCameraValue || low < -kLargestCameraValue)
    return "holds pixels beyond +-1e12 (no camera records such values)";
  if (high == low) return "is flat (every pixel is " + FloatToStrC(low) + ")";
  // No defocused disc is measured on fewer pixels (the disc finder's border
  // alone takes two on each side).
  if (image.Width() < kSmallestSide || image.Height() < kSmallestSide)
    return Fmt("is too small (%d x %d pixels; a defocused disc needs at least %d x %d)", image.Width(), image.Height(),
               kSmallestSide, kSmallestSide);
  // Star light is positive over any background subtraction.
  if (high <= 0) return "holds no pixel above 0 (no light recorded)";
  return "";
}

std::string ClippedImageNote(const TDoubleImage& image) {
  const double level = FullScaleLevel(image);
  // Without a level there is nothing to compare the pixels with.
  if (std::isnan(level)) return "";
  const std::size_t n = static_cast<std::size_t>(image.Width()) * static_cast<std::size_t>(image.Height());
  long long clipped = 0;
  // Half a unit of slack: at a level of 65535 a pixel of 65534.6 still counts.
  for (std::size_t i = 0; i < n; ++i) clipped += image.Data()[i] >= level - 0.5 ? 1 : 0;
  const double share = 100.0 * static_cast<double>(clipped) / static_cast<double>(n);
  // Either limit is enough for a note: 12 pixels of a million (0.0012 %) are named, and so are 3
  // of 4096 (0.07 %).
  if (clipped < 10 && share < 0.05) return "";
  return Fmt("has %d pixels (%.2f %%) at the full scale %s: clipped", clipped, share, FloatToStrC(level));
}

std::vector<std::pair<int, int>> IdenticalImages(const std::vector<const TDoubleImage*>& images) {
  // Only images of one size and one hash of their bytes are compared whole,
  // and each only with the first image of every distinct content found so
  // far in its group: k copies of one file cost k compares, not k^2/2.
  auto hashOf = [](const TDoubleImage& image) {
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(image.Width()) * image.Height();
    const auto* p = reinterpret_cast<const unsigned char*>(image.Data());
    std::uint64_t h = 1469598103934665603ULL;
    // The product wraps in unsigned arithmetic. A collision costs only one more compare, since
    // equality is decided on the bytes.
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
  };
  struct TKey {
    int Width, Height;
    std::uint64_t Hash;
    int Index;
  };
  std::vector<TKey> keys;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const TDoubleImage* x = images[i];
    if (!x || x->Empty()) continue;
    ThrowIfCalculationStopped();
    keys.push_back({x->Width(), x->Height(), hashOf(*x), static_cast<int>(i)});
  }
  auto order = [](const TKey& a, const TKey& b) {
    // The index comes last, so within a group the lowest index is met first and becomes the first
    // image of its content.
    return std::tie(a.Width, a.Height, a.Hash, a.Index) < std::tie(b.Width, b.Height, b.Hash, b.Index);
  };
  std::sort(keys.begin(), keys.end(), order);
  std::vector<std::pair<int, int>> same;
  std::vector<int> firsts;  // the first image of each content in the group
  for (std::size_t a = 0; a < keys.size();) {
    std::size_t end = a + 1;
    while (end < keys.size() && keys[end].Width == keys[a].Width && keys[end].Height == keys[a].Height &&
           keys[end].Hash == keys[a].Hash)
      ++end;
    firsts.clear();
    for (std::size_t k = a; k < end; ++k) {
      ThrowIfCalculationStopped();
      const TDoubleImage* y = images[static_cast<std::size_t>(keys[k].Index)];
      const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(y->Width()) * y->Height();
      bool found = false;
      for (int first : firsts) {
        // The compare is of bytes, not of values: 0.0 and -0.0 differ here.
        if (std::memcmp(images[static_cast<std::size_t>(first)]->Data(), y->Data(), bytes) != 0) continue;
        same.emplace_back(first, keys[k].Index);
        found = true;
        break;
      }
      if (!found) firsts.push_back(keys[k].Index);
    }
    a = end;
  }
  // The groups were visited by size and hash, so the pairs need sorting by index.
  std::sort(same.begin(), same.end());
  return same;
}

int DistinctImageCount(const std::vector<const TDoubleImage*>& images) {
  std::vector<bool> repeat(images.size(), false);
  // Only the second index is marked, so the first image of each content stays counted: four copies
  // give three marks and a count of 1.
  for (const auto& [a, b] : IdenticalImages(images)) repeat[static_cast<std::size_t>(b)] = true;
  int distinct = 0;
  for (std::size_t i = 0; i < images.size(); ++i) distinct += images[i] && !images[i]->Empty() && !repeat[i] ? 1 : 0;
  return distinct;
}

std::string SummarisedNotes(const std::vector<std::string>& notes, const std::string& what, std::size_t shown) {
  std::string text;
  const std::size_t listed = notes.size() <= shown ? notes.size() : shown;
  for (std::size_t i = 0; i < listed; ++i) text += (i > 0 ? "; " : "") + notes[i];
  if (notes.size() <= shown) return text;
  return std::to_string(notes.size()) + " " + what + ", e.g. " + text + "; ...";
}
