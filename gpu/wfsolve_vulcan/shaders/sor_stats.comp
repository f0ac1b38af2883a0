#version 450
// Per-block sums over the mask of the wavefront, its square and the last check sweep's
// squared changes; the host adds the blocks.
#include "sor_common.glsl"

layout(local_size_x = 256) in;

#ifdef WFS_FP64
#define SUM double
#define SUM_ZERO 0.0lf
layout(buffer_reference, std430, buffer_reference_align = 8) buffer PartialBuffer {
  double v[];
};
SUM acc_add(SUM acc, double x) {
  precise SUM r = acc + x;
  return r;
}
SUM acc_add_sq(SUM acc, double x) {
  precise double p = x * x;
  precise SUM r = acc + p;
  return r;
}
SUM acc_combine(SUM a, SUM c) {
  precise SUM r = a + c;
  return r;
}
#else
#define SUM vec2
#define SUM_ZERO vec2(0.0, 0.0)
layout(buffer_reference, std430, buffer_reference_align = 8) buffer PartialBuffer {
  vec2 v[];
};
SUM acc_add(SUM acc, float x) { return ff_add(acc, x); }
SUM acc_add_sq(SUM acc, float x) { return ff_add_sq(acc, x); }
SUM acc_combine(SUM a, SUM c) { return ff_combine(a, c); }
#endif

layout(push_constant) uniform PC {
  RealBuffer w;
  RealBuffer delta;
  MaskBuffer mask;
  PartialBuffer partial;
  int total;
} pc;

shared SUM s_w[256];
shared SUM s_w2[256];
shared SUM s_d[256];

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint block = gl_WorkGroupID.x;
  const uint stride = gl_NumWorkGroups.x * 256u;
  const uint total = uint(pc.total);
  SUM sw = SUM_ZERO, sw2 = SUM_ZERO, sd = SUM_ZERO;
  for (uint i = block * 256u + t; i < total; i += stride) {
    if (pc.mask.v[i] != 0u) {
      const REAL v = pc.w.v[i];
      sw = acc_add(sw, v);
      sw2 = acc_add_sq(sw2, v);
      sd = acc_add(sd, pc.delta.v[i]);
    }
  }
  s_w[t] = sw;
  s_w2[t] = sw2;
  s_d[t] = sd;
  for (uint s = 128u; s > 0u; s >>= 1) {
    barrier();
    if (t < s) {
      s_w[t] = acc_combine(s_w[t], s_w[t + s]);
      s_w2[t] = acc_combine(s_w2[t], s_w2[t + s]);
      s_d[t] = acc_combine(s_d[t], s_d[t + s]);
    }
  }
  barrier();
  if (t == 0u) {
    pc.partial.v[3u * block] = s_w[0];
    pc.partial.v[3u * block + 1u] = s_w2[0];
    pc.partial.v[3u * block + 2u] = s_d[0];
  }
}
