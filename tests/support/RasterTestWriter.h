// PNG and TIFF files for tests, written through libpng and libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TRasterTestImage {
  int Width = 0;
  int Height = 0;
  int Channels = 3;                    // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  int BitDepth = 8;                    // 8 or 16
  std::vector<std::uint16_t> Samples;  // Width x Height x Channels, row by row
};

void WritePngTestFile(const std::string& path, const TRasterTestImage& image, bool interlaced = false);
// Photometric: 1 = minimum is black, 0 = minimum is white (grey only), 2 = RGB.
// Compression: 1 none, 5 LZW, 8 deflate.
void WriteTiffTestFile(const std::string& path, const TRasterTestImage& image, bool separatePlanes = false,
                       int compression = 1, bool minIsWhite = false, bool tiled = false);
