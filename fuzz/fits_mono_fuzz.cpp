// The tolerant FITS header reader and the grey reader on arbitrary bytes: every
// input must end in an image or in one of the reader's sentences.
#include <cstddef>
#include <cstdint>

#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    TFitsMemoryStream stream(data, size);
    TFitsHeader header;
    ReadFitsHeader(stream, header);
    FitsInfoText(header);
    FitsHeaderWarnings(header, 3.76, 2);
  }
  TFitsMemoryStream stream(data, size);
  TDoubleImage image;
  TFitsHeader header;
  try {
    LoadFitsMonoFromStream(stream, image, header);
    if (image.Width() != header.Naxis1 || image.Height() != header.Naxis2) __builtin_trap();
  } catch (const EKelvoError&) {
    if (!image.Empty()) __builtin_trap();
  }
  return 0;
}
