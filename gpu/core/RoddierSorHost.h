// The host side of the red-black SOR solver shared by both solver libraries: argument
// checks, the right-hand side and mask arrays, the four-connected mask test, the check
// schedule and stop rule, the statistics of a check, the command-buffer batching and
// the one call sequence of roddier_sor_solve around a library's device driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest raster the solver takes: width x height must not exceed this.
constexpr int64_t kSorMaxPixels = 2147483391;  // 0x7ffffeff
// Invocations of one statistics or piston-removal block, and the most blocks used.
constexpr int kSorBlockSize = 256;
constexpr int kSorMaxBlocks = 256;
// Most iterations recorded into one Vulkan command buffer.
constexpr int kSorMaxBatch = 128;

// The arguments of roddier_sor_solve, unchanged.
struct SorArguments {
  int width = 0;
  int height = 0;
  const double* source = nullptr;
  const uint8_t* mask = nullptr;
  double rhs_scale = 1;
  int max_iterations = 0;
  double omega = 1;
  double tolerance = 0;
  int check_interval = 1;
  double* wavefront_out = nullptr;
  int* iterations_out = nullptr;
  double* change_out = nullptr;
};

// Null when width, height and the pointers are usable, else "Invalid dimensions or null
// pointer".
const char* CheckSorDimensions(const SorArguments& a);
// Null when rhs_scale, omega, tolerance and check_interval are usable, else "Invalid SOR
// parameters".
const char* CheckSorParameters(const SorArguments& a);
// max(max_iterations, 1) and omega clamped to 1 .. 1.95.
int ClampSorIterations(int max_iterations);
double ClampSorOmega(double omega);

// What a device driver receives: the problem on the host, in double.
struct SorProblem {
  int width = 0;
  int height = 0;
  int64_t n = 0;                     // width x height
  int64_t m = 0;                     // mask pixels
  int64_t first = -1;                // index of the first mask pixel
  std::vector<double> rhs;           // rhs_scale x source on the mask, 0 elsewhere
  const uint8_t* mask = nullptr;     // the caller's bytes
  std::vector<uint32_t> mask_words;  // 1 inside, 0 outside (only when asked for)
  int max_iterations = 1;
  double omega = 1;
  double tolerance = 0;
  int check_interval = 1;
};

// Builds rhs, m, first and (when want_words) mask_words in index order. Throws
// std::runtime_error "Non-finite source" or "Empty mask".
void BuildSorProblem(const SorArguments& a, bool want_words, SorProblem& p);

// Breadth-first flood fill from first through the four edge neighbours: true when it
// reaches all m mask pixels.
bool SorMaskIsConnected(int width, int height, const uint8_t* mask, int64_t first, int64_t m);

// Statistics blocks of a raster of n pixels: min(ceil(n / 256), 256).
int SorReductionBlocks(int64_t n);

// Workgroups of one half-sweep: ((width + 1) / 2 + 31) / 32 by (height + 7) / 8.
struct SorSweepGrid {
  int64_t x = 0;
  int64_t y = 0;
};
SorSweepGrid SorSweepGridOf(int width, int height);
// Null when the sweep grid fits the device's workgroup-count limits, else the refusal
// text (the program's CPU solver then takes over).
const char* CheckSorSweepGrid(int width, int height, int64_t max_groups_x, int64_t max_groups_y);
constexpr const char* kSorGridTooLarge = "Raster exceeds the GPU dispatch limit: use CPU SOR";

// Iteration i (from 1) is a check iteration when i mod interval = 0 or i = max_iterations.
bool IsSorCheckIteration(int i, int check_interval, int max_iterations);
// min(smallest multiple of interval that is >= i, max_iterations).
int SorNextCheck(int i, int check_interval, int max_iterations);
// Last iteration of the command buffer that starts at i: min(i + 127, next check).
int SorBatchLast(int i, int check_interval, int max_iterations);

// The early stop: two consecutive checks under the tolerance, not counting the last
// iteration, which ends the loop anyway.
class SorStopRule {
 public:
  SorStopRule(double tolerance, int max_iterations) : tolerance_(tolerance), max_(max_iterations) {}
  // After the check of iteration i with its relative change: true when the loop ends here.
  bool StopAfterCheck(int i, double change);

 private:
  double tolerance_;
  int max_;
  int below_ = 0;
};

struct SorCheckStatistics {
  double mean = 0;
  double change = 0;
};
// The check from the blocks' three sums (sum w, sum w^2, sum of squared changes; block
// after block, already read as double) over m mask pixels. Throws std::runtime_error
// "Non-finite SOR statistics" or "Invalid relative change".
SorCheckStatistics SorStatisticsFromPartials(const double* partials, int blocks, int64_t m);

// The result of a driver.
struct SorSolution {
  std::vector<double> w;  // N values
  int iterations = 0;
  double change = 0;
};

// A library's device side of one solve.
class SorDevice {
 public:
  virtual ~SorDevice() = default;
  // Finds the device (or throws with the discovery text).
  virtual void Discover() = 0;
  // Whether the driver wants the 32-bit mask words.
  virtual bool WantsMaskWords() const = 0;
  // The device's workgroup-count limits in x and y.
  virtual int64_t MaxGroupsX() const = 0;
  virtual int64_t MaxGroupsY() const = 0;
  // Chooses the driver by the precision in force (may refuse by throwing) and returns
  // its success message.
  virtual std::string ChooseDriver() = 0;
  // Runs the chosen driver.
  virtual void Run(const SorProblem& p, SorSolution& out) = 0;
};

// roddier_sor_solve over a device: every check, the problem, the driver, the result and
// the message; 1 on success, 0 on failure. Catches everything.
int RunRoddierSorSolve(SorDevice& device, const SorArguments& a, char* message, int message_len);
