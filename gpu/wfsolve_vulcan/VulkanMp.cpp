/*
 * Propagates a wavefront sampled at pupil points to detector pixels on the GPU for several planes,
 * and runs the adjoint back to wavefront, mode and axis gradients. MpBuild must come first; planes
 * and a wavefront, given directly or through modal coefficients, are uploaded next. A forward pass
 * fills a pupil grid, transforms it into the context's field buffer and samples that at the
 * pixels. The adjoint reads the same field again, so it has to follow the forward pass of the same
 * plane. When no wavefront gradient is asked for, results gather in an accumulator that
 * MpRunProject turns into mode gradients and then clears.
 */
#include "gpu/wfsolve_vulcan/VulkanMp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/core/FftTables.h"
#include "gpu/core/FloatPair.h"
#include "gpu/core/MpMath.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/core/WfsValidation.h"

namespace {

// Push blocks in the order and alignment the kernels declare them. The detector map is
// six doubles (FP64) or six (hi, lo) float pairs (FP32), 48 bytes either way; modal
// values are a double or a float pair, 8 bytes either way.
struct FillPush64 {
  VkDeviceAddress opd, defocus, amp, grid_index, fft;
  double wavelength;
  // The explicit pad keeps the size a multiple of 8, so no unnamed tail bytes get pushed.
  int32_t count, pad;
};
// Five addresses, one double and two ints: 40 + 8 + 8 = 56. The asserts stop the build if a
// changed member shifts the layout away from what the kernel reads.
static_assert(sizeof(FillPush64) == 56);
struct FillPush32 {
  VkDeviceAddress opd, defocus, amp, grid_index, fft;
  float wavelength;
  int32_t count;
};
static_assert(sizeof(FillPush32) == 48);
struct GradPush64 {
  VkDeviceAddress opd, defocus, amp, grid_index, o, grad;
  double wavelength, two_pi_over_lambda;
  int32_t count, pad;
};
static_assert(sizeof(GradPush64) == 72);
struct GradPush32 {
  VkDeviceAddress opd, defocus, amp, grid_index, o, grad;
  float wavelength, two_pi_over_lambda;
  int32_t count, pad;
};
static_assert(sizeof(GradPush32) == 64);
struct SamplePush64 {
  VkDeviceAddress field, model;
  unsigned char map[48];
  double scale;
  int32_t width, height, k, log2n;
};
static_assert(sizeof(SamplePush64) == 88 && offsetof(SamplePush64, width) == 72);
struct SamplePush32 {
  VkDeviceAddress field, model;
  unsigned char map[48];
  float scale;
  int32_t width, height, k, log2n;
};
// The members end at byte 84, but the 8-byte alignment of the addresses rounds sizeof up to 88.
// The offset of width is therefore what gets checked here.
static_assert(offsetof(SamplePush32, width) == 68);
// The largest block: 32 bytes of addresses, 48 of map, 32 of derivatives and 16 of ints fill the
// 128-byte push range of the pipeline layout exactly. Nothing can be added without removing
// something else.
struct AxisPush64 {
  VkDeviceAddress field, g, ax, ay;
  unsigned char map[48];
  double d[4];
  int32_t width, height, k, log2n;
};
static_assert(sizeof(AxisPush64) == 128 && offsetof(AxisPush64, width) == 112);
struct AxisPush32 {
  VkDeviceAddress field, g, ax, ay;
  unsigned char map[48];
  float d[4];
  int32_t width, height, k, log2n;
};
static_assert(sizeof(AxisPush32) == 112 && offsetof(AxisPush32, width) == 96);
// One struct serves both precisions: the inverse map is float in each, and the detector map takes
// 48 bytes either way.
struct GatherPush {
  VkDeviceAddress field, g, outp;
  unsigned char map[48];
  float inverse[6];
  int32_t width, height, k, log2n, row0, rows;
};
static_assert(sizeof(GatherPush) == 120 && offsetof(GatherPush, width) == 96);
// Shared by all the modal operations. What r, outp and blocks mean depends on op; see the callers
// of RecordModes.
struct ModesPush {
  VkDeviceAddress modes, coef, r, gacc, part, outp;
  unsigned char scale[8];
  int32_t op, n, nmodes, chunk, blocks, pad;
};
static_assert(sizeof(ModesPush) == 80 && offsetof(ModesPush, op) == 56);

// Splits a double into the nearest float and the rounding error left over, so the pair keeps about
// twice the digits of one float. For 16777217 (2^24 + 1), hi rounds to 16777216 and lo holds the
// missing 1.
FF SplitPair(double v) {
  const float hi = static_cast<float>(v);
  return FF{hi, static_cast<float>(v - double(hi))};
}

// One modal value as the device holds it: a double, or a (hi, lo) pair.
void ModalBytes(double v, bool fp32, unsigned char* out) {
  if (fp32) {
    const FF p = SplitPair(v);
    std::memcpy(out, &p, 8);
  } else {
    std::memcpy(out, &v, 8);
  }
}

// The inverse of ModalBytes. memcpy is used because the source is a byte pointer into mapped
// memory, not an object of the target type.
double ModalValue(const unsigned char* in, bool fp32) {
  if (fp32) {
    FF p;
    std::memcpy(&p, in, 8);
    return ff_value(p);
  }
  double v;
  std::memcpy(&v, in, 8);
  return v;
}

// Writes the six coefficients at 8-byte steps in the order the kernels expect: the x row at bytes
// 0, 8 and 16, the y row at 24, 32 and 40.
void MapBytes(const MpAffineMap& m, bool fp32, unsigned char* out) {
  const double v[6] = {m.ax0, m.axa, m.axb, m.ay0, m.aya, m.ayb};
  for (int i = 0; i < 6; ++i) ModalBytes(v[i], fp32, out + 8 * ptrdiff_t(i));
}

VkDeviceSize Reals(const MultiPlaneContext& c, uint64_t count) { return VkDeviceSize(count) * c.real_size(); }
// A complex value is two reals. For n = 1024 that is 1048576 cells, so 8 MiB in FP32 and 16 MiB in
// FP64.
VkDeviceSize Complexes(const MultiPlaneContext& c, uint64_t count) { return 2 * Reals(c, count); }
uint32_t Groups(const MultiPlaneContext& c, uint64_t count) { return GroupCount(count, c.rt->max_group_count_x); }

// Narrows host doubles to the context's precision first, so the byte count comes from the
// converted array and not from count times 8.
void UploadReals(MultiPlaneContext& c, const DeviceBuffer& dst, const double* values, size_t count, const char* step) {
  const auto bytes = ToDeviceReals(values, count, c.fp32);
  c.stream->Upload(dst, bytes.data(), bytes.size(), step);
}

// Pixel buffers and their stagings only grow.
void EnsurePixels(MultiPlaneContext& c, uint64_t pixels) {
  // A smaller plane reuses the larger buffers: after 256 x 256 pixels, a 128 x 128 plane allocates
  // nothing.
  if (pixels <= c.pixel_capacity) return;
  VulkanRuntime& rt = *c.rt;
  for (DeviceBuffer* b : {&c.pixel_model, &c.pixel_ax, &c.pixel_ay, &c.pixel_upload, &c.pixel_readback})
    ReleaseBuffer(rt, *b);
  // Zeroed before the new allocations and set only after the last one. If one of them throws, the
  // next call sees capacity 0, releases whatever was made and starts again.
  c.pixel_capacity = 0;
  const VkDeviceSize bytes = Reals(c, pixels);
  c.pixel_model = CreateBuffer(rt, bytes, MemoryKind::DeviceLocal, "Allocate pixel buffer");
  c.pixel_ax = CreateBuffer(rt, bytes, MemoryKind::DeviceLocal, "Allocate pixel buffer");
  c.pixel_ay = CreateBuffer(rt, bytes, MemoryKind::DeviceLocal, "Allocate pixel buffer");
  c.pixel_upload = CreateBuffer(rt, bytes, MemoryKind::Upload, "Allocate pixel staging");
  c.pixel_readback = CreateBuffer(rt, bytes, MemoryKind::ReadBack, "Allocate pixel staging");
  c.pixel_capacity = pixels;
}

// The axis sums and the two small stagings are made together at first need.
void EnsureSmallBuffers(MultiPlaneContext& c) {
  // axis_sums stands for all three buffers, which is why they are stored in the context together
  // at the end.
  if (c.axis_sums.buffer) return;
  VulkanRuntime& rt = *c.rt;
  // Two 8-byte modal values, the x sum and the y sum.
  DeviceBuffer axis = CreateBuffer(rt, 16, MemoryKind::DeviceLocal, "Allocate axis sums");
  DeviceBuffer coefficients, result;
  try {
    coefficients = CreateBuffer(rt, 8 * VkDeviceSize(kMpMaxModes), MemoryKind::Upload, "Allocate coefficient staging");
    // The first 16 bytes receive the axis sums, and the mode gradient follows from byte 16.
    // MpRunAdjoint and MpRunProject rely on this split.
    result = CreateBuffer(rt, 16 + 8 * kMpMaxModes, MemoryKind::ReadBack, "Allocate result staging");
  } catch (...) {
    // Handles still empty at this point are skipped by ReleaseBuffer, so it does not matter which
    // allocation failed.
    ReleaseBuffer(rt, axis);
    ReleaseBuffer(rt, coefficients);
    throw;
  }
  c.axis_sums = axis;
  c.coefficient_staging = coefficients;
  c.result_staging = result;
}

void ReleaseModal(MultiPlaneContext& c) {
  for (DeviceBuffer* b : {&c.modes, &c.coefficients, &c.accumulator, &c.block_sums, &c.mode_gradient})
    ReleaseBuffer(*c.rt, *b);
}

// Records the step that writes the pupil field of one plane into target, at the cells named by
// grid_index. The closing barrier lets the next recorded step read target straight away.
void RecordFill(MultiPlaneContext& c, const VulkanMpPlane& pl, const DeviceBuffer& target) {
  const uint32_t groups = Groups(c, uint64_t(c.point_count));
  if (c.fp32) {
    FillPush32 p{c.opd.address,  pl.defocus.address,  c.amplitude.address, c.grid_index.address,
                 target.address, float(c.wavelength), c.point_count};
    c.stream->Dispatch(KernelId::mp_fill, &p, sizeof p, groups, 1);
  } else {
    FillPush64 p{c.opd.address,  pl.defocus.address, c.amplitude.address, c.grid_index.address,
                 target.address, c.wavelength,       c.point_count,       0};
    c.stream->Dispatch(KernelId::mp_fill, &p, sizeof p, groups, 1);
  }
  c.stream->Barrier();
}

// Records the last adjoint step, from the transformed grid to one gradient value per pupil point
// in c.gradient. The wave number is computed in double and narrowed only for the FP32 block.
void RecordGrad(MultiPlaneContext& c, const VulkanMpPlane& pl, const DeviceBuffer& transformed) {
  const uint32_t groups = Groups(c, uint64_t(c.point_count));
  const double k = MpWaveNumber(c.wavelength);
  if (c.fp32) {
    GradPush32 p{c.opd.address,       pl.defocus.address,
                 c.amplitude.address, c.grid_index.address,
                 transformed.address, c.gradient.address,
                 float(c.wavelength), float(k),
                 c.point_count,       0};
    c.stream->Dispatch(KernelId::mp_grad, &p, sizeof p, groups, 1);
  } else {
    GradPush64 p{c.opd.address,       pl.defocus.address,
                 c.amplitude.address, c.grid_index.address,
                 transformed.address, c.gradient.address,
                 c.wavelength,        k,
                 c.point_count,       0};
    c.stream->Dispatch(KernelId::mp_grad, &p, sizeof p, groups, 1);
  }
  c.stream->Barrier();
}

// Records one modal operation and a barrier. Op 0 forms the wavefront from the coefficients, 1
// adds a weighted gradient to the accumulator, 2 forms sums per mode and block, 3 reduces those to
// the mode gradient, and 4 sums a pixel buffer into one axis slot. Addresses that an operation
// does not use are passed as 0.
void RecordModes(MultiPlaneContext& c, int op, VkDeviceAddress r, VkDeviceAddress outp, double scale, int count,
                 int blocks, uint32_t groups_x, uint32_t groups_y) {
  ModesPush p{c.modes.address,
              c.coefficients.address,
              r,
              c.accumulator.address,
              c.block_sums.address,
              outp,
              {},
              op,
              count,
              c.mode_count,
              kMpBlockPoints,
              blocks,
              0};
  // Filled after the initializer because the scale is stored as raw bytes, whose form depends on
  // the precision.
  ModalBytes(scale, c.fp32, p.scale);
  c.stream->Dispatch(KernelId::mp_modes, &p, sizeof p, groups_x, groups_y);
  c.stream->Barrier();
}

}  // namespace

void MpBuild(MultiPlaneContext& c, const int* grid_index, const double* amplitude) {
  VulkanRuntime& rt = GetRuntime();
  // Stored before anything is allocated, since MpRelease does nothing without it. A failure
  // further down can then still be cleaned up.
  c.rt = &rt;
  c.fp32 = PrecisionInForce(rt) != WFSOLVE_PRECISION_FP64;
  if (!c.fp32 && !rt.fp64)
    throw wv::Error(WFSOLVE_ERR_NO_FP64, "GPU without FP64 shader support (shaderFloat64): use FP32");
  c.h = c.n / 2;
  c.stream = std::make_unique<CommandStream>(rt, c.fp32);
  const FftMode mode = ChooseFftMode(rt, c.n, c.real_size(), EnvValue("WFSOLVE_VULKAN_FFT"));
  // fft_ready follows directly, so MpRelease tears down the engine only once its initialisation
  // has returned.
  InitFftEngine(c.fft, rt, *c.stream, c.n, c.fp32, mode);
  c.fft_ready = true;
  AllocateFftBuffers(c.fft, nullptr);
  const uint64_t cells = uint64_t(c.n) * uint64_t(c.n);
  const uint64_t points = uint64_t(c.point_count);
  c.field = CreateBuffer(rt, Complexes(c, cells), MemoryKind::DeviceLocal, "Allocate field");
  c.grid_index = CreateBuffer(rt, 4 * points, MemoryKind::DeviceLocal, "Allocate grid index");
  c.amplitude = CreateBuffer(rt, Reals(c, points), MemoryKind::DeviceLocal, "Allocate amplitude");
  c.opd = CreateBuffer(rt, Reals(c, points), MemoryKind::DeviceLocal, "Allocate wavefront");
  c.gradient = CreateBuffer(rt, Reals(c, points), MemoryKind::DeviceLocal, "Allocate gradient");
  // Must precede the loop below and the uploads, because the indices are used both on the host and
  // as write positions in the grid.
  if (const char* e = MpGridIndexError(c.n, c.point_count, grid_index)) throw wv::Error(-1, e);
  FinishFftEngine(c.fft, "Upload twiddles", false);
  c.stream->Upload(c.grid_index, grid_index, 4 * points, "Upload grid index");
  // The sign of each grid cell is folded into the amplitude once, here, so the fill and gradient
  // kernels get it with a value they read anyway.
  std::vector<double> signed_amplitude(amplitude, amplitude + c.point_count);
  // Starting values outside the grid make the first point set both bounds. Points on rows 100 to
  // 355 give first_pupil_row 100 and pupil_row_span 256; the shared transform skips all other
  // rows.
  int lo = c.n, hi = -1;
  for (int p = 0; p < c.point_count; ++p) {
    signed_amplitude[size_t(p)] *= MpCheckerSign(grid_index[p], c.n);
    const int row = grid_index[p] / c.n;
    lo = std::min(lo, row);
    hi = std::max(hi, row);
  }
  c.first_pupil_row = lo;
  c.pupil_row_span = hi - lo + 1;
  UploadReals(c, c.amplitude, signed_amplitude.data(), signed_amplitude.size(), "Upload amplitude");
  // The field is cleared too: the adjoint multiplies rows of it that a plane's forward
  // pass did not write by zero weights, which must not meet stale NaN bit patterns.
  if (c.fft.shared_mode) {
    c.pupil = CreateBuffer(rt, Complexes(c, cells), MemoryKind::DeviceLocal, "Allocate pupil buffer");
    c.fft_a = CreateBuffer(rt, Complexes(c, cells), MemoryKind::DeviceLocal, "Allocate FFT buffer");
    c.fft_b = CreateBuffer(rt, Complexes(c, cells), MemoryKind::DeviceLocal, "Allocate FFT buffer");
    // The clear also matters for later passes: the shared path does not clear pupil again, because
    // each plane fills the same grid_index cells and the rest must still be zero.
    c.stream->Begin();
    for (const DeviceBuffer* b : {&c.pupil, &c.fft_a, &c.fft_b, &c.field}) c.stream->FillZero(*b);
    c.stream->SubmitAndWait("Clear buffers");
    // Builds the row kernel now, for this n and local size, so a pipeline failure shows up here
    // and not in the first propagation.
    GetPipeline(rt, KernelId::fft_rows_shared, c.fp32, c.fft.local_size, uint32_t(c.n));
  } else {
    c.stream->Begin();
    c.stream->FillZero(c.field);
    c.stream->SubmitAndWait("Clear buffers");
  }
  c.planes.assign(size_t(c.plane_count), VulkanMpPlane{});
}

// Buffers that were never made are empty handles and cost nothing here. The stream goes last,
// together with its own staging buffers.
void MpRelease(MultiPlaneContext& c) {
  if (!c.rt) return;
  VulkanRuntime& rt = *c.rt;
  ReleaseModal(c);
  for (DeviceBuffer* b : {&c.pupil, &c.fft_a, &c.fft_b, &c.field, &c.grid_index, &c.amplitude, &c.opd, &c.gradient,
                          &c.pixel_model, &c.pixel_ax, &c.pixel_ay, &c.pixel_upload, &c.pixel_readback,
                          &c.gradient_staging, &c.result_staging, &c.coefficient_staging, &c.axis_sums})
    ReleaseBuffer(rt, *b);
  for (VulkanMpPlane& p : c.planes) ReleaseBuffer(rt, p.defocus);
  if (c.fft_ready) ReleaseFftEngine(c.fft);
  c.stream.reset();
}

bool MpStorePlane(MultiPlaneContext& c, int plane, int width, int height, int oversample, const MpPlaneGeometry& g,
                  const double* defocus) {
  // The index is not checked here; it must lie within plane_count.
  VulkanMpPlane& pl = c.planes[size_t(plane)];
  // Without a defocus argument, the buffer from an earlier call stays in use.
  if (defocus) {
    if (!pl.defocus.buffer)
      pl.defocus = CreateBuffer(*c.rt, Reals(c, uint64_t(c.point_count)), MemoryKind::DeviceLocal, "Allocate defocus");
    std::vector<double> values(defocus, defocus + c.point_count);
    // Wrapping happens in double, before the values are narrowed. A float has only about seven
    // digits, so a large defocus would otherwise lose the fraction of a wavelength that decides
    // the phase.
    if (c.fp32)
      for (double& d : values) d = MpWrapDefocus(d, c.wavelength);
    UploadReals(c, pl.defocus, values.data(), values.size(), "Upload defocus");
  }
  pl.width = width;
  pl.height = height;
  pl.oversample = oversample;
  pl.geometry = g;
  pl.map = MpDeriveMap(g, oversample, c.h);
  if (!MpMapInvertible(pl.map)) return false;
  pl.set = true;
  // The field may still hold a forward pass made with the old geometry, so this plane no longer
  // counts as the last one propagated.
  if (c.last_plane == plane) c.last_plane = -1;
  return true;
}

void MpUploadOpd(MultiPlaneContext& c, const double* opd) {
  UploadReals(c, c.opd, opd, size_t(c.point_count), "Upload wavefront");
}

// Replaces the whole mode set. Modal buffers use 8 bytes per value in both precisions, which is
// why the sizes do not go through Reals.
void MpUploadModes(MultiPlaneContext& c, int mode_count, const double* modes) {
  ReleaseModal(c);
  // Stays 0 until everything is in place, so a failed allocation or upload leaves a context
  // without modes instead of one with half a set.
  c.mode_count = 0;
  VulkanRuntime& rt = *c.rt;
  const uint64_t points = uint64_t(c.point_count), m = uint64_t(mode_count);
  // Rounds up so a partly filled last block still counts. With blocks of 1024 points, 2500 points
  // would give (2500 + 1023) / 1024 = 3.
  c.block_count = int((points + kMpBlockPoints - 1) / kMpBlockPoints);
  c.modes = CreateBuffer(rt, 8 * m * points, MemoryKind::DeviceLocal, "Allocate modes");
  c.coefficients = CreateBuffer(rt, 8 * m, MemoryKind::DeviceLocal, "Allocate coefficients");
  c.accumulator = CreateBuffer(rt, 8 * points, MemoryKind::DeviceLocal, "Allocate gradient accumulator");
  c.block_sums = CreateBuffer(rt, 8 * m * uint64_t(c.block_count), MemoryKind::DeviceLocal, "Allocate block sums");
  c.mode_gradient = CreateBuffer(rt, 8 * m, MemoryKind::DeviceLocal, "Allocate mode gradient");
  std::vector<unsigned char> bytes(size_t(8 * m * points));
  for (size_t i = 0; i < size_t(m * points); ++i) ModalBytes(modes[i], c.fp32, bytes.data() + 8 * i);
  c.stream->Upload(c.modes, bytes.data(), bytes.size(), "Upload modes");
  // Op 1 adds to what is already there, so the accumulator has to start at zero. MpRunProject
  // clears it again after each use.
  c.stream->Begin();
  c.stream->FillZero(c.accumulator);
  c.stream->SubmitAndWait("Clear gradient accumulator");
  c.mode_count = mode_count;
}

// Overwrites the wavefront buffer with the scaled sum of the modes. Copy and kernel share one
// submission, and the barrier between them is needed because the kernel reads the coefficients
// just copied.
void MpApplyCoefficients(MultiPlaneContext& c, const double* coefficients, double scale) {
  EnsureSmallBuffers(c);
  auto* staging = static_cast<unsigned char*>(c.coefficient_staging.mapped);
  // The staging buffer has room for kMpMaxModes values, so mode_count must not exceed that.
  for (int m = 0; m < c.mode_count; ++m) ModalBytes(coefficients[m], c.fp32, staging + 8 * ptrdiff_t(m));
  CommandStream& s = *c.stream;
  s.Begin();
  s.Copy(c.coefficient_staging, 0, c.coefficients, 0, VkDeviceSize(8) * VkDeviceSize(c.mode_count));
  s.Barrier();
  RecordModes(c, 0, c.opd.address, 0, scale, c.point_count, c.block_count, Groups(c, uint64_t(c.point_count)), 1);
  s.SubmitAndWait("Wavefront from the modes");
}

// Leaves the transformed field in c.field for a later adjoint and the sampled pixels in model,
// which must have room for width times height doubles.
void MpRunForward(MultiPlaneContext& c, int plane, double* model) {
  const VulkanMpPlane& pl = c.planes[size_t(plane)];
  const uint64_t pixels = uint64_t(pl.width) * uint64_t(pl.height);
  EnsurePixels(c, pixels);
  CommandStream& s = *c.stream;
  s.Begin();
  // The shared path transforms only the rows that hold pupil points, then only the range this
  // plane's detector samples. Parts of the field outside that range keep older contents.
  if (c.fft.shared_mode) {
    RecordFill(c, pl, c.pupil);
    RecordRows(c.fft, c.pupil, c.fft_a, true, c.first_pupil_row, c.pupil_row_span);
    const MpRange columns = MpColumnRange(pl.map, pl.width, pl.height, pl.oversample, c.n);
    RecordRows(c.fft, c.fft_a, c.field, false, columns.first, columns.count);
  } else {
    // The fill writes only the pupil cells, and this buffer is also the input of the adjoint's
    // transform, so it has to be cleared completely for each pass.
    s.FillZero(c.fft.fft);
    s.Barrier();
    RecordFill(c, pl, c.fft.fft);
    const DeviceBuffer& out = RecordFft(c.fft);
    // The result lives in one of the engine's own buffers, which the next transform reuses. The
    // copy keeps the field available for the adjoint.
    s.Copy(out, 0, c.field, 0, Complexes(c, uint64_t(c.n) * uint64_t(c.n)));
    s.Barrier();
  }
  if (c.fp32) {
    SamplePush32 p{c.field.address, c.pixel_model.address, {},         float(pl.geometry.scale), pl.width,
                   pl.height,       pl.oversample,         c.fft.log2n};
    // The map was left empty in the initializer and must be filled before Dispatch records the
    // block.
    MapBytes(pl.map, true, p.map);
    s.Dispatch(KernelId::mp_sample, &p, sizeof p, Groups(c, pixels), 1);
  } else {
    SamplePush64 p{c.field.address, c.pixel_model.address, {},         pl.geometry.scale, pl.width,
                   pl.height,       pl.oversample,         c.fft.log2n};
    MapBytes(pl.map, false, p.map);
    s.Dispatch(KernelId::mp_sample, &p, sizeof p, Groups(c, pixels), 1);
  }
  s.Barrier();
  s.Copy(c.pixel_model, 0, c.pixel_readback, 0, Reals(c, pixels));
  s.SubmitAndWait("Multi-plane forward");
  if (c.fp32) {
    const auto* f = static_cast<const float*>(c.pixel_readback.mapped);
    for (uint64_t i = 0; i < pixels; ++i) model[i] = f[i];
  } else {
    std::memcpy(model, c.pixel_readback.mapped, size_t(pixels) * 8);
  }
}

// grad_opd receives the unweighted gradient added to its contents, so the caller must initialise
// it; weight applies only on the accumulator path. axis_grad is overwritten with two values.
void MpRunAdjoint(MultiPlaneContext& c, int plane, const double* dj_dmodel, double* grad_opd, double weight,
                  double* axis_grad) {
  const VulkanMpPlane& pl = c.planes[size_t(plane)];
  const uint64_t pixels = uint64_t(pl.width) * uint64_t(pl.height);
  EnsurePixels(c, pixels);
  EnsureSmallBuffers(c);
  if (grad_opd && !c.gradient_staging.buffer)
    c.gradient_staging =
        CreateBuffer(*c.rt, Reals(c, uint64_t(c.point_count)), MemoryKind::ReadBack, "Allocate gradient staging");
  // Each pixel averages oversample squared samples, and the adjoint spreads that factor back. With
  // scale 2 and oversample 4 it is 2 / 16 = 0.125. The cast makes the product a double, so it
  // cannot overflow an int.
  const double factor = pl.geometry.scale / (double(pl.oversample) * pl.oversample);
  if (c.fp32) {
    auto* f = static_cast<float*>(c.pixel_upload.mapped);
    for (uint64_t i = 0; i < pixels; ++i) f[i] = static_cast<float>(dj_dmodel[i] * factor);
  } else {
    auto* d = static_cast<double*>(c.pixel_upload.mapped);
    for (uint64_t i = 0; i < pixels; ++i) d[i] = dj_dmodel[i] * factor;
  }
  CommandStream& s = *c.stream;
  s.Begin();
  // pixel_model now carries the weighted input instead of the forward image, which has already
  // been read back to the host.
  s.Copy(c.pixel_upload, 0, c.pixel_model, 0, Reals(c, pixels));
  s.Barrier();
  const MpPlaneGeometry& g = pl.geometry;
  if (c.fp32) {
    AxisPush32 a{c.field.address,
                 c.pixel_model.address,
                 c.pixel_ax.address,
                 c.pixel_ay.address,
                 {},
                 {float(g.dfx_dax), float(g.dfy_dax), float(g.dfx_day), float(g.dfy_day)},
                 pl.width,
                 pl.height,
                 pl.oversample,
                 c.fft.log2n};
    MapBytes(pl.map, true, a.map);
    s.Dispatch(KernelId::mp_axis, &a, sizeof a, Groups(c, pixels), 1);
  } else {
    AxisPush64 a{c.field.address,
                 c.pixel_model.address,
                 c.pixel_ax.address,
                 c.pixel_ay.address,
                 {},
                 {g.dfx_dax, g.dfy_dax, g.dfx_day, g.dfy_day},
                 pl.width,
                 pl.height,
                 pl.oversample,
                 c.fft.log2n};
    MapBytes(pl.map, false, a.map);
    s.Dispatch(KernelId::mp_axis, &a, sizeof a, Groups(c, pixels), 1);
  }
  s.Barrier();
  MpRange rows{0, c.n};
  if (c.fft.shared_mode) {
    // The range is carried from call to call and merged with this plane's range. fft_b is cleared
    // only in MpBuild, so rows written for an earlier plane must be written again or they would
    // leak into this gradient.
    c.adjoint_range = MpMergeRange(c.adjoint_range, MpColumnRange(pl.map, pl.width, pl.height, pl.oversample, c.n));
    rows = c.adjoint_range;
  }
  GatherPush q{c.field.address,
               c.pixel_model.address,
               c.fft.fft.address,
               {},
               {float(pl.map.ia0), float(pl.map.iax), float(pl.map.iay), float(pl.map.ib0), float(pl.map.ibx),
                float(pl.map.iby)},
               pl.width,
               pl.height,
               pl.oversample,
               c.fft.log2n,
               rows.first,
               rows.count};
  MapBytes(pl.map, c.fp32, q.map);
  // One work item per grid cell in the chosen rows: 200 rows at n = 512 give 102400 items before
  // grouping.
  s.Dispatch(KernelId::mp_gather, &q, sizeof q, Groups(c, uint64_t(rows.count) * uint64_t(c.n)), 1);
  s.Barrier();
  const DeviceBuffer* transformed = &c.fft.work;
  if (c.fft.shared_mode) {
    // The forward order reversed: first the detector range, then only the rows with pupil points,
    // since the gradient is read nowhere else.
    RecordRows(c.fft, c.fft.fft, c.fft_b, true, rows.first, rows.count);
    RecordRows(c.fft, c.fft_b, c.fft.work, false, c.first_pupil_row, c.pupil_row_span);
  } else {
    transformed = &RecordFft(c.fft);
  }
  RecordGrad(c, pl, *transformed);
  if (!grad_opd)
    RecordModes(c, 1, c.gradient.address, 0, weight, c.point_count, c.block_count, Groups(c, uint64_t(c.point_count)),
                1);
  const int count = int(pixels);
  // For op 4 the blocks argument selects the slot, 0 for x and 1 for y, and a single group does
  // the whole sum.
  RecordModes(c, 4, c.pixel_ax.address, c.axis_sums.address, 0.0, count, 0, 1, 1);
  RecordModes(c, 4, c.pixel_ay.address, c.axis_sums.address, 0.0, count, 1, 1, 1);
  s.Copy(c.axis_sums, 0, c.result_staging, 0, 16);
  if (grad_opd) s.Copy(c.gradient, 0, c.gradient_staging, 0, Reals(c, uint64_t(c.point_count)));
  // The mapped staging buffers may be read only after this returns.
  s.SubmitAndWait("Multi-plane adjoint");
  if (grad_opd) {
    if (c.fp32) {
      const auto* f = static_cast<const float*>(c.gradient_staging.mapped);
      for (int p = 0; p < c.point_count; ++p) grad_opd[p] += f[p];
    } else {
      const auto* d = static_cast<const double*>(c.gradient_staging.mapped);
      for (int p = 0; p < c.point_count; ++p) grad_opd[p] += d[p];
    }
  }
  const auto* result = static_cast<const unsigned char*>(c.result_staging.mapped);
  axis_grad[0] = ModalValue(result, c.fp32);
  axis_grad[1] = ModalValue(result + 8, c.fp32);
}

// Reduces the accumulator, filled by adjoint calls without grad_opd, to one value per mode. Op 2
// runs one group per block and mode, and op 3 adds the blocks together.
void MpRunProject(MultiPlaneContext& c, double* out) {
  EnsureSmallBuffers(c);
  CommandStream& s = *c.stream;
  s.Begin();
  RecordModes(c, 2, 0, 0, 0.0, c.point_count, c.block_count, uint32_t(c.block_count), uint32_t(c.mode_count));
  RecordModes(c, 3, 0, c.mode_gradient.address, 0.0, c.point_count, c.block_count, 1, 1);
  // Runs after op 2 has read the accumulator, with the barriers of RecordModes in between, so the
  // next round of adjoints starts from zero.
  s.FillZero(c.accumulator);
  // Written behind the 16 bytes of the axis sums, so the two results never overlap in the shared
  // staging buffer.
  s.Copy(c.mode_gradient, 0, c.result_staging, 16, VkDeviceSize(8) * VkDeviceSize(c.mode_count));
  s.SubmitAndWait("Mode gradient");
  const auto* result = static_cast<const unsigned char*>(c.result_staging.mapped) + 16;
  for (int m = 0; m < c.mode_count; ++m) out[m] = ModalValue(result + 8 * ptrdiff_t(m), c.fp32);
}
