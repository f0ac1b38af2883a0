/*
 * Records and runs the model evaluation on the device and moves typed data to and from it. An
 * evaluation scatters the pupil field into the FFT buffer, transforms it, resamples the result to
 * detector intensity, sums the flux, and then sums the squared error against the observed image
 * into a slot the host reads after the wait. The two planes share the FFT, intensity, flux and
 * partial-sum buffers, so they run one after the other and only their result slots differ. A trial
 * works on a copy of the wavefront; applying a mode changes the wavefront itself.
 */
#include "gpu/wfsolve_vulcan/VulkanDm.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "gpu/core/FftTables.h"
#include "gpu/core/FloatPair.h"

namespace {

// Push blocks in the order and alignment the kernels declare them.
struct FillPush64 {
  // Eight 8-byte addresses fill bytes 0 to 63, the double sits at 64 and the integers at 72 and
  // 76, which gives 80.
  VkDeviceAddress wf, bx, by, bu, bv, defocus, grid_index, fft;
  double wavelength;
  int32_t width, point_count;
};
// The asserts stop the build when a member is added or moved without the layout following; the
// kernels read these bytes by offset and would otherwise take wrong values silently.
static_assert(sizeof(FillPush64) == 80 && offsetof(FillPush64, width) == 72);
struct FillPush32 {
  VkDeviceAddress wf, bx, by, bu, bv, defocus, grid_index, fft;
  float wavelength;
  // With a 4-byte wavelength at 64, width moves up to 68. The explicit pad fills bytes 76 to 79,
  // which alignment to 8 would add anyway, so that the pushed bytes are all initialised.
  int32_t width, point_count, pad;
};
static_assert(sizeof(FillPush32) == 80 && offsetof(FillPush32, width) == 68);
struct ResamplePush {
  VkDeviceAddress fft, off00, off10, off01, off11, frac_x, frac_y, intensity, partial;
  int32_t count, log2n, k2, pad;
};
static_assert(sizeof(ResamplePush) == 88 && offsetof(ResamplePush, count) == 72);
struct SsePush {
  VkDeviceAddress intensity, observed, flux, partial;
  int32_t count, pad;
};
static_assert(sizeof(SsePush) == 40 && offsetof(SsePush, count) == 32);
struct ReducePush {
  VkDeviceAddress partial, outp, flux;
  int32_t count, check_flux;
};
static_assert(sizeof(ReducePush) == 32 && offsetof(ReducePush, check_flux) == 28);
struct TrialPush64 {
  VkDeviceAddress trial, wavefront, mode, px, py;
  double offset;
  int32_t width, count;
};
static_assert(sizeof(TrialPush64) == 56 && offsetof(TrialPush64, width) == 48);
struct TrialPush32 {
  VkDeviceAddress trial, wavefront, mode, px, py;
  float offset;
  int32_t width, count, pad;
};
static_assert(sizeof(TrialPush32) == 56 && offsetof(TrialPush32, width) == 44);
struct ApplyPush64 {
  VkDeviceAddress wavefront, mode, px, py;
  double offset;
  int32_t width, count;
};
static_assert(sizeof(ApplyPush64) == 48 && offsetof(ApplyPush64, width) == 40);
struct ApplyPush32 {
  VkDeviceAddress wavefront, mode, px, py;
  float offset;
  int32_t width, count, pad;
};
static_assert(sizeof(ApplyPush32) == 48 && offsetof(ApplyPush32, width) == 36);

bool Fp32(const DmContext& ctx) { return ctx.real_size == 4; }

// Workgroups of the reductions: min(128, max(1, ceil(N / 256))).
uint32_t ReductionGroups(const DmContext& ctx) { return GroupCount(uint64_t(ctx.pixels), 128); }

// Folds the first count partial sums into one 8-byte value at out, using a single workgroup. The
// count is the number of workgroups that wrote partials, not the number of pixels. The closing
// barrier lets the next dispatch read the result or reuse partial_sums.
void RecordReduce(DmContext& ctx, uint32_t count, VkDeviceAddress out, int check_flux) {
  ReducePush p{ctx.partial_sums.address, out, ctx.flux.address, int32_t(count), check_flux};
  ctx.stream->Dispatch(KernelId::reduce, &p, sizeof p, 1, 1);
  ctx.stream->Barrier();
}

// One plane evaluated from the wavefront buffer w into SSE slot `slot`.
void RecordPlane(DmContext& ctx, int plane, const DeviceBuffer& w, int slot) {
  CommandStream& s = *ctx.stream;
  const DmPlane& pl = ctx.planes[plane];
  VulkanRuntime& rt = *ctx.rt;
  // The buffer still holds data from the previous evaluation, and the pupil fill is driven by
  // point_count rather than by the full grid, so cells outside the pupil have to be cleared first.
  s.FillZero(ctx.fft.fft);
  s.Barrier();
  const uint32_t pupil_groups = GroupCount(uint64_t(ctx.point_count), rt.max_group_count_x);
  if (Fp32(ctx)) {
    FillPush32 p{w.address,
                 ctx.bx.address,
                 ctx.by.address,
                 ctx.bu.address,
                 ctx.bv.address,
                 pl.defocus.address,
                 ctx.grid_index.address,
                 ctx.fft.fft.address,
                 float(ctx.wavelength),
                 ctx.width,
                 ctx.point_count,
                 0};
    s.Dispatch(KernelId::fill_pupil, &p, sizeof p, pupil_groups, 1);
  } else {
    FillPush64 p{w.address,      ctx.bx.address,     ctx.by.address,         ctx.bu.address,
                 ctx.bv.address, pl.defocus.address, ctx.grid_index.address, ctx.fft.fft.address,
                 ctx.wavelength, ctx.width,          ctx.point_count};
    s.Dispatch(KernelId::fill_pupil, &p, sizeof p, pupil_groups, 1);
  }
  s.Barrier();
  // The returned reference is the work buffer, holding the transposed transform; the resampling
  // offsets must be built for that layout.
  const DeviceBuffer& spectrum = RecordFft(ctx.fft);
  // The same group count must serve both partial passes and both reductions, since each reduction
  // folds exactly the partials just written. For example 10000 pixels give 40 groups, while 100000
  // would need 391 and are held at 128.
  const uint32_t groups = ReductionGroups(ctx);
  ResamplePush r{spectrum.address,
                 pl.off00.address,
                 pl.off10.address,
                 pl.off01.address,
                 pl.off11.address,
                 pl.frac_x.address,
                 pl.frac_y.address,
                 ctx.intensity.address,
                 ctx.partial_sums.address,
                 ctx.pixels,
                 ctx.fft.log2n,
                 ctx.subsamples * ctx.subsamples,
                 0};
  s.Dispatch(KernelId::resample, &r, sizeof r, groups, 1);
  s.Barrier();
  // The flux has to be complete before the error pass, which reads it. This reduction must also
  // finish before that pass overwrites partial_sums.
  RecordReduce(ctx, groups, ctx.flux.address, 0);
  const DeviceBuffer& observed = plane == 0 ? ctx.intra : ctx.extra;
  SsePush e{ctx.intensity.address, observed.address, ctx.flux.address, ctx.partial_sums.address, ctx.pixels, 0};
  s.Dispatch(KernelId::sse_partial, &e, sizeof e, groups, 1);
  s.Barrier();
  // Slot 1 begins 8 bytes after slot 0 in either precision. Only this second reduction passes
  // check_flux as 1; the one that produces the flux passes 0.
  RecordReduce(ctx, groups, ctx.sse_pair.address + VkDeviceAddress(8 * slot), 1);
}

// The host value of an SSE slot: the double, or hi + lo of the float pair.
double SlotValue(const DmContext& ctx, int slot) {
  // Valid only after the submission that wrote the slot has been waited for. The memcpy below
  // avoids reading the raw bytes through a pointer of another type.
  const auto* bytes = static_cast<const unsigned char*>(ctx.sse_pair.mapped) + 8 * ptrdiff_t(slot);
  if (Fp32(ctx)) {
    FF pair;
    std::memcpy(&pair, bytes, sizeof pair);
    return ff_value(pair);
  }
  double v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

VkDeviceAddress ModeAddress(const DmContext& ctx, int mode) {
  // Modes lie one after another, each with active_count values. With 1000 active pixels in single
  // precision, mode 3 starts 3 * 1000 * 4 = 12000 bytes in. The factors are widened first, so a
  // large mode set does not overflow an int.
  return ctx.modes.address + VkDeviceAddress(mode) * VkDeviceAddress(ctx.active_count) * VkDeviceAddress(ctx.real_size);
}

uint32_t ActiveGroups(const DmContext& ctx) {
  return GroupCount(uint64_t(ctx.active_count), ctx.rt->max_group_count_x);
}

}  // namespace

// Double contexts send the caller's array as it is. Single-precision ones go through a temporary
// float array, which may be dropped on return because the upload has finished by then.
void UploadReals(DmContext& ctx, const DeviceBuffer& dst, const double* values, int64_t count, const char* step) {
  if (!Fp32(ctx)) {
    ctx.stream->Upload(dst, values, VkDeviceSize(count) * 8, step);
    return;
  }
  std::vector<float> f(static_cast<size_t>(count));
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(values[i]);
  ctx.stream->Upload(dst, f.data(), VkDeviceSize(count) * 4, step);
}

void UploadInts(DmContext& ctx, const DeviceBuffer& dst, const int* values, int64_t count, const char* step) {
  ctx.stream->Upload(dst, values, VkDeviceSize(count) * 4, step);
}

// The single-precision path reads into a temporary array first, so values is written only once the
// download has succeeded.
void DownloadReals(DmContext& ctx, double* values, const DeviceBuffer& src, int64_t count, const char* step) {
  if (!Fp32(ctx)) {
    ctx.stream->Download(values, src, VkDeviceSize(count) * 8, step);
    return;
  }
  std::vector<float> f(static_cast<size_t>(count));
  ctx.stream->Download(f.data(), src, VkDeviceSize(count) * 4, step);
  for (size_t i = 0; i < f.size(); ++i) values[i] = f[i];
}

// The old tables go first, so old and new never occupy device memory together; if an allocation
// throws, the plane has no usable tables. The evaluation takes its sub-sample count from the
// context for both planes, so s must equal that count, and a plane still holding tables for
// another count must not be evaluated.
void ReallocatePlaneTables(DmContext& ctx, int plane, int s) {
  VulkanRuntime& rt = *ctx.rt;
  DmPlane& p = ctx.planes[plane];
  for (DeviceBuffer* b : {&p.off00, &p.off10, &p.off01, &p.off11, &p.frac_x, &p.frac_y}) ReleaseBuffer(rt, *b);
  const VkDeviceSize entries = VkDeviceSize(s) * VkDeviceSize(s) * VkDeviceSize(ctx.pixels);
  p.off00 = CreateBuffer(rt, 4 * entries, MemoryKind::DeviceLocal, "Allocate off00");
  p.off10 = CreateBuffer(rt, 4 * entries, MemoryKind::DeviceLocal, "Allocate off10");
  p.off01 = CreateBuffer(rt, 4 * entries, MemoryKind::DeviceLocal, "Allocate off01");
  p.off11 = CreateBuffer(rt, 4 * entries, MemoryKind::DeviceLocal, "Allocate off11");
  p.frac_x = CreateBuffer(rt, VkDeviceSize(ctx.real_size) * entries, MemoryKind::DeviceLocal, "Allocate fracX");
  p.frac_y = CreateBuffer(rt, VkDeviceSize(ctx.real_size) * entries, MemoryKind::DeviceLocal, "Allocate fracY");
}

// Both planes go into one submission, with a barrier after each step keeping their use of the
// shared buffers in order. The slots are read only after the wait, when both values are final.
void EvaluatePairOnDevice(DmContext& ctx, double& intra, double& extra) {
  ctx.stream->Begin();
  RecordPlane(ctx, 0, ctx.wavefront, 0);
  RecordPlane(ctx, 1, ctx.wavefront, 1);
  ctx.stream->SubmitAndWait("Evaluate objective pair");
  intra = SlotValue(ctx, 0);
  extra = SlotValue(ctx, 1);
}

void EvaluatePlaneOnDevice(DmContext& ctx, int plane, double& sse) {
  ctx.stream->Begin();
  // The result goes to slot 0 whichever plane is evaluated, so it replaces what an earlier pair
  // evaluation left there.
  RecordPlane(ctx, plane, ctx.wavefront, 0);
  ctx.stream->SubmitAndWait("Evaluate plane");
  sse = SlotValue(ctx, 0);
}

void EvaluateTrialOnDevice(DmContext& ctx, int mode, double offset, double& intra, double& extra) {
  CommandStream& s = *ctx.stream;
  s.Begin();
  // The trial kernel is dispatched over the active pixels only, so the remaining pixels get their
  // values from this copy. The barrier after it keeps the kernel's writes from racing with the
  // copy.
  s.Copy(ctx.wavefront, 0, ctx.trial, 0, VkDeviceSize(ctx.pixels) * VkDeviceSize(ctx.real_size));
  s.Barrier();
  if (Fp32(ctx)) {
    TrialPush32 p{ctx.trial.address,
                  ctx.wavefront.address,
                  ModeAddress(ctx, mode),
                  ctx.active_x.address,
                  ctx.active_y.address,
                  float(offset),
                  ctx.width,
                  ctx.active_count,
                  0};
    s.Dispatch(KernelId::make_trial, &p, sizeof p, ActiveGroups(ctx), 1);
  } else {
    TrialPush64 p{ctx.trial.address,
                  ctx.wavefront.address,
                  ModeAddress(ctx, mode),
                  ctx.active_x.address,
                  ctx.active_y.address,
                  offset,
                  ctx.width,
                  ctx.active_count};
    s.Dispatch(KernelId::make_trial, &p, sizeof p, ActiveGroups(ctx), 1);
  }
  s.Barrier();
  RecordPlane(ctx, 0, ctx.trial, 0);
  s.SubmitAndWait("Evaluate trial");
  intra = SlotValue(ctx, 0);
  // A large grid on a slow device takes about a second per trial, half of it
  // per plane: a running search's stop is asked between the planes as well.
  if (ctx.stop_requested && ctx.stop_requested(ctx.stop_user) != 0) {
    // The zero in extra is a placeholder, not a model error; stop_seen is how the caller tells the
    // two apart. The intra value is already valid.
    ctx.stop_seen = true;
    extra = 0;
    return;
  }
  // The second submission need not rebuild the trial wavefront, which is still in its buffer from
  // the first.
  s.Begin();
  RecordPlane(ctx, 1, ctx.trial, 1);
  s.SubmitAndWait("Evaluate trial");
  extra = SlotValue(ctx, 1);
}

// Changes the wavefront in place and leaves the trial buffer as it was. No barrier is recorded,
// since this is the only dispatch and the wait ends it before other work is submitted.
void ApplyModeOnDevice(DmContext& ctx, int mode, double offset) {
  CommandStream& s = *ctx.stream;
  s.Begin();
  if (Fp32(ctx)) {
    ApplyPush32 p{ctx.wavefront.address, ModeAddress(ctx, mode),
                  ctx.active_x.address,  ctx.active_y.address,
                  float(offset),         ctx.width,
                  ctx.active_count,      0};
    s.Dispatch(KernelId::apply_mode, &p, sizeof p, ActiveGroups(ctx), 1);
  } else {
    ApplyPush64 p{
        ctx.wavefront.address, ModeAddress(ctx, mode), ctx.active_x.address, ctx.active_y.address, offset, ctx.width,
        ctx.active_count};
    s.Dispatch(KernelId::apply_mode, &p, sizeof p, ActiveGroups(ctx), 1);
  }
  s.SubmitAndWait("Apply mode");
}

// The same copy that opens each trial evaluation, run here alone so that the trial buffer has
// defined contents before a first trial.
void ResetTrialOnDevice(DmContext& ctx) {
  ctx.stream->Begin();
  ctx.stream->Copy(ctx.wavefront, 0, ctx.trial, 0, VkDeviceSize(ctx.pixels) * VkDeviceSize(ctx.real_size));
  ctx.stream->SubmitAndWait("Initialize trial wavefront");
}
