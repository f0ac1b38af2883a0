#version 450
// Model image: per pixel the mean of its sub-samples' bilinear intensities, times the
// plane's scale.
#include "mp_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  ComplexBuffer field;
  RealBuffer model;
  MAPC ax0, axa, axb, ay0, aya, ayb;
  REAL scale;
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
    const int x = int(i % uint(pc.width)), y = int(i / uint(pc.width));
    MVAL sum = MVAL_ZERO;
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
        const REAL v = (one - py.f) * ((one - px.f) * c00 + px.f * c10) + py.f * ((one - px.f) * c01 + px.f * c11);
        sum = m_add(sum, m_from_real(v));
      }
    }
    pc.model.v[i] = m_to_real(sum) / REAL(k * k) * pc.scale;
  }
}
