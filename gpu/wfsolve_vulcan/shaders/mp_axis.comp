#version 450
// Per pixel the two axis terms of the adjoint: the weighted intensity slopes times the
// derivatives of the FFT coordinates with respect to the plane's axis offsets.
#include "mp_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  ComplexBuffer field;
  RealBuffer g;
  RealBuffer ax;
  RealBuffer ay;
  MAPC ax0, axa, axb, ay0, aya, ayb;
  REAL dfx_dax, dfy_dax, dfx_day, dfy_day;
  int width;
  int height;
  int k;
  int log2n;
} pc;

void main() {
  const uint count = uint(pc.width) * uint(pc.height);
  const uint stride = gl_NumWorkGroups.x * 256u;
  const int k = pc.k;
  for (uint i = gl_GlobalInvocationID.x; i < count; i += stride) {
    const REAL gg = pc.g.v[i];
    REAL sx_sum = REAL(0), sy_sum = REAL(0);
    if (!(gg == REAL(0))) {
      const int x = int(i % uint(pc.width)), y = int(i / uint(pc.width));
      for (int sy = 0; sy < k; ++sy) {
        for (int sx = 0; sx < k; ++sx) {
          const int a = x * k + sx, b = y * k + sy;
          const MpPos px = mp_pos(pc.ax0, pc.axa, pc.axb, a, b);
          const MpPos py = mp_pos(pc.ay0, pc.aya, pc.ayb, a, b);
          const REAL c00 = mp_norm(pc.field.v[mp_cell(px.i, py.i, pc.log2n)]);
          const REAL c10 = mp_norm(pc.field.v[mp_cell(px.i + 1, py.i, pc.log2n)]);
          const REAL c01 = mp_norm(pc.field.v[mp_cell(px.i, py.i + 1, pc.log2n)]);
          const REAL c11 = mp_norm(pc.field.v[mp_cell(px.i + 1, py.i + 1, pc.log2n)]);
          const REAL one = REAL(1);
          const REAL dix = (one - py.f) * (c10 - c00) + py.f * (c11 - c01);
          const REAL diy = (one - px.f) * (c01 - c00) + px.f * (c11 - c10);
          sx_sum += gg * (dix * pc.dfx_dax + diy * pc.dfy_dax);
          sy_sum += gg * (dix * pc.dfx_day + diy * pc.dfy_day);
        }
      }
    }
    pc.ax.v[i] = sx_sum;
    pc.ay.v[i] = sy_sum;
  }
}
