// PNG and TIFF images as grey or colour planes, and the per-pixel arithmetic of
// photometric calibration (medians, the calibration formula, dark scaling and
// flat normalisation). Nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imaging/ImageTypes.h"

// Decodes a PNG (".png") or TIFF (".tif", ".tiff") file into 16-bit channels: an
// 8-bit channel value v arrives as v x 257, alpha is dropped. `begin` is called
// once with the size before any pixel memory is allocated (it may raise), then
// `row` once per row, top row first, with 3 x width values R, G, B. Raises
// EKelvoError with a sentence for a file that cannot be opened or decoded, or
// whose header claims more pixels than is sensible or than its data can hold.
// Returns false, touching nothing, for any other extension.
bool DecodeRaster16(const std::string& fileName, const std::function<void(int width, int height)>& begin,
                    const std::function<void(int y, const std::uint16_t* rgb)>& row);

// A PNG or TIFF file as a grey image on a 0..255 scale, Y = 0.2126 R + 0.7152 G +
// 0.0722 B. False for other extensions; raises "The image is too small." below
// 3 x 3 pixels and the decoder's sentence for a damaged file.
// Test seam: a lower limit of raster pixels (the fuzzer keeps decoding fast with
// it); 0 restores the program's limit.
void SetRasterPixelLimitForTesting(std::int64_t pixels);
bool LoadRasterImage(const std::string& fileName, TDoubleImage& image, std::string& infoText);

// The k-th smallest of the first `count` values (k from 0); reorders them. NaN
// counts as larger than every number.
float QuickSelectSingle(float* values, int count, int k);
// The median (mean of the two middle values for an even count, 0 for none);
// reorders the values.
double MedianOfSingles(float* values, int count);
// The median of a subsample of at most about a million finite pixels; 0 when
// there is none.
double ImageMedian(const TDoubleImage& image);
// Sorts values[first..last] ascending (NaN last), without recursion depth issues.
void QuickSortDoubles(double* values, int first, int last);

// image := (image - A - k B) / F, each term left out when its frame is empty.
// A frame of another size than the image raises.
void ApplyCalibration(TDoubleImage& image, const TDoubleImage& a, const TDoubleImage& b, double k,
                      const TDoubleImage& f);
// Scale of the thermal dark from the dark's exposure to the image's exposure.
double DarkScaleFactor(double darkExposure, double biasExposure, double imageExposure);
// Divides a flat by its median; pixels below 5 % of the level (and pixels that are
// not finite) become 1.0, left uncorrected, and are counted.
void NormaliseFlat(TDoubleImage& normalised, const TDoubleImage& flat, double& level, int& lowPixels);
