#version 450
// n x n transpose through a 16 x 17 tile in workgroup memory (the extra column keeps
// the column reads free of bank conflicts).
#include "common.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(push_constant) uniform PC {
  ComplexBuffer src;
  ComplexBuffer dst;
  int n;
} pc;

shared CPLX tile[16][17];

void main() {
  const uint n = uint(pc.n);
  const uint lx = gl_LocalInvocationID.x;
  const uint ly = gl_LocalInvocationID.y;
  for (uint by = 16u * gl_WorkGroupID.y; by < n; by += 16u * gl_NumWorkGroups.y) {
    for (uint bx = 16u * gl_WorkGroupID.x; bx < n; bx += 16u * gl_NumWorkGroups.x) {
      const uint x = bx + lx, y = by + ly;
      if (x < n && y < n) tile[ly][lx] = pc.src.v[y * n + x];
      barrier();
      const uint ox = by + lx, oy = bx + ly;
      if (ox < n && oy < n) pc.dst.v[oy * n + ox] = tile[lx][ly];
      barrier();
    }
  }
}
