#version 450
// Piston removal: the mean over the mask is taken off every mask pixel.
#include "sor_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  RealBuffer w;
  MaskBuffer mask;
  REAL mean;
  int n;
} pc;

void main() {
  const uint stride = gl_NumWorkGroups.x * 256u;
  const uint total = uint(pc.n);
  for (uint i = gl_WorkGroupID.x * 256u + gl_LocalInvocationID.x; i < total; i += stride) {
    if (pc.mask.v[i] != 0u) pc.w.v[i] = pc.w.v[i] - pc.mean;
  }
}
