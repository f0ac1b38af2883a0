#version 450
// One radix-2 Stockham pass over every row in device memory, natural order in and out.
#include "common.glsl"

layout(local_size_x = 256) in;

layout(push_constant) uniform PC {
  ComplexBuffer src;
  ComplexBuffer dst;
  ComplexBuffer twiddle;
  int n;
  int log2n;
  int ns_log2;
} pc;

void main() {
  const uint n = uint(pc.n);
  const uint half_n = n / 2u;
  const uint total = n * half_n;
  const uint ns = 1u << pc.ns_log2;
  const uint stride = n >> (pc.ns_log2 + 1);
  const uint step = 256u * gl_NumWorkGroups.x;
  for (uint g = gl_GlobalInvocationID.x; g < total; g += step) {
    const uint row = g >> (pc.log2n - 1);
    const uint j = g & (half_n - 1u);
    const uint base = row * n;
    const uint k = j & (ns - 1u);
    const CPLX a = pc.src.v[base + j];
    const CPLX p = cmul(pc.twiddle.v[k * stride], pc.src.v[base + j + half_n]);
    const uint o = ((j - k) << 1) + k;
    pc.dst.v[base + o] = a + p;
    pc.dst.v[base + o + ns] = a - p;
  }
}
