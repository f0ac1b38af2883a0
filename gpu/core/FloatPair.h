// Double-float sums (FF): a float value hi and a float error term lo whose sum is the
// value, added with error-free two-sums. The float precisions of both solver libraries
// keep their flux, model-error and SOR statistics sums in these pairs.
#pragma once

#include <cmath>

#include "gpu/core/HostDevice.h"

struct FF {
  float hi;
  float lo;
};

// (s, e) with s = a + b rounded and e the exact rounding error.
WFS_HD FF ff_two_sum(float a, float b) {
  float s = a + b;
  float v = s - a;
  float e = (a - (s - v)) + (b - v);
  return FF{s, e};
}

WFS_HD FF ff_zero() { return FF{0.0f, 0.0f}; }

// acc + x.
WFS_HD FF ff_add(FF acc, float x) {
  FF t = ff_two_sum(acc.hi, x);
  float e2 = t.lo + acc.lo;
  return ff_two_sum(t.hi, e2);
}

// a + c.
WFS_HD FF ff_combine(FF a, FF c) {
  FF t = ff_two_sum(a.hi, c.hi);
  float e2 = t.lo + (a.lo + c.lo);
  return ff_two_sum(t.hi, e2);
}

// x * x rounded on its own: nvcc would otherwise fuse the product into the sum that
// follows it, and the pair (p, pe) would no longer be exact.
WFS_HD float ff_square_rn(float x) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(x, x);
#else
  return x * x;
#endif
}

// acc + x^2, the square split exactly by a fused multiply-add.
WFS_HD FF ff_add_sq(FF acc, float x) {
  float p = ff_square_rn(x);
  float pe = std::fmaf(x, x, -p);
  return ff_combine(acc, FF{p, pe});
}

// The value as the host reads it: hi + lo in double.
inline double ff_value(FF a) { return double(a.hi) + double(a.lo); }
