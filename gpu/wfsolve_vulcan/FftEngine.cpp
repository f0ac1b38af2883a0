/*
 * Computes two-dimensional complex FFTs of an n x n grid with Vulkan compute shaders and converts
 * between host doubles and the device's real type. An engine must go through InitFftEngine,
 * AllocateFftBuffers and FinishFftEngine, in that order, before it can transform. Input goes into
 * the fft buffer, and the result is read from the work buffer in both modes. RecordFft only
 * records commands, so the caller begins the stream before it and submits after it, as FftSelfTest
 * shows. The engine owns its three buffers until ReleaseFftEngine, but only borrows the runtime
 * and the stream.
 */
#include "gpu/wfsolve_vulcan/FftEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/core/FftTables.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/core/WfsValidation.h"

namespace {

// Push constants are copied byte for byte, so the layout must match the shader's block. Three
// 8-byte addresses put log2n at 24, and four ints bring the size to 40. The asserts stop the build
// if a change moves a field.
struct RowsPush {
  VkDeviceAddress src, dst, twiddle;
  int32_t log2n, transpose_out, row0, pad;
};
static_assert(sizeof(RowsPush) == 40 && offsetof(RowsPush, log2n) == 24 && offsetof(RowsPush, row0) == 32);

// ns_log2 is the number of the pass, from 0 to log2n - 1; the other fields stay the same through a
// run of passes apart from the swapped addresses.
struct StockhamPush {
  VkDeviceAddress src, dst, twiddle;
  int32_t n, log2n, ns_log2, pad;
};
static_assert(sizeof(StockhamPush) == 40 && offsetof(StockhamPush, n) == 24 && offsetof(StockhamPush, ns_log2) == 32);

struct TransposePush {
  VkDeviceAddress src, dst;
  int32_t n, pad;
};
static_assert(sizeof(TransposePush) == 24 && offsetof(TransposePush, n) == 16);

}  // namespace

// Values in the engine's real type: doubles unchanged, or each rounded to float.
std::vector<unsigned char> ToDeviceReals(const double* values, size_t count, bool fp32) {
  std::vector<unsigned char> bytes(count * (fp32 ? 4 : 8));
  if (fp32) {
    for (size_t i = 0; i < count; ++i) {
      const float f = static_cast<float>(values[i]);
      std::memcpy(bytes.data() + 4 * i, &f, 4);
    }
  } else if (count) {
    // Skipped for a count of zero, when the pointers may be null, which memcpy does not allow even
    // for zero bytes.
    std::memcpy(bytes.data(), values, count * 8);
  }
  return bytes;
}

// Widening float to double is exact, but the rounding done by ToDeviceReals is not undone.
void FromDeviceReals(const std::vector<unsigned char>& bytes, double* values, size_t count, bool fp32) {
  if (fp32) {
    for (size_t i = 0; i < count; ++i) {
      float f;
      std::memcpy(&f, bytes.data() + 4 * i, 4);
      values[i] = f;
    }
  } else if (count) {
    std::memcpy(values, bytes.data(), count * 8);
  }
}

FftMode ChooseFftMode(const VulkanRuntime& rt, int n, int real_size, const char* env_fft) {
  // Only the exact text "global" forces the global mode; any other value is ignored.
  const bool global_asked = env_fft && std::strcmp(env_fft, "global") == 0;
  // Shared mode needs a whole complex row in workgroup memory. For n = 1024 in double that is 1024
  // x 2 x 8 = 16384 bytes, so a device with 16384 bytes uses Shared there and Global for n = 2048.
  const uint64_t row_bytes = uint64_t(n) * 2 * uint64_t(real_size);
  return (rt.shared_memory >= row_bytes && !global_asked) ? FftMode::Shared : FftMode::Global;
}

void InitFftEngine(FftEngine& e, VulkanRuntime& rt, CommandStream& stream, int n, bool fp32, FftMode mode) {
  e.n = n;
  // The transform makes one radix-2 pass per bit, so n must be a power of two: 1024 gives 10
  // passes.
  e.log2n = CeilLog2(n);
  e.fp32 = fp32;
  e.real_size = fp32 ? 4 : 8;
  e.rt = &rt;
  e.stream = &stream;
  e.shared_mode = mode == FftMode::Shared;
  // A row has n / 2 butterflies, so more invocations would be idle. With n = 512 and a device
  // limit of 128 the result is 128; the lower bound of 1 keeps the size valid for tiny n.
  e.local_size = std::max<uint32_t>(1, std::min<uint32_t>(uint32_t(n / 2), rt.max_local_size_x));
}

void AllocateFftBuffers(FftEngine& e, const char* alloc_step) {
  // Widened first, because the product grows quickly: n = 1024 in double takes 1024 x 1024 x 16
  // bytes, or 16 MiB, for each of the two grid buffers.
  const VkDeviceSize grid_bytes = VkDeviceSize(e.n) * VkDeviceSize(e.n) * 2 * VkDeviceSize(e.real_size);
  e.fft = CreateBuffer(*e.rt, grid_bytes, MemoryKind::DeviceLocal, alloc_step ? alloc_step : "Allocate FFT buffer");
  e.work =
      CreateBuffer(*e.rt, grid_bytes, MemoryKind::DeviceLocal, alloc_step ? alloc_step : "Allocate FFT work buffer");
  // Room for n reals, which is n / 2 complex factors: 4 of them for n = 8.
  e.twiddles = CreateBuffer(*e.rt, VkDeviceSize(e.n) * VkDeviceSize(e.real_size), MemoryKind::DeviceLocal,
                            alloc_step ? alloc_step : "Allocate twiddles");
}

void FinishFftEngine(FftEngine& e, const char* twiddle_step, bool build_pipeline) {
  const std::vector<double> tw = FftTwiddles(e.n);
  const auto bytes = ToDeviceReals(tw.data(), tw.size(), e.fp32);
  e.stream->Upload(e.twiddles, bytes.data(), bytes.size(), twiddle_step);
  // Creates the pipeline ahead of the first transform. The local size and n must be the ones
  // RecordFft passes to Dispatch, or a different variant would be prepared.
  if (build_pipeline && e.shared_mode)
    GetPipeline(*e.rt, KernelId::fft_rows_shared, e.fp32, e.local_size, uint32_t(e.n));
}

void ReleaseFftEngine(FftEngine& e) {
  // rt is set by InitFftEngine, so an engine that was never initialised can be released without
  // effect.
  if (!e.rt) return;
  ReleaseBuffer(*e.rt, e.fft);
  ReleaseBuffer(*e.rt, e.work);
  ReleaseBuffer(*e.rt, e.twiddles);
}

const DeviceBuffer& RecordFft(FftEngine& e) {
  CommandStream& s = *e.stream;
  const uint32_t n = uint32_t(e.n);
  if (e.shared_mode) {
    // The first pass transforms the rows and writes them transposed, so the second pass, again
    // along rows, covers the original columns. The result stays transposed: its row index is the
    // frequency along the input's columns.
    RowsPush p{e.fft.address, e.work.address, e.twiddles.address, e.log2n, 1, 0, 0};
    s.Dispatch(KernelId::fft_rows_shared, &p, sizeof p, n, 1, e.local_size, n);
    // The second pass reads what the first one wrote, so it must not start before those writes are
    // visible.
    s.Barrier();
    // Source and destination may be the same buffer here, because each row is held in shared
    // memory while it is transformed and nothing is transposed.
    p = RowsPush{e.work.address, e.work.address, e.twiddles.address, e.log2n, 0, 0, 0};
    s.Dispatch(KernelId::fft_rows_shared, &p, sizeof p, n, 1, e.local_size, n);
    s.Barrier();
    return e.work;
  }
  const uint32_t groups = GroupCount(uint64_t(n) * (n / 2), e.rt->max_group_count_x);
  const DeviceBuffer* from = &e.fft;
  const DeviceBuffer* to = &e.work;
  auto passes = [&] {
    for (int st = 0; st < e.log2n; ++st) {
      StockhamPush p{from->address, to->address, e.twiddles.address, e.n, e.log2n, st, 0};
      s.Dispatch(KernelId::fft_stockham, &p, sizeof p, groups, 1);
      s.Barrier();
      // Each pass reads one buffer and writes the other, so after the swap from always names the
      // latest result. For n = 8 there are 3 passes, a transpose and 3 more passes: 7 writes, an
      // odd number, which ends in work.
      std::swap(from, to);
    }
  };
  passes();
  // One group for every 16 elements along each side, so n = 512 gives 32 x 32 groups, and n = 8 is
  // raised from 0 to 1. The upper bound is the group count that every Vulkan device must support
  // per dimension.
  const uint32_t g = std::min<uint32_t>(std::max<uint32_t>(n / 16, 1), 65535);
  TransposePush t{from->address, to->address, e.n, 0};
  s.Dispatch(KernelId::transpose, &t, sizeof t, g, g);
  s.Barrier();
  std::swap(from, to);
  passes();
  return *from;  // after 2 log2 n + 1 alternations: the work buffer
}

void UploadFftInput(FftEngine& e, const double* values, const char* step) {
  const size_t count = size_t(e.n) * size_t(e.n) * 2;
  const auto bytes = ToDeviceReals(values, count, e.fp32);
  e.stream->Upload(e.fft, bytes.data(), bytes.size(), step);
}

void DownloadFftOutput(FftEngine& e, double* values, const char* step) {
  const size_t count = size_t(e.n) * size_t(e.n) * 2;
  std::vector<unsigned char> bytes(count * size_t(e.real_size));
  // Reads work and not fft, because both modes of RecordFft finish there. The commands must have
  // been submitted and completed first.
  e.stream->Download(bytes.data(), e.work, bytes.size(), step);
  FromDeviceReals(bytes, values, count, e.fp32);
}

bool FftSelfTest(VulkanRuntime& rt) {
  const int n = 8;
  const bool fp32 = !rt.fp64;
  CommandStream stream(rt, fp32);
  FftEngine e;
  // Declared after the stream and the engine, so it runs before either is destroyed and frees the
  // buffers even when a step throws.
  struct Release {
    FftEngine& e;
    ~Release() { ReleaseFftEngine(e); }
  } release{e};
  // Unlike ChooseFftMode this does not compare shared memory sizes: a row of 8 complex doubles
  // needs only 128 bytes.
  const FftMode mode = (EnvValue("WFSOLVE_VULKAN_FFT") && std::strcmp(EnvValue("WFSOLVE_VULKAN_FFT"), "global") == 0)
                           ? FftMode::Global
                           : FftMode::Shared;
  InitFftEngine(e, rt, stream, n, fp32, mode);
  e.local_size = std::max<uint32_t>(1, std::min<uint32_t>(4, rt.max_local_size_x));
  AllocateFftBuffers(e, "Self-test allocation");
  FinishFftEngine(e, "Self-test upload", false);
  std::vector<double> input(size_t(n) * n * 2, 0.0);
  input[2] = 1.0;  // element (row 0, column 1)
  UploadFftInput(e, input.data(), "Self-test upload");
  stream.Begin();
  RecordFft(e);
  stream.SubmitAndWait("Self-test FFT");
  std::vector<double> out(input.size());
  DownloadFftOutput(e, out.data(), "Self-test download");
  double err = 0;
  for (int r = 0; r < n; ++r) {
    // The transform of a single one at column 1 is exp(-2 pi i r / 8) in output row r, the same
    // for all columns c. Row 2 gives an angle of -pi / 2, so each element there should be (0, -1).
    // Varying with the row also checks that the output is transposed.
    const double v = r * -6.283185307179586 * 0.125;
    for (int c = 0; c < n; ++c) {
      const double* z = &out[2 * (size_t(r) * n + c)];
      err = std::max(err, std::fabs(z[0] - std::cos(v)) + std::fabs(z[1] - std::sin(v)));
    }
  }
  // The limit applies to the worst element and is wider in single precision, where rounding alone
  // is far above 1e-12.
  return err < (fp32 ? 1e-5 : 1e-12);
}

// Transforms only the given number of rows, starting at row0. It uses the shared-memory kernel
// without looking at shared_mode, so the caller must make sure that a row fits. Like RecordFft it
// needs a stream that is recording, and its barrier lets the next dispatch read dst.
void RecordRows(FftEngine& e, const DeviceBuffer& src, const DeviceBuffer& dst, bool transpose_out, int row0,
                int rows) {
  RowsPush p{src.address, dst.address, e.twiddles.address, e.log2n, transpose_out ? 1 : 0, row0, 0};
  e.stream->Dispatch(KernelId::fft_rows_shared, &p, sizeof p, uint32_t(rows), 1, e.local_size, uint32_t(e.n));
  e.stream->Barrier();
}
