// Star discs of a field frame and the pairing of the INTRA discs with their
// EXTRA partners.
//
// The discs are found by a flood fill above a threshold of background plus a
// few noise sigmas, both taken from a subsample of the frame. The two frames
// are usually displaced against each other by a few tens of pixels (the
// focuser moves the camera), so the common displacement is voted for first by
// every pair of discs of similar size, and the pairing then looks for each
// INTRA disc's partner near its displaced position.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "analyses/FullFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "roddier/MeasurementReliability.h"

namespace {

// Turns two frames into lists of star discs and then into a list of paired stars. DetectStarDiscs
// is run on each frame and marks unusable discs as not Valid instead of dropping them, and the
// later steps skip these. MatchFieldStars first calls EstimateCommonShift, then looks up each
// INTRA disc at its shifted position in a hash grid of the EXTRA discs. The grid must be built
// with a cell size no smaller than the search distance, because a query reads just the cell it
// falls in and the eight around it. Discs are referred to by their index in the detection arrays,
// so those arrays must not be reordered in between.
constexpr int kGridBuckets = 65536;

struct TCell {
  std::int32_t X = 0, Y = 0;
};

// Rounds down instead of towards zero, since displacements and shifted positions can be negative.
// With a cell size of 35, x = -1 falls in cell -1 and x = 1 in cell 0; truncation would merge the
// two into one double-width cell.
TCell CellOf(double x, double y, double cellSize) {
  return {static_cast<std::int32_t>(std::floor(x / cellSize)), static_cast<std::int32_t>(std::floor(y / cellSize))};
}

double Distance(double x0, double y0, double x1, double y1) { return std::hypot(x1 - x0, y1 - y0); }

// The nearest of the found EXTRA discs to (x, y) that Accept lets through, the
// lower index on equal distances; -1 when there is none.
template <class Accept>
int NearestFound(const TFullFrameDetectionArray& extra, const TIntVector& found, double x, double y, double& distance,
                 Accept accept) {
  // The explicit tie rule is needed because the grid hands out the indices of a bucket in
  // descending order. With no match the distance stays infinite and fails any comparison with a
  // finite tolerance.
  int best = -1;
  distance = std::numeric_limits<double>::infinity();
  for (std::int32_t j : found) {
    if (!accept(j)) continue;
    const double d = Distance(x, y, extra[j].X, extra[j].Y);
    if (d < distance || (d == distance && j < best)) {
      distance = d;
      best = j;
    }
  }
  return best;
}

}  // namespace

void SortValues(TDoubleValues& values) { std::sort(values.begin(), values.end()); }

// Leaves the values sorted, so callers that still need their order use MedianOfValues. An even
// count averages the middle two: 1, 2, 4, 9 gives 3. An empty list gives 0.
double MedianInPlace(TDoubleValues& values) {
  if (values.empty()) return 0;
  SortValues(values);
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianOfValues(const TDoubleValues& values) {
  TDoubleValues copy = values;
  return MedianInPlace(copy);
}

void EstimateBackgroundNoise(const TDoubleImage& frame, double& background, double& noise) {
  background = 0;
  noise = 0;
  const int w = frame.Width(), h = frame.Height();
  if (w <= 0 || h <= 0) return;
  const float ratio = static_cast<float>(static_cast<double>(w) * static_cast<double>(h) / 200000.0);
  // Keeps the subsample near 200000 pixels whatever the frame size. A frame of 6000 x 4000 has a
  // ratio of 120, whose root 10.95 rounds to a step of 11, giving 546 x 364 = 198744 samples.
  // Small frames get step 1 and are read in full.
  const int step = std::max(1, static_cast<int>(std::nearbyint(std::sqrt(ratio))));
  TDoubleValues samples;
  samples.reserve(static_cast<std::size_t>((h + step - 1) / step) * static_cast<std::size_t>((w + step - 1) / step));
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step) samples.push_back(frame[y][x]);
  background = MedianOfValues(samples);
  TDoubleValues deviations(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) deviations[i] = std::fabs(samples[i] - background);
  // The median absolute deviation times 1.4826 equals the standard deviation for Gaussian noise,
  // and a minority of star pixels hardly moves it.
  noise = 1.4826 * MedianInPlace(deviations);
  // When more than half of the samples equal the median, the median deviation is 0 although the
  // frame is not flat. The standard deviation about the median then takes over.
  if (!(noise > 1e-12) && samples.size() > 1) {
    double sum = 0;
    for (double v : samples) sum += (v - background) * (v - background);
    noise = std::sqrt(sum / static_cast<double>(samples.size() - 1));
  }
  // The noise is a divisor in the signal-to-noise ratio, so even a constant frame must yield a
  // positive value. The negated comparison catches NaN as well.
  if (!(noise > 1e-12)) noise = 1e-12;
}

void DetectStarDiscs(const TDoubleImage& frame, const TFullFrameDetectionOptions& options,
                     TFullFrameDetectionArray& discs) {
  discs.clear();
  const int w = frame.Width(), h = frame.Height();
  // A frame under 16 pixels on either side gives an empty list and no error.
  if (w < 16 || h < 16) return;
  if (static_cast<long long>(w) * static_cast<long long>(h) > 2147483647LL)
    throw EKelvoError("Image too large for 32-bit pixel indexing.");
  double background = 0, noise = 0;
  EstimateBackgroundNoise(frame, background, noise);
  // The threshold stays at least one sigma above the background, however low the option is set.
  const double threshold = background + std::max(options.ThresholdSigma, 1.0) * noise;
  // Clipped pixels: at the full scale of an integer camera format (half a count of tolerance).
  const double fullScale = options.RejectSaturated ? FullScaleLevel(frame) : std::numeric_limits<double>::quiet_NaN();
  // With the test switched off, or no finite full scale found, no pixel counts as clipped.
  const bool checkClipping = std::isfinite(fullScale);
  const double clipLevel = fullScale - 0.5;

  const std::int32_t pixels = w * h;
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(pixels), 0);
  std::vector<std::int32_t> queue;
  queue.reserve(static_cast<std::size_t>(std::min(pixels, 4096)));
  static constexpr int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  static constexpr int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

  for (int y0 = 0; y0 < h; ++y0) {
    const double* row = frame[y0];
    for (int x0 = 0; x0 < w; ++x0) {
      const std::int32_t start = y0 * w + x0;
      // The scan runs row by row, so the start pixel is the first one of its disc in reading
      // order. The negated comparison also skips NaN pixels.
      if (visited[start] || !(row[x0] > threshold)) continue;
      visited[start] = 1;
      queue.clear();
      queue.push_back(start);
      std::int32_t count = 0, clipped = 0;
      // The sums sx and sy use frame coordinates, while sdx, sdy and sr are taken relative to the
      // start pixel. The spread does not depend on the origin, and small offsets avoid subtracting
      // two huge, nearly equal squares far from the frame's corner.
      double s = 0, sx = 0, sy = 0, sdx = 0, sdy = 0, sr = 0;
      double peak = -std::numeric_limits<double>::infinity();
      int minX = x0, maxX = x0, minY = y0, maxY = y0;
      // The queue grows while it is walked and is never popped, so it ends up holding the pixels
      // of the disc. It is indexed by position because push_back may move its storage.
      for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::int32_t p = queue[head];
        const int x = p % w, y = p / w;
        const double v = frame[y][x];
        const double wt = std::max(v - background, 0.0);
        ++count;
        if (checkClipping && v >= clipLevel) ++clipped;
        const double dx = x - x0, dy = y - y0;
        s += wt;
        sx += x * wt;
        sy += y * wt;
        sdx += dx * wt;
        sdy += dy * wt;
        sr += (dx * dx + dy * dy) * wt;
        peak = std::max(peak, v);
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
        // All eight neighbours count, so parts that touch just at a corner belong to one disc.
        for (int k = 0; k < 8; ++k) {
          const int nx = x + kDx[k], ny = y + kDy[k];
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const std::int32_t q = ny * w + nx;
          if (visited[q] || !(frame[ny][nx] > threshold)) continue;
          // Marked when queued and not when read, otherwise several neighbours would queue the
          // same pixel and it would be summed more than once.
          visited[q] = 1;
          queue.push_back(q);
        }
      }
      if (!(s > 0)) continue;
      TFullFrameDetection d;
      d.X = sx / s;
      d.Y = sy / s;
      // Mean squared distance from the centroid, weighted by brightness: the mean square about the
      // start pixel less the square of the mean offset. Rounding can push it slightly below 0 for
      // tiny discs, which would break the square root.
      double m = sr / s - (sdx / s) * (sdx / s) - (sdy / s) * (sdy / s);
      if (m < 0) m = 0;
      // A uniform disc of radius R has a mean squared distance of R*R/2, so both estimates agree
      // on it. On a ring the area alone falls short: for radii 10 to 20 the area gives sqrt(300) =
      // 17.3 and the moment sqrt(500) = 22.4, and the larger is kept.
      d.RadiusPx = std::max(std::sqrt(count / M_PI), std::sqrt(2 * m));
      d.DiameterPx = 2 * d.RadiusPx;
      d.Flux = s;
      d.Peak = peak;
      // Noise adds up with the root of the pixel count: a flux of 1000 over 100 pixels at noise 2
      // gives 1000 / (10 * 2) = 50.
      d.Snr = s / (std::sqrt(static_cast<double>(std::max(count, 1))) * noise);
      d.AreaPx = count;
      d.Valid = true;
      const int margin = options.EdgeMarginPx;
      // The first test that fails names the reason. A maximum of 0 switches that limit off. With
      // margin 0 a disc is still rejected when it has a pixel in the outermost row or column. Ten
      // clipped pixels reject a disc of any size, and below 2000 pixels a single one is enough,
      // being more than 0.05 percent.
      if (d.AreaPx < options.MinAreaPx)
        d.Status = "too small";
      else if (options.MaxAreaPx > 0 && d.AreaPx > options.MaxAreaPx)
        d.Status = "too large";
      else if (d.RadiusPx < options.MinRadiusPx)
        d.Status = "radius too small";
      else if (options.MaxRadiusPx > 0 && d.RadiusPx > options.MaxRadiusPx)
        d.Status = "radius too large";
      else if (minX <= margin || minY <= margin || maxX >= w - 1 - margin || maxY >= h - 1 - margin)
        d.Status = "touches image edge";
      else if (clipped >= 10 || (clipped > 0 && clipped >= 0.0005 * count))
        d.Status = "saturated";
      if (!d.Status.empty()) d.Valid = false;
      discs.push_back(std::move(d));
    }
  }

  // Two discs too close together spoil each other's crop: both go.
  const std::size_t n = discs.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!discs[i].Valid) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!discs[j].Valid) continue;
      const double d = Distance(discs[i].X, discs[i].Y, discs[j].X, discs[j].Y);
      // With radii 10 and 12 and a Separation of 1.35, centres closer than 22 * 1.35 = 29.7 pixels
      // count as overlapping.
      if (d < (discs[i].RadiusPx + discs[j].RadiusPx) * options.Separation) {
        discs[i].Valid = false;
        discs[i].Status = "overlapping star";
        discs[j].Valid = false;
        discs[j].Status = "overlapping star";
      }
    }
  }
}

// Symmetric in a and b: radii 10 and 24 give 2.4 either way round and pass a limit of 2.5. A
// radius that is zero, negative or NaN never matches. The limit is held at 1.01 or more so that
// rounding cannot reject equal discs.
bool RadiusRatioWithin(double a, double b, double limit) {
  if (!(a > 0) || !(b > 0)) return false;
  double r = a / b;
  if (r < 1) r = 1 / r;
  return r <= std::max(limit, 1.01);
}

// Works in unsigned arithmetic because the products overflow, which is defined to wrap there but
// not for signed integers. Different cells can share a bucket, so readers must compare the stored
// cell too.
std::int32_t DetectionCellHash(std::int32_t cx, std::int32_t cy) {
  const std::uint32_t a = static_cast<std::uint32_t>(cx) * 73856093u;
  const std::uint32_t b = static_cast<std::uint32_t>(cy) * 19349663u;
  // The mask keeps the result within 0..65535 and must stay in step with kGridBuckets.
  return static_cast<std::int32_t>((a ^ b) & 0xFFFFu);
}

// Each bucket is a linked list: Head holds its latest disc, Next the one before it, and -1 ends
// the chain. Discs that are not Valid are never linked in, so queries cannot return them.
void BuildDetectionGrid(const TFullFrameDetectionArray& discs, double cellSize, TDetectionGrid& grid) {
  grid.CellSize = std::max(cellSize, 1.0);
  grid.Head.assign(kGridBuckets, -1);
  grid.Next.assign(discs.size(), -1);
  grid.CellX.assign(discs.size(), 0);
  grid.CellY.assign(discs.size(), 0);
  for (std::size_t i = 0; i < discs.size(); ++i) {
    if (!discs[i].Valid) continue;
    const TCell c = CellOf(discs[i].X, discs[i].Y, grid.CellSize);
    grid.CellX[i] = c.X;
    grid.CellY[i] = c.Y;
    const std::int32_t bucket = DetectionCellHash(c.X, c.Y);
    grid.Next[i] = grid.Head[bucket];
    grid.Head[bucket] = static_cast<std::int32_t>(i);
  }
}

void QueryDetectionGrid(const TDetectionGrid& grid, double x, double y, TIntVector& found) {
  found.clear();
  // A grid that was never built has no buckets and finds nothing.
  if (grid.Head.size() != static_cast<std::size_t>(kGridBuckets)) return;
  const TCell c = CellOf(x, y, std::max(grid.CellSize, 1.0));
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const std::int32_t wx = c.X + dx, wy = c.Y + dy;
      // Comparing the cell drops strangers from the same bucket, and also keeps a disc from being
      // reported twice when two of the nine cells share a bucket. Discs up to nearly two cells
      // away can be returned, so the caller must check the distance itself.
      for (std::int32_t i = grid.Head[DetectionCellHash(wx, wy)]; i >= 0; i = grid.Next[i])
        if (grid.CellX[i] == wx && grid.CellY[i] == wy) found.push_back(i);
    }
}

// Works in two stages. Every pair of similar radius votes with its displacement, and true pairs
// pile up in one cluster while chance pairs scatter. The winning mean then selects the nearest
// partners, whose median displacement is the result.
void EstimateCommonShift(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra, double tolerance,
                         double& shiftX, double& shiftY) {
  shiftX = 0;
  shiftY = 0;
  // A third of the tolerance, but at least 2 pixels: a tolerance of 35 gives bins of 11.7.
  const double bin = std::max(tolerance / 3, 2.0);
  struct TCluster {
    double Mx = 0, My = 0;
    int Count = 0;
    TCell Cell;
  };
  std::vector<TCluster> clusters;
  // Cell -> clusters in it; the lowest cluster number wins a vote, so the
  // order inside a cell does not matter.
  std::map<std::pair<std::int32_t, std::int32_t>, std::vector<int>> cells;
  for (const TFullFrameDetection& a : intra) {
    if (!a.Valid) continue;
    for (const TFullFrameDetection& b : extra) {
      if (!b.Valid || !RadiusRatioWithin(a.RadiusPx, b.RadiusPx, 2.5)) continue;
      const double dx = b.X - a.X, dy = b.Y - a.Y;
      const TCell c = CellOf(dx, dy, bin);
      int chosen = -1;
      // Cells are one bin wide, so any cluster whose mean is within a bin on both axes lies in
      // these nine.
      for (int oy = -1; oy <= 1; ++oy)
        for (int ox = -1; ox <= 1; ++ox) {
          const auto it = cells.find({c.X + ox, c.Y + oy});
          if (it == cells.end()) continue;
          for (int k : it->second)
            if (std::fabs(clusters[k].Mx - dx) <= bin && std::fabs(clusters[k].My - dy) <= bin &&
                (chosen < 0 || k < chosen))
              chosen = k;
        }
      if (chosen < 0) {
        clusters.push_back({dx, dy, 1, c});
        cells[{c.X, c.Y}].push_back(static_cast<int>(clusters.size() - 1));
        continue;
      }
      TCluster& cl = clusters[chosen];
      ++cl.Count;
      // Running mean without storing the votes: a mean of 10 from one vote and a new vote of 14
      // give 10 + 4 / 2 = 12. Count must be raised first.
      cl.Mx += (dx - cl.Mx) / cl.Count;
      cl.My += (dy - cl.My) / cl.Count;
      // The mean drifts with each vote and may cross into another cell. The index has to follow,
      // or later votes would look for the cluster in the wrong place.
      const TCell moved = CellOf(cl.Mx, cl.My, bin);
      if (moved.X != cl.Cell.X || moved.Y != cl.Cell.Y) {
        std::vector<int>& old = cells[{cl.Cell.X, cl.Cell.Y}];
        old.erase(std::find(old.begin(), old.end(), chosen));
        cells[{moved.X, moved.Y}].push_back(chosen);
        cl.Cell = moved;
      }
    }
  }
  // No pair of similar size: the shift stays 0, 0.
  if (clusters.empty()) return;
  int win = 0;
  // The strict comparison lets the earliest cluster win a tie.
  for (int k = 1; k < static_cast<int>(clusters.size()); ++k)
    if (clusters[k].Count > clusters[win].Count) win = k;
  const double mx = clusters[win].Mx, my = clusters[win].My;

  TDetectionGrid grid;
  BuildDetectionGrid(extra, tolerance, grid);
  TDoubleValues xs, ys;
  TIntVector found;
  for (const TFullFrameDetection& a : intra) {
    if (!a.Valid) continue;
    QueryDetectionGrid(grid, a.X + mx, a.Y + my, found);
    double d = 0;
    const int j = NearestFound(extra, found, a.X + mx, a.Y + my, d, [](int) { return true; });
    // The radius is not checked here and two INTRA discs may pick the same partner; the median
    // absorbs a minority of such errors.
    if (j >= 0 && d <= tolerance) {
      xs.push_back(extra[j].X - a.X);
      ys.push_back(extra[j].Y - a.Y);
    }
  }
  if (!xs.empty()) {
    shiftX = MedianInPlace(xs);
    shiftY = MedianInPlace(ys);
  } else {
    shiftX = mx;
    shiftY = my;
  }
}

void MatchFieldStars(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra, int width,
                     int height, const TFullFrameDetectionOptions& options, TFullFrameStarArray& stars, double& shiftX,
                     double& shiftY) {
  stars.clear();
  // Makes the pairing one to one: an EXTRA disc goes to the first INTRA disc, in detection order,
  // that claims it.
  std::vector<bool> taken(extra.size(), false);
  EstimateCommonShift(intra, extra, options.MatchTolerancePx, shiftX, shiftY);
  TDetectionGrid grid;
  BuildDetectionGrid(extra, options.MatchTolerancePx, grid);
  const double cx = std::max((width - 1) / 2.0, 1.0);
  const double cy = std::max((height - 1) / 2.0, 1.0);
  const double scale = FieldScalePx(width, height);
  // Kept in step with stars, since the star record does not carry the flux that the final sort
  // needs.
  std::vector<double> flux;
  TIntVector found;
  for (std::size_t i = 0; i < intra.size(); ++i) {
    const TFullFrameDetection& a = intra[i];
    if (!a.Valid) continue;
    const double px = a.X + shiftX, py = a.Y + shiftY;
    QueryDetectionGrid(grid, px, py, found);
    double d = 0;
    // Taken discs and those of unfitting size are passed over during the search, so the next
    // nearest can still be chosen.
    const int j = NearestFound(extra, found, px, py, d, [&](int k) {
      return !taken[k] && RadiusRatioWithin(a.RadiusPx, extra[k].RadiusPx, options.MaxRadiusRatio);
    });
    if (j < 0 || !(d <= options.MatchTolerancePx)) continue;
    taken[j] = true;
    TFullFrameStar s;
    s.IntraIndex = static_cast<std::int32_t>(i);
    s.ExtraIndex = j;
    s.IntraX = a.X;
    s.IntraY = a.Y;
    s.ExtraX = extra[j].X;
    s.ExtraY = extra[j].Y;
    s.IntraRadiusPx = a.RadiusPx;
    s.ExtraRadiusPx = extra[j].RadiusPx;
    // In units of the half diagonal: on a frame of 3001 x 2001 the scale is 1802.8, and the pixel
    // at 0, 0 gets -0.832, -0.555 and a radius of 1.
    s.FieldX = (a.X - cx) / scale;
    s.FieldY = (a.Y - cy) / scale;
    s.FieldRadius = std::sqrt(s.FieldX * s.FieldX + s.FieldY * s.FieldY);
    s.Selected = false;
    s.State = kStarCandidate;
    s.Status = "candidate";
    stars.push_back(std::move(s));
    flux.push_back(a.Flux);
  }
  // Stable insertion sort by INTRA flux, largest first.
  for (std::size_t i = 1; i < stars.size(); ++i) {
    std::size_t k = i;
    while (k > 0 && flux[k - 1] < flux[k]) {
      std::swap(flux[k - 1], flux[k]);
      std::swap(stars[k - 1], stars[k]);
      --k;
    }
  }
}
