// Buffers and float-pair sums of the red-black SOR kernels.
#extension GL_EXT_buffer_reference : require
#ifdef WFS_FP64
#define REAL double
#define REAL_ALIGN 8
#else
#define REAL float
#define REAL_ALIGN 4
#endif

layout(buffer_reference, std430, buffer_reference_align = REAL_ALIGN) buffer RealBuffer {
  REAL v[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) buffer MaskBuffer {
  uint v[];
};

// Error-free sums of float pairs (hi, lo); `precise` keeps every rounding as written.
vec2 ff_two_sum(float a, float b) {
  precise float s = a + b;
  precise float v = s - a;
  precise float e = (a - (s - v)) + (b - v);
  return vec2(s, e);
}

vec2 ff_add(vec2 acc, float x) {
  precise vec2 t = ff_two_sum(acc.x, x);
  precise float e2 = t.y + acc.y;
  return ff_two_sum(t.x, e2);
}

vec2 ff_combine(vec2 a, vec2 c) {
  precise vec2 t = ff_two_sum(a.x, c.x);
  precise float e2 = t.y + (a.y + c.y);
  return ff_two_sum(t.x, e2);
}

vec2 ff_add_sq(vec2 acc, float x) {
  precise float p = x * x;
  precise float pe = fma(x, x, -p);
  return ff_combine(acc, vec2(p, pe));
}
