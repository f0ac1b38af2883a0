/*
 * Supplies the start-up record that installs the GPU FFT dispatch.
 */
#include "compute/ComputeUnits.h"

#include "compute/KelvoGpu.h"

TProgramUnit ComputeUnit() { return {"compute", InstallKelvoGpuFftDispatch, nullptr}; }
