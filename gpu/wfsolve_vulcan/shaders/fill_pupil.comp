#version 450
// The pupil field: every pupil point writes exp(i 2 pi (w + defocus) / wavelength) into its
// FFT cell, w being the bilinear value of the wavefront at the point.
#include "dm_common.glsl"
#include "cossin.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  RealBuffer wf;
  IntBuffer bx;
  IntBuffer by;
  RealBuffer bu;
  RealBuffer bv;
  RealBuffer defocus;
  IntBuffer grid_index;
  ComplexBuffer fft;
  REAL wavelength_nm;
  int width;
  int point_count;
} pc;

void main() {
  const uint count = uint(pc.point_count);
  const uint stride = gl_NumWorkGroups.x * 256u;
  const uint width = uint(pc.width);
  for (uint i = gl_GlobalInvocationID.x; i < count; i += stride) {
    REAL w = REAL(0);
    const int x0 = pc.bx.v[i];
    if (x0 >= 0) {
      const uint base = uint(pc.by.v[i]) * width + uint(x0);
      const REAL u = pc.bu.v[i];
      const REAL v = pc.bv.v[i];
      const REAL one = REAL(1);
      w = (one - v) * ((one - u) * pc.wf.v[base] + u * pc.wf.v[base + 1u]) +
          v * ((one - u) * pc.wf.v[base + width] + u * pc.wf.v[base + width + 1u]);
    }
    // t = a / b rounded to nearest: the quotient refined by its residual.
    precise REAL a = w + pc.defocus.v[i];
    const REAL b = pc.wavelength_nm;
    precise REAL q = a / b;
    precise REAL r = fma(-q, b, a);
    precise REAL t = fma(r, REAL(1) / b, q);
    pc.fft.v[uint(pc.grid_index.v[i])] = cossin_2pi(t);
  }
}
