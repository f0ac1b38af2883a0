// The device work of wfsolve_vulcan's diffraction-model context: typed uploads, the
// model evaluation of one or both planes, trials and mode steps. Every function
// returns when the device has finished and throws wv::Error naming the failing step.
#pragma once

#include "gpu/wfsolve_vulcan/VulkanContext.h"

// Doubles into a buffer of the context's real type (floats rounded to nearest).
void UploadReals(DmContext& ctx, const DeviceBuffer& dst, const double* values, int64_t count, const char* step);
void UploadInts(DmContext& ctx, const DeviceBuffer& dst, const int* values, int64_t count, const char* step);
// A buffer of the context's real type widened to doubles.
void DownloadReals(DmContext& ctx, double* values, const DeviceBuffer& src, int64_t count, const char* step);

// Reallocates plane p's detector tables for the context's current sub-sample count s
// (the defocus stays); the caller has unset the plane.
void ReallocatePlaneTables(DmContext& ctx, int plane, int s);

// The model errors of both planes for the wavefront ("Evaluate objective pair"), of one
// plane into slot 0 ("Evaluate plane"), and of wavefront + offset x mode ("Evaluate
// trial"). The raw slot values: the caller judges them.
void EvaluatePairOnDevice(DmContext& ctx, double& intra, double& extra);
void EvaluatePlaneOnDevice(DmContext& ctx, int plane, double& sse);
void EvaluateTrialOnDevice(DmContext& ctx, int mode, double offset, double& intra, double& extra);
// wavefront += offset x mode on the active pixels ("Apply mode").
void ApplyModeOnDevice(DmContext& ctx, int mode, double offset);
// Copies the wavefront into the trial buffer ("Initialize trial wavefront").
void ResetTrialOnDevice(DmContext& ctx);
