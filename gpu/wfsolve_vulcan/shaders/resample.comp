#version 450
// Model intensity: |spectrum|^2 resampled bilinearly onto the detector pixels (the mean of
// the pixel's k2 sub-samples), stored per pixel and summed per workgroup.
#define DM_REDUCE
#include "dm_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  ComplexBuffer fft;
  IntBuffer off00;
  IntBuffer off10;
  IntBuffer off01;
  IntBuffer off11;
  RealBuffer frac_x;
  RealBuffer frac_y;
  RealBuffer intensity;
  SumBuffer partial;
  int count;
  int log2n;
  int k2;
  int pad;
} pc;

// |cell e|^2; the FFT leaves cell (r, c) of the spectrum at c x n + r.
REAL power(int e) {
  const uint u = uint(e);
  const uint n1 = (1u << uint(pc.log2n)) - 1u;
  const CPLX z = pc.fft.v[((u & n1) << uint(pc.log2n)) | (u >> uint(pc.log2n))];
  precise REAL p = z.x * z.x + z.y * z.y;
  return p;
}

REAL table_value(uint j) {
  const REAL fx = pc.frac_x.v[j];
  const REAL fy = pc.frac_y.v[j];
  const REAL one = REAL(1);
  return (one - fy) * ((one - fx) * power(pc.off00.v[j]) + fx * power(pc.off10.v[j])) +
         fy * ((one - fx) * power(pc.off01.v[j]) + fx * power(pc.off11.v[j]));
}

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint stride = gl_NumWorkGroups.x * 256u;
  const uint count = uint(pc.count);
  const uint k2 = uint(pc.k2);
  SUM acc = SUM_ZERO;
  for (uint i = gl_WorkGroupID.x * 256u + t; i < count; i += stride) {
    REAL m;
    if (k2 == 1u) {
      m = table_value(i);
    } else {
      precise REAL sum = REAL(0);
      for (uint k = 0u; k < k2; ++k) sum += table_value(i * k2 + k);
      m = sum / REAL(k2);
    }
    pc.intensity.v[i] = m;
    acc = acc_add(acc, m);
  }
  const SUM total = block_sum(acc, t);
  if (t == 0u) pc.partial.v[gl_WorkGroupID.x] = total;
}
