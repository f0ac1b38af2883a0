#version 450
// One radix-2 transform of a whole row in workgroup memory; one workgroup per row.
#include "common.glsl"

layout(local_size_x_id = 0) in;
layout(constant_id = 1) const int N = 2;

layout(push_constant) uniform PC {
  ComplexBuffer src;
  ComplexBuffer dst;
  ComplexBuffer twiddle;
  int log2n;
  int transpose_out;
  int row0;
  int pad;
} pc;

shared CPLX row_data[N];

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint nt = gl_WorkGroupSize.x;
  const uint n = uint(N);
  const uint row = uint(pc.row0) + gl_WorkGroupID.x;
  const uint base = row * n;
  const int log2n = pc.log2n;

  for (uint i = t; i < n; i += nt) row_data[bitfieldReverse(i) >> (32 - log2n)] = pc.src.v[base + i];
  barrier();

  for (int st = 1; st <= log2n; ++st) {
    const uint h = 1u << (st - 1);
    const uint stride = n >> st;
    for (uint j = t; j < n / 2; j += nt) {
      const uint k = j & (h - 1u);
      const uint i0 = ((j >> (st - 1)) << st) + k;
      const uint i1 = i0 + h;
      const CPLX w = pc.twiddle.v[k * stride];
      const CPLX a = row_data[i0];
      const CPLX p = cmul(w, row_data[i1]);
      row_data[i0] = a + p;
      row_data[i1] = a - p;
    }
    barrier();
  }

  if (pc.transpose_out != 0) {
    for (uint i = t; i < n; i += nt) pc.dst.v[i * n + row] = row_data[i];
  } else {
    for (uint i = t; i < n; i += nt) pc.dst.v[base + i] = row_data[i];
  }
}
