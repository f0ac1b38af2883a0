// Run-time choice of the AVX2/FMA variants of the few hot loops of the pair
// pipeline. The program is built for plain x86-64; the loops that decide the
// speed of a calculation are compiled a second time for AVX2 with FMA and picked
// when the processor has both.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SK_HAVE_TARGET_AVX2 1
#define SK_TARGET_AVX2 __attribute__((target("avx2,fma")))
#else
#define SK_HAVE_TARGET_AVX2 0
#define SK_TARGET_AVX2
#endif

// True when the processor runs AVX2 and FMA instructions.
inline bool CpuHasAvx2Fma() {
#if SK_HAVE_TARGET_AVX2
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}
