// The strict colour FITS reader with every layout request, pattern override and
// offset parity: the first two bytes choose the options, the rest is the file.
#include <cstddef>
#include <cstdint>

#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const kPatterns[] = {"", "RGGB", "BGGR", "GRBG", "GBRG", "rgbg", " gbrg "};
  TFitsColorOptions options;
  InitFitsColorOptions(options);
  options.Layout = static_cast<TFitsColorLayout>(static_cast<int>(data[0] % 7) - 1);
  options.BayerPattern = kPatterns[(data[1] >> 2) % 7];
  options.XBayerOffset = data[1] & 1;
  options.YBayerOffset = (data[1] >> 1) & 1;
  TFitsMemoryStream stream(data + 2, size - 2);
  TFitsRGBImage rgb;
  TFitsHeader header;
  TFitsColorInfo info;
  try {
    LoadFitsColorFromStream(stream, rgb, header, info, options);
    if (rgb.R.Width() != header.Naxis1 || rgb.R.Height() != header.Naxis2 || rgb.G.Width() != rgb.R.Width() ||
        rgb.B.Height() != rgb.R.Height())
      __builtin_trap();
  } catch (const EKelvoError&) {
    if (!rgb.R.Empty()) __builtin_trap();
  }
  return 0;
}
