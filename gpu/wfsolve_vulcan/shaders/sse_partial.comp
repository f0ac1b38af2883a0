#version 450
// Model error per workgroup: the sum of (model / flux - observed)^2; all zero when the
// flux is not positive and finite (the final reduction then writes the marker).
#define DM_REDUCE
#include "dm_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  RealBuffer intensity;
  RealBuffer observed;
  SumBuffer flux;
  SumBuffer partial;
  int count;
} pc;

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint stride = gl_NumWorkGroups.x * 256u;
  const uint count = uint(pc.count);
  const REAL f = REAL(sum_value(pc.flux.v[0]));
  SUM acc = SUM_ZERO;
  if (usable_flux(f)) {
    // 1 / f rounded to nearest: the quotient refined by its residual.
    precise REAL q = REAL(1) / f;
    precise REAL e = fma(-f, q, REAL(1));
    precise REAL inv = fma(q, e, q);
    for (uint i = gl_WorkGroupID.x * 256u + t; i < count; i += stride) {
      precise REAL d = pc.intensity.v[i] * inv - pc.observed.v[i];
      acc = acc_add_sq(acc, d);
    }
  }
  const SUM total = block_sum(acc, t);
  if (t == 0u) pc.partial.v[gl_WorkGroupID.x] = total;
}
