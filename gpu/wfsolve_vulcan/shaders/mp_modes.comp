#version 450
// The modal side of the multi-plane propagator, by operation: 0 OPD from the
// coefficients, 1 accumulate a weighted gradient, 2 block sums of the projection,
// 3 the projection from the block sums, 4 the sum of one real vector.
#include "mp_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  MvalBuffer modes;
  MvalBuffer coef;
  RealBuffer r;
  MvalBuffer gacc;
  MvalBuffer part;
  MvalBuffer outp;
  MVAL scale;
  int op;
  int n;
  int nmodes;
  int chunk;
  int blocks;
  int pad;
} pc;

shared MVAL red[256];

MVAL tree_sum(MVAL v, uint t) {
  red[t] = v;
  barrier();
  for (uint half_width = 128u; half_width > 0u; half_width >>= 1) {
    if (t < half_width) red[t] = m_add(red[t], red[t + half_width]);
    barrier();
  }
  return red[0];
}

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint n = uint(pc.n);
  if (pc.op == 0 || pc.op == 1) {
    const uint stride = gl_NumWorkGroups.x * 256u;
    for (uint p = gl_GlobalInvocationID.x; p < n; p += stride) {
      if (pc.op == 0) {
        MVAL acc = MVAL_ZERO;
        for (int m = 0; m < pc.nmodes; ++m) {
          const MVAL c = pc.coef.v[m];
          if (m_nonzero(c)) acc = m_add(acc, m_mul(c, pc.modes.v[uint(m) * n + p]));
        }
        pc.r.v[p] = m_to_real(m_mul(pc.scale, acc));
      } else {
        pc.gacc.v[p] = m_add(pc.gacc.v[p], m_mul(m_from_real(pc.r.v[p]), pc.scale));
      }
    }
    return;
  }
  if (pc.op == 2) {
    const uint b = gl_WorkGroupID.x, m = gl_WorkGroupID.y;
    const uint begin = b * uint(pc.chunk), end = min(n, begin + uint(pc.chunk));
    MVAL s = MVAL_ZERO;
    for (uint p = begin + t; p < end; p += 256u) s = m_add(s, m_mul(pc.gacc.v[p], pc.modes.v[m * n + p]));
    const MVAL total = tree_sum(s, t);
    if (t == 0u) pc.part.v[m * uint(pc.blocks) + b] = total;
    return;
  }
  if (pc.op == 3) {
    for (uint m = t; m < uint(pc.nmodes); m += 256u) {
      MVAL s = MVAL_ZERO;
      for (uint b = 0u; b < uint(pc.blocks); ++b) s = m_add(s, pc.part.v[m * uint(pc.blocks) + b]);
      pc.outp.v[m] = s;
    }
    return;
  }
  MVAL s = MVAL_ZERO;
  for (uint p = t; p < n; p += 256u) s = m_add(s, m_from_real(pc.r.v[p]));
  const MVAL total = tree_sum(s, t);
  if (t == 0u) pc.outp.v[uint(pc.blocks)] = total;
}
