#version 450
// One half-sweep of red-black SOR: every mask pixel of one colour moves towards the
// value that satisfies its equation with its mask neighbours.
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : enable
#include "sor_common.glsl"

layout(local_size_x = 32, local_size_y = 8) in;

layout(push_constant) uniform PC {
  RealBuffer w;
  RealBuffer b;
  MaskBuffer mask;
  RealBuffer delta;
  REAL omega;
  int width;
  int height;
  int color;
  int check;
} pc;

// Correctly rounded a / d: the quotient refined by one residual step.
REAL div_rn(REAL a, REAL d) {
  precise REAL q0 = a / d;
  precise REAL r = fma(-q0, d, a);
  precise REAL q = fma(r, REAL(1) / d, q0);
  return q;
}

void main() {
  const int y = int(gl_GlobalInvocationID.y);
  const int h = int(gl_GlobalInvocationID.x);
  const int x = 2 * h + ((y + pc.color) & 1);
  if (x >= pc.width || y >= pc.height) return;
  const int p = y * pc.width + x;
  if (pc.mask.v[p] == 0u) return;
  precise REAL s = REAL(0);
  int n = 0;
  if (x >= 1 && pc.mask.v[p - 1] != 0u) {
    s += pc.w.v[p - 1];
    ++n;
  }
  if (x + 1 < pc.width && pc.mask.v[p + 1] != 0u) {
    s += pc.w.v[p + 1];
    ++n;
  }
  if (y >= 1 && pc.mask.v[p - pc.width] != 0u) {
    s += pc.w.v[p - pc.width];
    ++n;
  }
  if (y + 1 < pc.height && pc.mask.v[p + pc.width] != 0u) {
    s += pc.w.v[p + pc.width];
    ++n;
  }
  const REAL old = pc.w.v[p];
  precise REAL updated = old;
  if (n > 0) {
    precise REAL q = div_rn(s - pc.b.v[p], REAL(n));
    precise REAL step = pc.omega * (q - old);
    updated = old + step;
  }
  pc.w.v[p] = updated;
  if (pc.check != 0) {
    precise REAL d = updated - old;
    pc.delta.v[p] = d * d;
  }
}
