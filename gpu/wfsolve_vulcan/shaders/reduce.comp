#version 450
// One workgroup adds the workgroup sums into one value; with check_flux set it writes the
// marker instead when the model flux is not positive and finite.
#define DM_REDUCE
#include "dm_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  SumBuffer partial;
  SumBuffer outp;
  SumBuffer flux;
  int count;
  int check_flux;
} pc;

void main() {
  const uint t = gl_LocalInvocationID.x;
  SUM acc = SUM_ZERO;
  for (uint i = t; i < uint(pc.count); i += 256u) acc = acc_combine(acc, pc.partial.v[i]);
  const SUM total = block_sum(acc, t);
  if (t == 0u) {
    const bool bad = pc.check_flux != 0 && !usable_flux(REAL(sum_value(pc.flux.v[0])));
    pc.outp.v[0] = bad ? SUM_MARKER : total;
  }
}
