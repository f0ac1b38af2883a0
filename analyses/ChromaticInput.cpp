// Loading one colour file of the chromatic analysis (see ChromaticInput.h).
#include "analyses/ChromaticInput.h"

#include <cstddef>

#include "imaging/FrameCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"

// Turns a colour file into three planes of doubles with the header and layout information that
// belong to them. LoadChromaticColourFile loads through LoadChromaticColourImage, which takes a
// FITS or a picture road, and then hands the planes and the header's exposure to the calibration.
// ChromaticFitsLayout makes the options for both steps; an index outside 0..4 keeps the layout
// that InitFitsColorOptions set.
TFitsColorOptions ChromaticFitsLayout(int layoutIndex, const std::string& bayerOverride) {
  TFitsColorOptions o;
  InitFitsColorOptions(o);
  static const TFitsColorLayout kLayouts[] = {TFitsColorLayout::fclAuto, TFitsColorLayout::fclPlanarRgb,
                                              TFitsColorLayout::fclInterleavedRgb, TFitsColorLayout::fclBayer,
                                              TFitsColorLayout::fclMono};
  if (layoutIndex >= 0 && layoutIndex < 5) o.Layout = kLayouts[layoutIndex];
  o.BayerPattern = UpperCase(Trim(bayerOverride));
  return o;
}

void LoadChromaticColourImage(const std::string& path, const TFitsColorOptions& options, TFitsRGBImage& image,
                              TFitsHeader& header, TFitsColorInfo& info) {
  // Clears what an earlier file left, since the picture road fills only a few fields of header and
  // info.
  image = TFitsRGBImage{};
  header = TFitsHeader{};
  info = TFitsColorInfo{};
  if (IsFitsFile(path)) {
    if (!LoadFitsColor(path, image, header, info, options)) RaiseError("The FITS colour image could not be loaded.");
    return;
  }
  const TRgbRaster raster = GraphicToRgbRaster(path);
  const int w = raster.Width(), h = raster.Height();
  if (w < 16 || h < 16) RaiseError("The image is too small.");
  image.R.Assign(w, h);
  image.G.Assign(w, h);
  image.B.Assign(w, h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = raster.Row(y);
    for (int x = 0; x < w; ++x) {
      // A raster pixel is three bytes in the order blue, green, red; the values stay in 0..255,
      // without scaling.
      const std::uint8_t* px = row + 3 * static_cast<std::ptrdiff_t>(x);
      image.B[y][x] = px[0];
      image.G[y][x] = px[1];
      image.R[y][x] = px[2];
    }
  }
  header.Naxis1 = w;
  header.Naxis2 = h;
  // Marks the picture as colour, so a grey one gets past the layout test of ValidateRgbData and is
  // left to its comparison of the planes.
  info.Layout = TFitsColorLayout::fclInterleavedRgb;
  info.Naxis1 = w;
  info.Naxis2 = h;
  info.Naxis3 = 3;
}

void LoadChromaticColourFile(const std::string& path, const TFitsColorOptions& options, bool calibrate,
                             TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                             std::string& calibrationNote) {
  LoadChromaticColourImage(path, options, image, header, info);
  std::string description;
  CalibrateRGBImage(description, image, options, header.Exposure, calibrate);
  calibrationNote = description.empty() ? std::string() : ", " + description;
}
