// Helpers of the GPU library tests: where the built libraries are, the lavapipe set-up,
// a direct DFT reference and a runner for the probe tool in a fresh process.
#pragma once

#include <map>
#include <string>
#include <vector>

// Path of a library built beside the program (bin/<file>), empty when it is missing.
std::string BuiltLibrary(const std::string& file);

// Points the Vulkan loader at Mesa's CPU driver and selects device 0, unless the
// environment already says otherwise. Called before the first Vulkan use of a process.
void UseLavapipe();
// The lavapipe driver description, empty when it is not installed.
std::string LavapipeIcd();

// Runs the probe tool on library with the given commands in a fresh process whose
// environment is the current one with 'set' applied (an empty value removes the
// variable); returns its key=value lines.
std::map<std::string, std::string> RunProbe(const std::string& library, const std::vector<std::string>& commands,
                                            const std::map<std::string, std::string>& set);

// The two-dimensional forward DFT of an n x n grid of interleaved complex values,
// summed directly (row transforms, then column transforms) in long double.
std::vector<double> DirectDft2D(const std::vector<double>& grid, int n);
