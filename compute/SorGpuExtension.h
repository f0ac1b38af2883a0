// Red-black SOR of the masked Poisson problem on the GPU, through the SOR
// extension of the loaded solver library.
//
// Nothing here raises: every refusal and failure returns false with a reason in
// Message, and the caller solves on the CPU instead and shows that reason.
#pragma once

#include <cstdint>
#include <string>

// Binds roddier_sor_abi / roddier_sor_solve of Module (a handle of the loaded
// solver library). The binding is kept per module; binding the same module again
// answers at once. False with "No GPU library is loaded.", "GPU library has no
// SOR extension" or "Unsupported SOR extension ABI".
bool BindSorExtension(void* module, std::string& errorText);

// One solve. Source, Mask and OutW hold Width x Height values, row-major with x
// fastest; Mask is non-zero inside the pupil; OutW receives the solution (0
// outside the mask). The pair pipeline passes CheckInterval 25.
// True only when the library solved: then Iterations and RelChange are the
// library's last check and Message is its method label. False: Iterations and
// RelChange are 0 and Message says why ("RODDIER_FORCE_CPU=1", the discovery
// error, the FP64 refusal, the binding error or the library's own text).
bool SolveSorOnGpu(int width, int height, const double* source, const std::uint8_t* mask, double rhsScale,
                   int maxIterations, double omega, double tolerance, int checkInterval, double* outW, int& iterations,
                   double& relChange, std::string& message);

// Forgets the binding (when the solver library is unloaded).
void ClearSorExtensionBinding();

// "CUDA", "Vulkan" or "CPU": the backend that a successful GPU solve ran on.
std::string SorGpuBackendName();
// "FP32", "FP32ACC", "FP32NAIVE" or "FP64".
std::string SorGpuPrecisionName();
