/*
 * Runs one red-black SOR solve from the host: the arguments are checked, the raster becomes a
 * SorProblem, a SorDevice solves it, and the result is copied out once it has been found finite.
 * SolveChecked reports each refusal by throwing, and RunRoddierSorSolve turns the exception into
 * the caller's message and a return of 0. The schedule, batching and statistics functions are
 * plain arithmetic without device calls; SorStopRule alone carries state from one check to the
 * next.
 */
#include "gpu/core/RoddierSorHost.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "gpu/core/WfsErrors.h"

const char* CheckSorDimensions(const SorArguments& a) {
  const char* text = "Invalid dimensions or null pointer";
  if (a.width < 1 || a.height < 1) return text;
  // The product is formed in 64 bits because 65536 x 65536 would already overflow an int.
  if (int64_t(a.width) * int64_t(a.height) > kSorMaxPixels) return text;
  if (!a.source || !a.mask || !a.wavefront_out || !a.iterations_out || !a.change_out) return text;
  return nullptr;
}

const char* CheckSorParameters(const SorArguments& a) {
  const bool finite = std::isfinite(a.rhs_scale) && std::isfinite(a.omega) && std::isfinite(a.tolerance);
  // NaN compares false with 0, so the sign test alone would let a NaN tolerance through. A
  // tolerance of 0 is accepted and turns the early stop off.
  if (!finite || a.tolerance < 0 || a.check_interval < 1) return "Invalid SOR parameters";
  return nullptr;
}

int ClampSorIterations(int max_iterations) { return std::max(max_iterations, 1); }

double ClampSorOmega(double omega) { return std::max(std::min(omega, 1.95), 1.0); }

// The problem borrows the caller's mask instead of copying it, so the mask must outlive p. Source
// values outside the mask are never read and may be NaN.
void BuildSorProblem(const SorArguments& a, bool want_words, SorProblem& p) {
  p.width = a.width;
  p.height = a.height;
  p.n = int64_t(a.width) * int64_t(a.height);
  p.m = 0;
  p.first = -1;
  p.mask = a.mask;
  p.rhs.assign(size_t(p.n), 0.0);
  p.mask_words.clear();
  if (want_words) p.mask_words.assign(size_t(p.n), 0u);
  for (int64_t i = 0; i < p.n; ++i) {
    if (a.mask[i] == 0) continue;
    if (want_words) p.mask_words[size_t(i)] = 1;
    const double v = a.rhs_scale * a.source[i];
    // Testing the product rather than the source also catches finite factors whose product
    // overflows.
    if (!std::isfinite(v)) throw std::runtime_error("Non-finite source");
    p.rhs[size_t(i)] = v;
    if (p.m == 0) p.first = i;
    ++p.m;
  }
  if (p.m == 0) throw std::runtime_error("Empty mask");
  p.max_iterations = ClampSorIterations(a.max_iterations);
  p.omega = ClampSorOmega(a.omega);
  p.tolerance = a.tolerance;
  p.check_interval = a.check_interval;
}

// The start pixel is marked without a test, so first must be the index of a mask pixel;
// BuildSorProblem guarantees this by throwing on an empty mask.
bool SorMaskIsConnected(int width, int height, const uint8_t* mask, int64_t first, int64_t m) {
  const int64_t n = int64_t(width) * int64_t(height);
  std::vector<uint8_t> visited(size_t(n), 0);
  std::vector<int64_t> queue;
  queue.push_back(first);
  visited[size_t(first)] = 1;
  auto visit = [&](int64_t q) {
    if (mask[q] != 0 && !visited[size_t(q)]) {
      // Marking on entry to the queue lets each pixel in only once, so the final queue length is
      // the number of pixels reached.
      visited[size_t(q)] = 1;
      queue.push_back(q);
    }
  };
  for (size_t head = 0; head < queue.size(); ++head) {
    const int64_t p = queue[head];
    const int64_t column = p % width;
    const int64_t row = p / width;
    // Without the column tests, p - 1 and p + 1 would step into the neighbouring row at the
    // raster's edges.
    if (column >= 1) visit(p - 1);
    if (column + 1 < width) visit(p + 1);
    if (row >= 1) visit(p - width);
    if (row + 1 < height) visit(p + width);
  }
  return int64_t(queue.size()) == m;
}

int SorReductionBlocks(int64_t n) {
  return int(std::min<int64_t>((n + kSorBlockSize - 1) / kSorBlockSize, kSorMaxBlocks));
}

SorSweepGrid SorSweepGridOf(int width, int height) {
  SorSweepGrid g;
  // One colour holds every other pixel of a row, hence the halved width. A 100 x 100 raster gives
  // 50 columns and thus 2 groups in x, and 13 groups in y.
  g.x = ((int64_t(width) + 1) / 2 + 31) / 32;
  g.y = (int64_t(height) + 7) / 8;
  return g;
}

const char* CheckSorSweepGrid(int width, int height, int64_t max_groups_x, int64_t max_groups_y) {
  const SorSweepGrid g = SorSweepGridOf(width, height);
  return (g.x > max_groups_x || g.y > max_groups_y) ? kSorGridTooLarge : nullptr;
}

// With interval 10 and maximum 25 the checks fall on 10, 20 and 25.
bool IsSorCheckIteration(int i, int check_interval, int max_iterations) {
  return i % check_interval == 0 || i == max_iterations;
}

int SorNextCheck(int i, int check_interval, int max_iterations) {
  // Rounds i up to a multiple in 64 bits, so the sum cannot overflow near the int limit. With
  // interval 10, i = 21 gives 30, which a maximum of 25 then cuts to 25.
  const int64_t multiple = (int64_t(i) + check_interval - 1) / check_interval * check_interval;
  return int(std::min<int64_t>(multiple, max_iterations));
}

int SorBatchLast(int i, int check_interval, int max_iterations) {
  // With interval 200 and maximum 1000, a batch from 1 ends at 128 and the next, from 129, ends at
  // the check on 200.
  return int(std::min<int64_t>(int64_t(i) + (kSorMaxBatch - 1), SorNextCheck(i, check_interval, max_iterations)));
}

bool SorStopRule::StopAfterCheck(int i, double change) {
  if (!(tolerance_ > 0) || i >= max_) return false;
  // The comparison is strict: a change equal to the tolerance, or a NaN, resets the count to 0.
  below_ = tolerance_ > change ? below_ + 1 : 0;
  return below_ >= 2;
}

SorCheckStatistics SorStatisticsFromPartials(const double* partials, int blocks, int64_t m) {
  double sw = 0, sw2 = 0, sd = 0;
  for (int b = 0; b < blocks; ++b) {
    sw += partials[3 * ptrdiff_t(b)];
    sw2 += partials[3 * ptrdiff_t(b) + 1];
    sd += partials[3 * ptrdiff_t(b) + 2];
  }
  if (!std::isfinite(sw) || !std::isfinite(sw2) || !std::isfinite(sd))
    throw std::runtime_error("Non-finite SOR statistics");
  SorCheckStatistics s;
  const double count = double(m);
  s.mean = sw / count;
  const double variance = sw2 / count - s.mean * s.mean;
  // Rounding can leave the variance of a flat wavefront at zero or slightly below, where the root
  // or quotient would fail, so the change is reported as 0. For m = 4 and sums 8, 20 and 0.04, the
  // mean is 2, the variance 1 and the change 0.1.
  s.change = variance > 0 ? std::sqrt((sd / count) / variance) : 0.0;
  if (!std::isfinite(s.change)) throw std::runtime_error("Invalid relative change");
  return s;
}

namespace {

// The order matters: argument checks come before any device work, and Discover comes before the
// first question put to the device. The caller's wavefront stays untouched until every check has
// passed.
void SolveChecked(SorDevice& device, const SorArguments& a, std::string& success) {
  if (const char* text = CheckSorDimensions(a)) throw std::runtime_error(text);
  if (const char* text = CheckSorParameters(a)) throw std::runtime_error(text);
  device.Discover();
  SorProblem p;
  BuildSorProblem(a, device.WantsMaskWords(), p);
  if (!SorMaskIsConnected(p.width, p.height, p.mask, p.first, p.m))
    throw std::runtime_error("Disconnected mask: use CPU SOR");
  // One grid covers the raster (no grid-stride loop), so a raster beyond the device's
  // workgroup-count limits is refused before any buffer exists.
  if (const char* text = CheckSorSweepGrid(p.width, p.height, device.MaxGroupsX(), device.MaxGroupsY()))
    throw std::runtime_error(text);
  success = device.ChooseDriver();
  SorSolution out;
  device.Run(p, out);
  // The size is tested first because the copy below writes as many values as the driver returned.
  if (out.w.size() != size_t(p.n)) throw std::runtime_error("Non-finite wavefront");
  for (double v : out.w)
    if (!std::isfinite(v)) throw std::runtime_error("Non-finite wavefront");
  std::copy(out.w.begin(), out.w.end(), a.wavefront_out);
  *a.iterations_out = out.iterations;
  *a.change_out = out.change;
}

}  // namespace

int RunRoddierSorSolve(SorDevice& device, const SorArguments& a, char* message, int message_len) {
  // Cleared before the checks, so a failed solve leaves zeros; the null tests are needed because
  // the pointers have not been validated yet.
  if (a.iterations_out) *a.iterations_out = 0;
  if (a.change_out) *a.change_out = 0;
  CopyTruncated(message, message_len, "");
  try {
    std::string success;
    SolveChecked(device, a, success);
    CopyTruncated(message, message_len, success.c_str());
    return 1;
  } catch (const std::exception& e) {
    CopyTruncated(message, message_len, e.what());
  } catch (...) {
    CopyTruncated(message, message_len, "Unknown SOR exception");
  }
  return 0;
}
