#version 450
// The adjoint of the sampling, gathered per FFT cell instead of scattered per
// sub-sample: every cell of the transposed field looks for the sub-samples whose four
// interpolation cells include it (the inverse map bounds the search), adds their
// weights and writes weight x conj(field), so that a forward transform gives the
// conjugate of the back-propagated field. No atomics are needed.
#include "mp_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  ComplexBuffer field;
  RealBuffer g;
  ComplexBuffer outp;
  MAPC ax0, axa, axb, ay0, aya, ayb;
  float ia0, iax, iay, ib0, ibx, iby;
  int width;
  int height;
  int k;
  int log2n;
  int row0;
  int rows;
} pc;

void main() {
  const int n = 1 << pc.log2n;
  const uint count = uint(pc.rows) * uint(n);
  const uint stride = gl_NumWorkGroups.x * 256u;
  const int amax = pc.width * pc.k - 1, bmax = pc.height * pc.k - 1;
  for (uint j = gl_GlobalInvocationID.x; j < count; j += stride) {
    const uint t = uint(pc.row0) * uint(n) + j;
    const int qx = int(t >> uint(pc.log2n)), qy = int(t & uint(n - 1));
    REAL h = REAL(0);
    // Sub-sample cells can lie one grid period off on either side of the wrap.
    for (int rx = -1; rx <= 1; ++rx) {
      for (int ry = -1; ry <= 1; ++ry) {
        const int QX = qx + rx * n, QY = qy + ry * n;
        float lo_a = 1e30, hi_a = -1e30, lo_b = 1e30, hi_b = -1e30;
        for (int cx = -1; cx <= 1; cx += 2) {
          for (int cy = -1; cy <= 1; cy += 2) {
            const float fx = float(QX + cx), fy = float(QY + cy);
            const float va = pc.ia0 + pc.iax * fx + pc.iay * fy;
            const float vb = pc.ib0 + pc.ibx * fx + pc.iby * fy;
            lo_a = min(lo_a, va);
            hi_a = max(hi_a, va);
            lo_b = min(lo_b, vb);
            hi_b = max(hi_b, vb);
          }
        }
        // Clip in float first: a box far off the detector must not overflow the ints.
        const int a0 = int(max(floor(lo_a) - 1.0, 0.0)), a1 = int(min(ceil(hi_a) + 1.0, float(amax)));
        const int b0 = int(max(floor(lo_b) - 1.0, 0.0)), b1 = int(min(ceil(hi_b) + 1.0, float(bmax)));
        for (int b = b0; b <= b1; ++b) {
          for (int a = a0; a <= a1; ++a) {
            const MpPos px = mp_pos(pc.ax0, pc.axa, pc.axb, a, b);
            REAL wx;
            if (px.i == QX) wx = REAL(1) - px.f;
            else if (px.i + 1 == QX) wx = px.f;
            else continue;
            const MpPos py = mp_pos(pc.ay0, pc.aya, pc.ayb, a, b);
            REAL wy;
            if (py.i == QY) wy = REAL(1) - py.f;
            else if (py.i + 1 == QY) wy = py.f;
            else continue;
            h += pc.g.v[uint(b / pc.k) * uint(pc.width) + uint(a / pc.k)] * wx * wy;
          }
        }
      }
    }
    const CPLX f = pc.field.v[t];
    pc.outp.v[t] = CPLX(h * f.x, -h * f.y);
  }
}
