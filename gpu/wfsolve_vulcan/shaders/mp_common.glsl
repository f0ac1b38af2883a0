// Shared pieces of the multi-plane kernels: index and value buffers, the detector map
// (double in the FP64 modules, a double-float pair with error-free products in the FP32
// modules, so that far-off sub-samples keep their fraction) and the modal values.
#include "common.glsl"
#include "ff_sum.glsl"
#include "real_buffer.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer MpIntBuffer {
  int v[];
};

struct MpPos {
  int i;
  REAL f;
};

#ifdef WFS_FP64
#define MAPC double
#define MVAL double
#define MVAL_ZERO 0.0lf
MVAL m_add(MVAL a, MVAL b) { return a + b; }
MVAL m_mul(MVAL a, MVAL b) { return a * b; }
bool m_nonzero(MVAL a) { return a != 0.0lf; }
MVAL m_from_real(REAL x) { return x; }
REAL m_to_real(MVAL a) { return a; }

MpPos mp_pos(double c0, double ca, double cb, int a, int b) {
  precise double v = c0 + ca * double(a) + cb * double(b);
  const double fl = floor(v);
  return MpPos(int(fl), v - fl);
}
#else
#define MAPC vec2
#define MVAL vec2
#define MVAL_ZERO vec2(0.0, 0.0)
MVAL m_add(MVAL a, MVAL b) { return ff_combine(a, b); }
MVAL m_mul(MVAL a, MVAL b) {
  precise float p = a.x * b.x;
  precise float e = fma(a.x, b.x, -p);
  precise float e1 = fma(a.x, b.y, e);
  precise float e2 = fma(a.y, b.x, e1);
  return ff_two_sum(p, e2);
}
// NaN counts as non-zero.
bool m_nonzero(MVAL a) { return !(a.x == 0.0 && a.y == 0.0); }
MVAL m_from_real(REAL x) { return vec2(x, 0.0); }
REAL m_to_real(MVAL a) { return a.x + a.y; }

vec2 ff_mul_int(vec2 p, int i) {
  const float fi = float(i);
  precise float q = p.x * fi;
  precise float e = fma(p.x, fi, -q);
  precise float e2 = fma(p.y, fi, e);
  return ff_two_sum(q, e2);
}

MpPos mp_pos(vec2 c0, vec2 ca, vec2 cb, int a, int b) {
  const vec2 v = ff_combine(c0, ff_combine(ff_mul_int(ca, a), ff_mul_int(cb, b)));
  const float fl = floor(v.x);
  precise float fr = (v.x - fl) + v.y;
  int i = int(fl);
  if (fr < 0.0) {
    fr += 1.0;
    i -= 1;
  } else if (fr >= 1.0) {
    fr -= 1.0;
    i += 1;
  }
  return MpPos(i, fr);
}
#endif

layout(buffer_reference, std430, buffer_reference_align = 8) buffer MvalBuffer {
  MVAL v[];
};

// The transposed focal field: column frequency x, row frequency y, both wrapped.
uint mp_cell(int x, int y, int log2n) {
  const int mask = (1 << log2n) - 1;
  return (uint(x & mask) << uint(log2n)) | uint(y & mask);
}

REAL mp_norm(CPLX z) { return z.x * z.x + z.y * z.y; }

// a / b rounded to nearest: the quotient refined by its residual.
REAL mp_div_rn(REAL a, REAL b) {
  precise REAL q = a / b;
  precise REAL r = fma(-q, b, a);
  precise REAL t = fma(r, REAL(1) / b, q);
  return t;
}
