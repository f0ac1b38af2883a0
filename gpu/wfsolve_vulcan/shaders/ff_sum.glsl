// Error-free sums of float pairs (hi, lo), the same in every kernel that keeps FF sums.
#ifndef WFS_FF_SUM
#define WFS_FF_SUM
// `precise` keeps every rounding as written.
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
#endif
