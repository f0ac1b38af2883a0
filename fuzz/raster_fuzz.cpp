// The PNG and TIFF luminance loader on arbitrary files: the first byte chooses
// the decoder, the rest is written to a private file and loaded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoCalibration.h"
#include "imaging/KelvoErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Large valid rasters are legitimate but slow under the sanitizers; the
  // decoder's handling of them is the same as of small ones.
  static const bool limited = (SetRasterPixelLimitForTesting(4000000), true);
  (void)limited;
  static const std::string base = PrivateTempDirectory() + "raster_fuzz_" + std::to_string(getpid());
  const std::string path = base + ((data[0] & 1) ? ".tif" : ".png");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  TDoubleImage image;
  std::string info;
  try {
    LoadRasterImage(path, image, info);
  } catch (const EKelvoError&) {
  }
  std::remove(path.c_str());
  return 0;
}
