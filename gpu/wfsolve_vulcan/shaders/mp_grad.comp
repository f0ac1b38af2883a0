#version 450
// Gradient per pupil point from the forward transform o of the conjugated weighted
// field: the conjugation makes it the inverse transform, hence the sign.
#include "mp_common.glsl"
#include "cossin.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  RealBuffer opd;
  RealBuffer defocus;
  RealBuffer amp;
  MpIntBuffer grid_index;
  ComplexBuffer o;
  RealBuffer grad;
  REAL wavelength_nm;
  REAL two_pi_over_lambda;
  int point_count;
} pc;

void main() {
  const uint stride = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < uint(pc.point_count); i += stride) {
    const REAL turns = mp_div_rn(pc.opd.v[i] + pc.defocus.v[i], pc.wavelength_nm);
    const CPLX f = cossin_2pi(turns) * pc.amp.v[i];
    const CPLX z = pc.o.v[uint(pc.grid_index.v[i])];
    pc.grad.v[i] = REAL(-2) * (f.x * z.y + f.y * z.x) * pc.two_pi_over_lambda;
  }
}
