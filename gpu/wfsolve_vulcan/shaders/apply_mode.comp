#version 450
// One step of the modal search on the active pixels: wavefront += offset x mode.
#include "dm_common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  RealBuffer wavefront;
  RealBuffer mode;
  IntBuffer px;
  IntBuffer py;
  REAL offset;
  int width;
  int count;
} pc;

void main() {
  const uint stride = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < uint(pc.count); i += stride) {
    const uint k = uint(pc.py.v[i]) * uint(pc.width) + uint(pc.px.v[i]);
    precise REAL v = pc.wavefront.v[k] + pc.offset * pc.mode.v[i];
    pc.wavefront.v[k] = v;
  }
}
