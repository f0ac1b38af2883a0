#version 450
// The pupil field of one plane: amplitude x exp(i 2 pi (OPD + defocus) / wavelength) in
// the cell of every pupil point.
#include "mp_common.glsl"
#include "cossin.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  RealBuffer opd;
  RealBuffer defocus;
  RealBuffer amp;
  MpIntBuffer grid_index;
  ComplexBuffer fft;
  REAL wavelength_nm;
  int point_count;
} pc;

void main() {
  const uint stride = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < uint(pc.point_count); i += stride) {
    const REAL turns = mp_div_rn(pc.opd.v[i] + pc.defocus.v[i], pc.wavelength_nm);
    pc.fft.v[uint(pc.grid_index.v[i])] = cossin_2pi(turns) * pc.amp.v[i];
  }
}
