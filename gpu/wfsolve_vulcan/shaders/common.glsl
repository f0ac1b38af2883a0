// Real and complex types of one module: compiled once with WFS_FP64 (double data) and
// once without (float data, the "_fp32" modules).
#extension GL_EXT_buffer_reference : require
#ifdef WFS_FP64
#define REAL double
#define CPLX dvec2
#define CPLX_ALIGN 16
#else
#define REAL float
#define CPLX vec2
#define CPLX_ALIGN 8
#endif

layout(buffer_reference, std430, buffer_reference_align = CPLX_ALIGN) buffer ComplexBuffer {
  CPLX v[];
};

CPLX cmul(CPLX a, CPLX b) { return CPLX(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
