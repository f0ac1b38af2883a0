// Buffers and float-pair sums of the red-black SOR kernels.
#include "common.glsl"
#include "real_buffer.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer MaskBuffer {
  uint v[];
};

#include "ff_sum.glsl"
