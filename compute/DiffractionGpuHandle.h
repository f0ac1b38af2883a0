// What the diffraction layer's headers name of the GPU propagation, without
// the GPU libraries' C interface: the propagator holds the context by pointer
// and hands out the library's plane record, both declared here and completed
// by compute/DiffractionGpuBackend.h in the sources that fill them in.
#pragma once

struct MpPlaneGeometry;
class TDiffractionGpuContext;
