/*
 * Creates and frees the device side of one diffraction-model context. Allocation works from the
 * sizes and precision already stored in the context: first the command stream and FFT engine, then
 * the point, pixel and plane buffers, and last the twiddle upload with the row pipeline. The
 * active-pixel and mode buffers are not created here, yet release covers them too.
 */
#include "gpu/wfsolve_vulcan/VulkanContext.h"

#include "gpu/core/WfsSettings.h"

namespace {

DeviceBuffer Local(VulkanRuntime& rt, int64_t bytes, const char* step) {
  return CreateBuffer(rt, VkDeviceSize(bytes), MemoryKind::DeviceLocal, step);
}

void AllocatePlaneTables(DmContext& ctx, DmPlane& p) {
  VulkanRuntime& rt = *ctx.rt;
  // One entry per sub-sample per pixel, widened before multiplying. With 2 x 2 sub-samples and
  // 65536 pixels this is 262144 entries, or 1 MiB for each offset table.
  const int64_t entries = int64_t(ctx.subsamples) * ctx.subsamples * ctx.pixels;
  p.off00 = Local(rt, 4 * entries, "Allocate off00");
  p.off10 = Local(rt, 4 * entries, "Allocate off10");
  p.off01 = Local(rt, 4 * entries, "Allocate off01");
  p.off11 = Local(rt, 4 * entries, "Allocate off11");
  p.frac_x = Local(rt, ctx.real_size * entries, "Allocate fracX");
  p.frac_y = Local(rt, ctx.real_size * entries, "Allocate fracY");
}

}  // namespace

void AllocateContextResources(DmContext& ctx, VulkanRuntime& rt) {
  // Stored before anything is allocated, because release does nothing while rt is null; a throw
  // further down can then still be cleaned up.
  ctx.rt = &rt;
  const bool fp32 = ctx.precision != WFSOLVE_PRECISION_FP64;
  ctx.stream = std::make_unique<CommandStream>(rt, fp32);
  const FftMode mode = ChooseFftMode(rt, ctx.n, ctx.real_size, EnvValue("WFSOLVE_VULKAN_FFT"));
  InitFftEngine(ctx.fft, rt, *ctx.stream, ctx.n, fp32, mode);
  AllocateFftBuffers(ctx.fft, nullptr);
  const int64_t P = ctx.point_count, N = ctx.pixels, r = ctx.real_size;
  ctx.grid_index = Local(rt, 4 * P, "Allocate grid index");
  ctx.bx = Local(rt, 4 * P, "Allocate BX");
  ctx.by = Local(rt, 4 * P, "Allocate BY");
  ctx.bu = Local(rt, r * P, "Allocate BU");
  ctx.bv = Local(rt, r * P, "Allocate BV");
  ctx.wavefront = Local(rt, r * N, "Allocate wavefront");
  ctx.trial = Local(rt, r * N, "Allocate trial");
  ctx.intra = Local(rt, r * N, "Allocate intra image");
  ctx.extra = Local(rt, r * N, "Allocate extra image");
  ctx.intensity = Local(rt, r * N, "Allocate intensity");
  ctx.flux = Local(rt, 8, "Allocate flux");
  // Room for 8 bytes from each of the at most 128 workgroups of a reduction.
  ctx.partial_sums = Local(rt, 1024, "Allocate partial sums");
  // Two 8-byte result slots, in read-back memory because the host reads them through the mapped
  // pointer.
  ctx.sse_pair = CreateBuffer(rt, 16, MemoryKind::ReadBack, "Allocate SSE pair");
  for (DmPlane& p : ctx.planes) {
    p.defocus = Local(rt, r * P, "Allocate defocus");
    AllocatePlaneTables(ctx, p);
  }
  FinishFftEngine(ctx.fft, "Upload twiddles", true);
}

void ReleaseContextResources(DmContext& ctx) {
  if (!ctx.rt) return;
  VulkanRuntime& rt = *ctx.rt;
  ReleaseFftEngine(ctx.fft);
  for (DeviceBuffer* b :
       {&ctx.grid_index, &ctx.bx, &ctx.by, &ctx.bu, &ctx.bv, &ctx.active_x, &ctx.active_y, &ctx.modes, &ctx.wavefront,
        &ctx.trial, &ctx.intra, &ctx.extra, &ctx.intensity, &ctx.flux, &ctx.partial_sums, &ctx.sse_pair})
    ReleaseBuffer(rt, *b);
  for (DmPlane& p : ctx.planes)
    for (DeviceBuffer* b : {&p.defocus, &p.off00, &p.off10, &p.off01, &p.off11, &p.frac_x, &p.frac_y})
      ReleaseBuffer(rt, *b);
  ctx.stream.reset();
}
