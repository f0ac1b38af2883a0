// Real-valued device arrays in the module's precision (REAL from common.glsl).
#ifndef WFS_REAL_BUFFER
#define WFS_REAL_BUFFER
#ifdef WFS_FP64
#define REAL_ALIGN 8
#else
#define REAL_ALIGN 4
#endif

layout(buffer_reference, std430, buffer_reference_align = REAL_ALIGN) buffer RealBuffer {
  REAL v[];
};
#endif
