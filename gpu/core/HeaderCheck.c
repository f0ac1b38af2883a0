/* Compiled as C so that the exported interface headers stay plain C. */
#include "wfsolve_api.h"
#include "kelvo_gpu_api.h"
#include "wfsolve_dm_search.h"

int wfsolve_header_check_size(void) {
  return (int)(sizeof(CudaOptimizeOptions) + sizeof(CudaOptimizeResult) + sizeof(MpPlaneGeometry) +
               sizeof(KgComplex) + (int)wfsolve_dm_relative_change(2.0, 1.0));
}
