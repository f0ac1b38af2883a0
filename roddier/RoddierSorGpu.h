// The pair pipeline's one door to the GPU SOR: a solve on the GPU and the method
// text of a successful one. Nothing here raises on its own; false carries the
// reason. (A test double installed with SetGpuSorForTesting may raise, to check
// that the driver survives it.)
#pragma once

#include <cstdint>
#include <string>

bool TrySolveSorOnGpu(int width, int height, const double* source, const std::uint8_t* mask, double rhsScale,
                      int maxIterations, double omega, double tolerance, int checkInterval, double* outW,
                      int& iterations, double& relChange, std::string& message);
// "<backend> Red-Black SOR <precision>".
std::string GpuSorMethodText();

// Test seam: replaces both functions above (nullptr restores them).
using TGpuSorSolveFn = bool (*)(int width, int height, const double* source, const std::uint8_t* mask, double rhsScale,
                                int maxIterations, double omega, double tolerance, int checkInterval, double* outW,
                                int& iterations, double& relChange, std::string& message);
using TGpuSorMethodTextFn = std::string (*)();
void SetGpuSorForTesting(TGpuSorSolveFn solve, TGpuSorMethodTextFn methodText);
