// Buffers, sums and the workgroup reduction of the diffraction-model kernels. Sums are
// doubles in the FP64 modules and float pairs (FF: hi, lo) in the "_fp32" ones.
#include "common.glsl"
#include "ff_sum.glsl"
#include "real_buffer.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer IntBuffer {
  int v[];
};

#ifdef WFS_FP64
#define SUM double
#define SUM_ZERO 0.0lf
layout(buffer_reference, std430, buffer_reference_align = 8) buffer SumBuffer {
  double v[];
};
SUM acc_add(SUM acc, double x) {
  precise SUM r = acc + x;
  return r;
}
SUM acc_add_sq(SUM acc, double x) {
  precise SUM r = fma(x, x, acc);
  return r;
}
SUM acc_combine(SUM a, SUM c) {
  precise SUM r = a + c;
  return r;
}
double sum_value(SUM a) { return a; }
// What a final reduction writes when the model flux is not positive and finite.
#define SUM_MARKER 1.0e300lf
#else
#define SUM vec2
#define SUM_ZERO vec2(0.0, 0.0)
layout(buffer_reference, std430, buffer_reference_align = 8) buffer SumBuffer {
  vec2 v[];
};
SUM acc_add(SUM acc, float x) { return ff_add(acc, x); }
SUM acc_add_sq(SUM acc, float x) { return ff_add_sq(acc, x); }
SUM acc_combine(SUM a, SUM c) { return ff_combine(a, c); }
float sum_value(SUM a) {
  precise float v = a.x + a.y;
  return v;
}
#define SUM_MARKER vec2(uintBitsToFloat(0x7f800000u), 0.0)
#endif

bool usable_flux(REAL f) { return f > REAL(0) && !isinf(f) && !isnan(f); }

#ifdef DM_REDUCE
shared SUM s_sum[256];

// The sum of the 256 invocations' values, valid in every invocation: entry t is combined
// with entry t + d for d = 128, 64, ..., 1, with a barrier after each step.
SUM block_sum(SUM value, uint t) {
  s_sum[t] = value;
  barrier();
  for (uint d = 128u; d > 0u; d >>= 1) {
    if (t < d) s_sum[t] = acc_combine(s_sum[t], s_sum[t + d]);
    barrier();
  }
  return s_sum[0];
}
#endif
