// One model-error evaluation of both planes (pupil field, FFT, resampling, sums) and
// one trial of wfsolve_vulcan's diffraction-model context, FP32 and FP64 where the
// device has FP64 shaders, for FFT grids of 128 and 256 with a detector of n/2 x n/2
// pixels. On these machines the Vulkan device is Mesa's CPU driver (lavapipe):
// VK_ICD_FILENAMES and WFSOLVE_VULKAN_DEVICE=0 are set here when missing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include "gpu/wfsolve_vulcan/VulkanDm.h"
#include "wfsolve_api.h"

namespace {

// Times two device calls on a made-up problem, so no star images are needed. The driver variables
// must be in the environment before the runtime starts Vulkan, so they are set ahead of each
// GetRuntime call. Bench then fills a context in a fixed order: sizes and pupil points,
// allocation, uploads. The benchmarks build it before their loops, so only the evaluations are
// timed.
void UseLavapipe() {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  // The last argument 0 keeps a value that is already set, so another driver or device can be
  // chosen from outside.
  if (std::filesystem::exists(icd)) setenv("VK_ICD_FILENAMES", icd, 0);
  setenv("WFSOLVE_VULKAN_DEVICE", "0", 0);
}

// A context with a round pupil, smooth defocus, tables that read a patch of the
// spectrum and flat observed images, everything uploaded.
struct Bench {
  DmContext ctx;
  explicit Bench(int n, int precision) {
    UseLavapipe();
    VulkanRuntime& rt = GetRuntime();
    const int side = n / 2;
    ctx.n = n;
    ctx.width = ctx.height = side;
    ctx.pixels = side * side;
    ctx.wavelength = 550;
    ctx.precision = precision;
    // Bytes per real on the device. It must agree with the precision, because the modes buffer
    // below is sized from it.
    ctx.real_size = precision == WFSOLVE_PRECISION_FP64 ? 8 : 4;
    std::vector<int> grid, bx, by;
    std::vector<double> bu, bv, defocus;
    // The centre lies between two cells and the pupil spans half the grid: for n = 128 the centre
    // is 63.5 and the radius 32.
    const double c0 = (n - 1) / 2.0, radius = n / 4.0;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const double dx = (c - c0) / radius, dy = (r - c0) / radius;
        if (dx * dx + dy * dy > 1) continue;
        grid.push_back(r * n + c);
        // Maps -1..1 across the pupil to detector pixels. The factor 0.999 keeps the cell to the
        // right and below inside: for side 64, dx = 1 gives 62.937, so pixel 62 with fraction
        // 0.937 and neighbour 63.
        const double wx = (dx + 1) / 2 * (side - 1) * 0.999, wy = (dy + 1) / 2 * (side - 1) * 0.999;
        bx.push_back(int(wx));
        by.push_back(int(wy));
        bu.push_back(wx - int(wx));
        bv.push_back(wy - int(wy));
        // Grows with the square of the radius to three wavelengths, 1650, at the pupil's rim.
        defocus.push_back(3 * 550 * (dx * dx + dy * dy));
      }
    ctx.point_count = int(grid.size());
    // Has to follow the pupil loop, which gives the point count, and precede the uploads into the
    // context's buffers.
    AllocateContextResources(ctx, rt);
    const int64_t P = ctx.point_count, N = ctx.pixels;
    UploadInts(ctx, ctx.grid_index, grid.data(), P, "grid");
    UploadInts(ctx, ctx.bx, bx.data(), P, "bx");
    UploadInts(ctx, ctx.by, by.data(), P, "by");
    UploadReals(ctx, ctx.bu, bu.data(), P, "bu");
    UploadReals(ctx, ctx.bv, bv.data(), P, "bv");
    const size_t count = static_cast<size_t>(N);
    std::vector<int> o00(count), o10(count), o01(count), o11(count);
    // The flat image sums to 1: for n = 128 each of the 4096 pixels holds 1/4096.
    std::vector<double> fx(count, 0.25), fy(count, 0.75), image(count, 1.0 / double(N));
    for (int i = 0; i < N; ++i) {
      // Puts the detector's middle on cell 0, the FFT's zero frequency, with wrap-around: for n =
      // 128 and side 64, row 0 reads grid row 96, row 31 reads 127 and row 32 reads 0. The
      // neighbours wrap too, so the one after 127 is 0.
      const int r = (i / side + n - side / 2) % n, c = (i % side + n - side / 2) % n;
      o00[size_t(i)] = r * n + c;
      o10[size_t(i)] = r * n + (c + 1) % n;
      o01[size_t(i)] = ((r + 1) % n) * n + c;
      o11[size_t(i)] = ((r + 1) % n) * n + (c + 1) % n;
    }
    // Both planes get the same defocus and tables.
    for (DmPlane& p : ctx.planes) {
      UploadReals(ctx, p.defocus, defocus.data(), P, "defocus");
      UploadInts(ctx, p.off00, o00.data(), N, "off");
      UploadInts(ctx, p.off10, o10.data(), N, "off");
      UploadInts(ctx, p.off01, o01.data(), N, "off");
      UploadInts(ctx, p.off11, o11.data(), N, "off");
      UploadReals(ctx, p.frac_x, fx.data(), N, "frac");
      UploadReals(ctx, p.frac_y, fy.data(), N, "frac");
    }
    UploadReals(ctx, ctx.intra, image.data(), N, "intra");
    UploadReals(ctx, ctx.extra, image.data(), N, "extra");
    std::vector<double> w(count, 10.0);
    UploadReals(ctx, ctx.wavefront, w.data(), N, "wavefront");
    std::vector<int> ax(count), ay(count);
    for (int i = 0; i < N; ++i) {
      ax[size_t(i)] = i % side;
      ay[size_t(i)] = i / side;
    }
    // The pixel lists and the modes get their buffers here, before their uploads. Every detector
    // pixel is active, so the lists hold N entries each.
    ctx.active_x = CreateBuffer(rt, VkDeviceSize(N) * 4, MemoryKind::DeviceLocal, "ax");
    ctx.active_y = CreateBuffer(rt, VkDeviceSize(N) * 4, MemoryKind::DeviceLocal, "ay");
    ctx.modes = CreateBuffer(rt, VkDeviceSize(N) * VkDeviceSize(ctx.real_size), MemoryKind::DeviceLocal, "modes");
    UploadInts(ctx, ctx.active_x, ax.data(), N, "ax");
    UploadInts(ctx, ctx.active_y, ay.data(), N, "ay");
    std::vector<double> mode(count, 1.0);
    UploadReals(ctx, ctx.modes, mode.data(), N, "modes");
    ctx.active_count = int(N);
    // One mode, equal to 1 at every pixel, so 0 is the only mode index there is.
    ctx.mode_count = 1;
  }
  ~Bench() { ReleaseContextResources(ctx); }
};

bool Usable(int precision) {
  UseLavapipe();
  try {
    return precision != WFSOLVE_PRECISION_FP64 || GetRuntime().fp64;
  } catch (...) {
    return false;
  }
}

void BM_VulkanPairEvaluation(benchmark::State& state) {
  const int precision = int(state.range(1));
  if (!Usable(precision)) {
    state.SkipWithError("no Vulkan device for this precision");
    return;
  }
  // Built outside the loop, which keeps allocation and uploads out of the time; its destructor
  // releases the device resources when the function returns.
  Bench b(int(state.range(0)), precision);
  double e0 = 0, e1 = 0;
  for (auto _ : state) {
    EvaluatePairOnDevice(b.ctx, e0, e1);
    benchmark::DoNotOptimize(e0 + e1);
  }
}

void BM_VulkanTrial(benchmark::State& state) {
  const int precision = int(state.range(1));
  if (!Usable(precision)) {
    state.SkipWithError("no Vulkan device for this precision");
    return;
  }
  Bench b(int(state.range(0)), precision);
  double e0 = 0, e1 = 0;
  for (auto _ : state) {
    EvaluateTrialOnDevice(b.ctx, 0, 1.5, e0, e1);
    benchmark::DoNotOptimize(e0 + e1);
  }
}

}  // namespace

// Four cases: the first argument is the grid side n, the second the precision.
BENCHMARK(BM_VulkanPairEvaluation)
    ->ArgsProduct({{128, 256}, {WFSOLVE_PRECISION_FP32, WFSOLVE_PRECISION_FP64}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VulkanTrial)
    ->ArgsProduct({{128, 256}, {WFSOLVE_PRECISION_FP32, WFSOLVE_PRECISION_FP64}})
    ->Unit(benchmark::kMillisecond);

#endif
