// Loading one colour INTRA or EXTRA file of the chromatic analysis: a FITS
// file in any of its colour layouts, or a BMP, PNG, JPEG or TIFF picture whose
// three channels become the planes; then the optional photometric calibration.
#pragma once

#include <string>

#include "imaging/FitsSimple.h"

// The request of the window's layout list: "Automatic", "RGB planes (NAXIS3)",
// "RGB interleaved", "Bayer CFA", "Monochrome copy" (indices 0..4), and the
// Bayer override (trimmed and upper-cased).
TFitsColorOptions ChromaticFitsLayout(int layoutIndex, const std::string& bayerOverride);

// Raises with a sentence when the file cannot be read.
void LoadChromaticColourImage(const std::string& path, const TFitsColorOptions& options, TFitsRGBImage& image,
                              TFitsHeader& header, TFitsColorInfo& info);
// LoadChromaticColourImage, then the photometric calibration when `calibrate`;
// CalibrationNote is ", " and the calibration's description, or empty.
void LoadChromaticColourFile(const std::string& path, const TFitsColorOptions& options, bool calibrate,
                             TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                             std::string& calibrationNote);
