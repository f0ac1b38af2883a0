/*
 * Runs a red-black successive over-relaxation solve on a Vulkan device, in FP64 or FP32. A run
 * allocates its buffers, uploads the right-hand side and mask, iterates, then downloads the
 * wavefront as doubles. Iterations are recorded in batches, one command buffer each; a batch that
 * ends on a check also reduces per-block sums, from which the CPU takes the mean and the change
 * that decide whether to stop. The device class at the end must first discover the runtime and
 * then choose the driver, because its run uses the runtime pointer and precision those two steps
 * store.
 */
#include "gpu/wfsolve_vulcan/VulkanSor.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "gpu/core/FloatPair.h"
#include "gpu/core/SorKernelMath.h"
#include "wfsolve_api.h"

namespace {

// Push blocks; the bytes after the last member up to the pushed size stay 0.
struct SweepPush64 {
  // Four 8-byte addresses fill bytes 0 to 31, so omega starts at 32 in both sweep blocks.
  VkDeviceAddress w, b, mask, delta;
  double omega;
  int32_t width, height, color, check;
};
static_assert(sizeof(SweepPush64) == 56 && offsetof(SweepPush64, omega) == 32 && offsetof(SweepPush64, width) == 40 &&
              offsetof(SweepPush64, check) == 52);
struct SweepPush32 {
  VkDeviceAddress w, b, mask, delta;
  // A 4-byte omega moves width to offset 36, where the FP64 block has it at 40, so the two layouts
  // are not interchangeable.
  float omega;
  int32_t width, height, color, check;
  // Fills bytes 52 to 55 explicitly; otherwise they would be tail padding with no defined value.
  int32_t pad;
};
static_assert(sizeof(SweepPush32) == 56 && offsetof(SweepPush32, omega) == 32 && offsetof(SweepPush32, width) == 36 &&
              offsetof(SweepPush32, check) == 48);
struct StatsPush {
  VkDeviceAddress w, delta, mask, partial;
  // The addresses take 32 bytes and total 4; pad brings the block to 40, a multiple of the 8-byte
  // alignment.
  int32_t total;
  int32_t pad;
};
static_assert(sizeof(StatsPush) == 40 && offsetof(StatsPush, total) == 32);
struct CenterPush64 {
  VkDeviceAddress w, mask;
  double mean;
  int32_t n, pad;
};
static_assert(sizeof(CenterPush64) == 32 && offsetof(CenterPush64, n) == 24);
struct CenterPush32 {
  VkDeviceAddress w, mask;
  float mean;
  int32_t n;
  int32_t pad[2];
};
static_assert(sizeof(CenterPush32) == 32 && offsetof(CenterPush32, n) == 20);

class SorRun {
 public:
  // Keeps references to rt and p, so both must outlive the run; trace may be null.
  SorRun(VulkanRuntime& rt, const SorProblem& p, bool fp32, std::vector<SorSubmission>* trace)
      : rt_(rt), p_(p), fp32_(fp32), trace_(trace), stream_(rt, fp32), ws_(rt) {
    grid_ = SorSweepGridOf(p.width, p.height);
    blocks_ = SorReductionBlocks(p.n);
  }

  void Solve(SorSolution& out) {
    Allocate();
    Upload();
    Iterate(out);
    Download(out);
  }

 private:
  VkDeviceSize real_size() const { return fp32_ ? 4 : 8; }

  void Allocate() {
    const VkDeviceSize n = VkDeviceSize(p_.n);
    ws_.wavefront = CreateBuffer(rt_, n * real_size(), MemoryKind::DeviceLocal, "Allocate wavefront");
    ws_.rhs = CreateBuffer(rt_, n * real_size(), MemoryKind::DeviceLocal, "Allocate RHS");
    ws_.change = CreateBuffer(rt_, n * real_size(), MemoryKind::DeviceLocal, "Allocate change");
    ws_.mask = CreateBuffer(rt_, n * 4, MemoryKind::DeviceLocal, "Allocate mask");
    // Three 8-byte sums per block, so 5 blocks take 120 bytes. Read-back memory lets
    // ReadStatistics copy them straight from the mapped pointer.
    ws_.reductions = CreateBuffer(rt_, VkDeviceSize(blocks_) * 24, MemoryKind::ReadBack, "Allocate reductions");
  }

  void Upload() {
    if (fp32_) {
      std::vector<float> rhs(p_.rhs.size());
      // The shader's elements are 4 bytes wide in FP32, so the doubles are narrowed on the CPU
      // first.
      for (size_t i = 0; i < rhs.size(); ++i) rhs[i] = float(p_.rhs[i]);
      stream_.Upload(ws_.rhs, rhs.data(), rhs.size() * 4, "Upload source");
    } else {
      stream_.Upload(ws_.rhs, p_.rhs.data(), p_.rhs.size() * 8, "Upload source");
    }
    stream_.Upload(ws_.mask, p_.mask_words.data(), p_.mask_words.size() * 4, "Upload mask");
    stream_.Begin();
    // The iteration starts from a zero wavefront; new device memory has no defined contents.
    stream_.FillZero(ws_.wavefront);
    stream_.FillZero(ws_.change);
    stream_.SubmitAndWait("Initialize wavefront");
  }

  void RecordCenter(double mean) {
    if (fp32_) {
      CenterPush32 c{ws_.wavefront.address, ws_.mask.address, float(mean), int32_t(p_.n), {0, 0}};
      stream_.Dispatch(KernelId::sor_center, &c, sizeof c, uint32_t(blocks_), 1);
    } else {
      CenterPush64 c{ws_.wavefront.address, ws_.mask.address, mean, int32_t(p_.n), 0};
      stream_.Dispatch(KernelId::sor_center, &c, sizeof c, uint32_t(blocks_), 1);
    }
    // Makes the centred values visible to the sweeps that follow in the same command buffer.
    stream_.Barrier();
  }

  void RecordSweep(int color, int check) {
    const uint32_t gx = uint32_t(grid_.x), gy = uint32_t(grid_.y);
    if (fp32_) {
      SweepPush32 s{ws_.wavefront.address,
                    ws_.rhs.address,
                    ws_.mask.address,
                    ws_.change.address,
                    float(p_.omega),
                    p_.width,
                    p_.height,
                    color,
                    check,
                    0};
      stream_.Dispatch(KernelId::sor_sweep, &s, sizeof s, gx, gy);
    } else {
      SweepPush64 s{ws_.wavefront.address,
                    ws_.rhs.address,
                    ws_.mask.address,
                    ws_.change.address,
                    p_.omega,
                    p_.width,
                    p_.height,
                    color,
                    check};
      stream_.Dispatch(KernelId::sor_sweep, &s, sizeof s, gx, gy);
    }
    // The second colour reads neighbours the first has just written, and the statistics read the
    // result of both, so every sweep ends with a barrier.
    stream_.Barrier();
  }

  void Submit(const char* step, int first, int last, bool centred, bool checked) {
    stream_.SubmitAndWait(step);
    // Reached only after the wait has returned, so the trace lists finished submissions in order.
    if (trace_) trace_->push_back(SorSubmission{step, first, last, centred, checked});
  }

  // The three sums of every block, read as double.
  SorCheckStatistics ReadStatistics() {
    std::vector<double> sums(size_t(blocks_) * 3);
    if (fp32_) {
      // In FP32 each sum arrives as an FF pair, which ff_value turns into one double.
      std::vector<FF> pairs(sums.size());
      std::memcpy(pairs.data(), ws_.reductions.mapped, pairs.size() * sizeof(FF));
      for (size_t i = 0; i < sums.size(); ++i) sums[i] = ff_value(pairs[i]);
    } else {
      std::memcpy(sums.data(), ws_.reductions.mapped, sums.size() * sizeof(double));
    }
    return SorStatisticsFromPartials(sums.data(), blocks_, p_.m);
  }

  void CenterAlone(double mean) {
    stream_.Begin();
    RecordCenter(mean);
    Submit("Piston removal", 0, 0, true, false);
  }

  // Each pass submits iterations i to last. With next_check 10 and last 4, iterations 1 to 4 run
  // unchecked and the loop resumes at 5; once last is 10, only iteration 10 carries check 1 and
  // the statistics follow it.
  void Iterate(SorSolution& out) {
    const int max = p_.max_iterations;
    SorStopRule stop(p_.tolerance, max);
    // True while the mean of the latest check has still to be removed from the wavefront. The
    // removal is recorded at the head of the next batch, which saves a submission of its own.
    bool pending = false;
    double mean = 0;
    int i = 1;
    while (true) {
      const int next_check = SorNextCheck(i, p_.check_interval, max);
      const int last = SorBatchLast(i, p_.check_interval, max);
      stream_.Begin();
      const bool centred = pending;
      if (pending) {
        RecordCenter(mean);
        pending = false;
      }
      for (int j = i; j <= last; ++j) {
        const int check = (last == next_check && j == next_check) ? 1 : 0;
        RecordSweep(0, check);
        RecordSweep(1, check);
      }
      if (last == next_check) {
        StatsPush s{ws_.wavefront.address,  ws_.change.address, ws_.mask.address,
                    ws_.reductions.address, int32_t(p_.n),      0};
        stream_.Dispatch(KernelId::sor_stats, &s, sizeof s, uint32_t(blocks_), 1);
        Submit("Synchronize SOR", i, last, centred, true);
        // Valid only after Submit, which waits for the GPU to finish writing the sums.
        const SorCheckStatistics st = ReadStatistics();
        mean = st.mean;
        pending = true;
        out.iterations = next_check;
        out.change = st.change;
        if (stop.StopAfterCheck(next_check, st.change)) {
          // No further batch will apply this mean, so it is removed in a separate submission
          // before the download.
          CenterAlone(mean);
          return;
        }
      } else {
        Submit("SOR sweeps", i, last, centred, false);
      }
      i = last + 1;
      if (i > max) {
        // Same duty when the iteration limit ends the loop right after a check that did not stop
        // it.
        if (pending) CenterAlone(mean);
        return;
      }
    }
  }

  void Download(SorSolution& out) {
    out.w.assign(size_t(p_.n), 0.0);
    if (fp32_) {
      std::vector<float> w(size_t(p_.n));
      stream_.Download(w.data(), ws_.wavefront, w.size() * 4, "Download wavefront");
      for (size_t k = 0; k < w.size(); ++k) out.w[k] = w[k];
    } else {
      stream_.Download(out.w.data(), ws_.wavefront, out.w.size() * 8, "Download wavefront");
    }
  }

  VulkanRuntime& rt_;
  const SorProblem& p_;
  bool fp32_;
  std::vector<SorSubmission>* trace_;
  CommandStream stream_;
  SorWorkspace ws_;
  SorSweepGrid grid_;
  int blocks_ = 1;
};

}  // namespace

// Runs when the SorRun that owns the workspace is destroyed, so the buffers are also released when
// a step of the solve throws.
SorWorkspace::~SorWorkspace() {
  ReleaseBuffer(rt, wavefront);
  ReleaseBuffer(rt, rhs);
  ReleaseBuffer(rt, change);
  ReleaseBuffer(rt, mask);
  ReleaseBuffer(rt, reductions);
}

void RunVulkanSor(VulkanRuntime& rt, const SorProblem& p, bool fp32, SorSolution& out,
                  std::vector<SorSubmission>* trace) {
  SorRun run(rt, p, fp32, trace);
  run.Solve(out);
}

void VulkanSorDevice::Discover() { rt_ = &GetRuntime(); }

// Returned as int64_t because the limit is a uint32_t, whose upper half does not fit an int. This
// is the device's own limit, not the capped max_group_count_x.
int64_t VulkanSorDevice::MaxGroupsX() const { return rt_->properties.limits.maxComputeWorkGroupCount[0]; }

int64_t VulkanSorDevice::MaxGroupsY() const { return rt_->properties.limits.maxComputeWorkGroupCount[1]; }

// Stores the precision that Run uses later, and throws if FP64 is in force on a device without it.
std::string VulkanSorDevice::ChooseDriver() {
  fp32_ = PrecisionInForce(*rt_) == WFSOLVE_PRECISION_FP32;
  if (!fp32_ && !rt_->fp64) throw std::runtime_error("GPU without FP64 shader support (shaderFloat64): use FP32");
  return fp32_ ? "Vulkan Red-Black SOR FP32" : "Vulkan Red-Black SOR";
}

void VulkanSorDevice::Run(const SorProblem& p, SorSolution& out) { RunVulkanSor(*rt_, p, fp32_, out); }
