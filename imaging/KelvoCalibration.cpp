/*
 * Reads PNG and TIFF files into images of doubles and holds the arithmetic that calibrates them.
 * Both decoders deliver the same form, rows of 16-bit R, G, B from top to bottom: they check the
 * header, call begin once with the size, then call row for each line in order. LoadRasterImage
 * builds on this and reduces each pixel to one brightness from 0 to 255. The medians below serve
 * NormaliseFlat, whose result can be the divisor in ApplyCalibration. Failures in reading are
 * thrown as exceptions, while an unknown file extension only returns false.
 */
#include "imaging/KelvoCalibration.h"

#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"

namespace {

// Larger rasters than this are refused before any pixel memory is taken; no
// camera comes near it, and a header claiming more is far more likely damaged.
constexpr std::int64_t kMaxRasterPixels = 250000000;
// Atomic so that the limit can be changed while another thread decodes. Relaxed order is enough
// because no other data depends on it.
std::atomic<std::int64_t> gRasterPixelLimit{kMaxRasterPixels};
// Deflate cannot expand data by more than about 1032:1 and LZW by about 2730:1;
// a header claiming more pixels than its compressed data can hold is a lie.
constexpr std::int64_t kMaxDeflateRatio = 1100;
// Applies to every TIFF compression except none and the fax codes.
constexpr std::int64_t kMaxOtherRatio = 4200;

struct TFileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

// The caller passes errno as an argument, so it is captured before the message is built and later
// library calls can change it.
[[noreturn]] void RaiseCannotOpen(const std::string& fileName, int err) {
  throw EKelvoError(Fmt("Cannot open file \"%s\". %s.", fileName, std::string(std::strerror(err))));
}

[[noreturn]] void RaiseDamaged(const char* kind, const std::string& fileName, const std::string& reason) {
  throw EKelvoError(Fmt("The %s file \"%s\" could not be read: %s", kind, ExtractFileName(fileName), reason));
}

// `rawBytes(width, height)` gives the uncompressed data size; it is asked only
// once the pixel count is known to be small, so that no product can overflow.
void CheckRasterSize(const char* kind, const std::string& fileName, std::int64_t width, std::int64_t height,
                     const std::function<std::int64_t(std::int64_t, std::int64_t)>& rawBytes, std::int64_t fileSize,
                     std::int64_t ratio) {
  // This test comes first because the next one divides by height.
  if (width <= 0 || height <= 0) RaiseDamaged(kind, fileName, "the image has no pixels.");
  // Dividing the limit avoids the product width * height, which could overflow for a damaged
  // header. With the full limit and a height of 12500 the quotient is 20000, so a width of 20000
  // passes and 20001 is refused.
  if (width > gRasterPixelLimit.load(std::memory_order_relaxed) / height)
    throw EKelvoError("The image is too large for this application.");
  // The extra 1 MiB keeps small files from being refused: 1000 bytes at ratio 1100 may claim
  // 1100000 + 1048576 = 2148576 raw bytes. A ratio of 0 turns the test off.
  if (ratio > 0 && rawBytes(width, height) > fileSize * ratio + 1048576)
    RaiseDamaged(kind, fileName,
                 Fmt("its header gives %d x %d px, more than its data can hold.", static_cast<long long>(width),
                     static_cast<long long>(height)));
}

}  // namespace

void SetRasterPixelLimitForTesting(std::int64_t pixels) {
  // The limit can only be lowered from the built-in maximum; zero or a negative number restores
  // it.
  gRasterPixelLimit.store(pixels > 0 ? std::min(pixels, kMaxRasterPixels) : kMaxRasterPixels);
}

namespace {

// ---------------------------------------------------------------------------
// PNG through libpng. The functions that call setjmp keep only plain values, so
// libpng's longjmp on an error skips no destructor.

struct TPngErrorContext {
  // A fixed array rather than a string, so that PngError holds nothing that needs a destructor
  // when it jumps.
  char message[512];
};

// libpng requires that its error handler does not return. The message is copied first, then the
// jump lands in the setjmp of the wrapper that made the libpng call, which returns false.
void PngError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<TPngErrorContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct TPngInfo {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0, channels = 0;
};

// Each wrapper sets its own jump target, because a target left by a function that has already
// returned must not be jumped to.
bool PngReadHeader(png_structp png, png_infop info, std::FILE* f, TPngInfo* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // Lifts libpng's own limits on width and height to the largest allowed value, so that
  // CheckRasterSize decides which sizes are refused.
  png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  out->colourType = png_get_color_type(png, info);
  out->interlace = png_get_interlace_type(png, info);
  out->channels = png_get_channels(png, info);
  return true;
}

// Sets up the conversion; libpng then takes its row buffers, so the size is
// checked before this.
bool PngStartRows(png_structp png, png_infop info, const TPngInfo* in) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Every layout becomes 16-bit R, G, B in host byte order.
  png_set_expand_16(png);
  // Palette images are turned into RGB by the expansion above; only grey ones need this extra
  // step.
  if (in->colourType == PNG_COLOR_TYPE_GRAY || in->colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Three channels of two bytes make 6 bytes per pixel, so 100 pixels need 600. The row buffers in
  // DecodePng are sized for exactly this, and a longer row would be written past their end.
  return png_get_rowbytes(png, info) == static_cast<png_size_t>(in->width) * 6;
}

bool PngReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

// Interlaced files need this call, since their rows are complete only after several passes over
// the image.
bool PngReadImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

struct TPngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~TPngReader() {
    // The info pointer is still null if its creation failed, and then only the read struct is
    // destroyed.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// The callbacks run outside the setjmp wrappers, so an exception thrown by begin or row unwinds
// through C++ code only and the file and libpng structs are released on the way.
void DecodePng(const std::string& fileName, const std::function<void(int, int)>& begin,
               const std::function<void(int, const std::uint16_t*)>& row) {
  TFilePtr f(std::fopen(fileName.c_str(), "rb"));
  if (!f) RaiseCannotOpen(fileName, errno);
  struct stat st;
  // Opening a folder for reading can succeed, so the open file itself is asked whether it is a
  // regular one.
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) RaiseCannotOpen(fileName, EINVAL);
  // Declared before the reader so that it outlives it; libpng holds a pointer to this context.
  TPngErrorContext ctx{};
  TPngReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, PngError, PngWarning);
  if (!r.png) throw EOutOfMemory("Not enough memory to read a PNG file.");
  r.info = png_create_info_struct(r.png);
  if (!r.info) throw EOutOfMemory("Not enough memory to read a PNG file.");
  TPngInfo pi;
  auto damaged = [&]() {
    // The message is empty when PngStartRows fails on its row length and not through a libpng
    // error.
    RaiseDamaged("PNG", fileName, ctx.message[0] ? std::string(ctx.message) : std::string("unsupported layout."));
  };
  if (!PngReadHeader(r.png, r.info, f.get(), &pi)) damaged();
  const std::int64_t w = pi.width, h = pi.height;
  // Each PNG row carries one filter byte ahead of its packed pixels. Ten pixels of one channel at
  // 1 bit take (10 + 7) / 8 = 2 bytes, so 3 with the filter byte.
  CheckRasterSize(
      "PNG", fileName, w, h,
      [&](std::int64_t cw, std::int64_t ch) { return ch * (1 + (cw * pi.channels * pi.bitDepth + 7) / 8); },
      static_cast<std::int64_t>(st.st_size), kMaxDeflateRatio);
  if (!PngStartRows(r.png, r.info, &pi)) damaged();
  begin(static_cast<int>(w), static_cast<int>(h));
  const std::size_t rowValues = static_cast<std::size_t>(w) * 3;
  if (pi.interlace == PNG_INTERLACE_NONE) {
    std::vector<std::uint16_t> buffer(rowValues);
    for (int y = 0; y < h; ++y) {
      if (!PngReadRow(r.png, reinterpret_cast<png_bytep>(buffer.data()))) RaiseDamaged("PNG", fileName, ctx.message);
      row(y, buffer.data());
    }
  } else {
    // The whole image is held at 6 bytes per pixel here, where the branch above needs just one
    // row.
    std::vector<std::uint16_t> buffer(rowValues * static_cast<std::size_t>(h));
    std::vector<png_bytep> rows(static_cast<std::size_t>(h));
    for (std::int64_t y = 0; y < h; ++y)
      rows[static_cast<std::size_t>(y)] =
          reinterpret_cast<png_bytep>(buffer.data() + static_cast<std::size_t>(y) * rowValues);
    if (!PngReadImage(r.png, rows.data())) RaiseDamaged("PNG", fileName, ctx.message);
    for (int y = 0; y < h; ++y) row(y, buffer.data() + static_cast<std::size_t>(y) * rowValues);
  }
}

// ---------------------------------------------------------------------------
// TIFF through libtiff, with its messages kept per file instead of printed.

struct TTiffErrorContext {
  std::string message;
};

int TiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* ctx = static_cast<TTiffErrorContext*>(user);
  // Only the first message is kept, as later ones are often mere consequences of it.
  if (ctx && ctx->message.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    ctx->message = (module && *module ? std::string(module) + ": " : std::string()) + buf;
  }
  // A nonzero result tells libtiff that the message is handled, so its global handler does not
  // print it too.
  return 1;
}

int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};

void DecodeTiff(const std::string& fileName, const std::function<void(int, int)>& begin,
                const std::function<void(int, const std::uint16_t*)>& row) {
  struct stat st;
  if (stat(fileName.c_str(), &st) != 0) RaiseCannotOpen(fileName, errno);
  if (!S_ISREG(st.st_mode)) RaiseCannotOpen(fileName, EINVAL);
  // The handlers get a pointer to this context, so it is declared before the TIFF handle and is
  // still alive while that is closed.
  TTiffErrorContext ctx;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) throw EOutOfMemory("Not enough memory to read a TIFF file.");
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffError, &ctx);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffWarning, &ctx);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(1) << 31);
  std::unique_ptr<TIFF, TTiffCloser> tif(TIFFOpenExt(fileName.c_str(), "r", opts));
  // The options are needed only for the open call and are freed before the first possible throw.
  TIFFOpenOptionsFree(opts);
  if (!tif) {
    if (ctx.message.empty()) RaiseCannotOpen(fileName, errno ? errno : EINVAL);
    RaiseDamaged("TIFF", fileName, ctx.message);
  }
  auto fail = [&]() {
    RaiseDamaged("TIFF", fileName, ctx.message.empty() ? std::string("damaged image data.") : ctx.message);
  };
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG,
                format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) fail();
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  // A file without this tag is read as grey with 0 as black.
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;

  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // Direct reading keeps all 16 bits. Samples beyond the first for grey or the third for RGB, such
  // as alpha, are allowed here and ignored later.
  const bool direct = !TIFFIsTiled(tif.get()) && (bps == 8 || bps == 16) && format == SAMPLEFORMAT_UINT &&
                      ((grey && spp >= 1) || (photometric == PHOTOMETRIC_RGB && spp >= 3));
  const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                   compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
  // Uncompressed data cannot be larger than the file. Group 4 fax can store a blank row in one bit
  // however wide it is, so no fixed ratio fits the fax codes and 0 skips the test.
  const std::int64_t ratio = compression == COMPRESSION_NONE ? 1 : (fax ? 0 : kMaxOtherRatio);
  // The product fits in 64 bits even for the largest tag values: 250000000 pixels times 65535
  // samples times 65535 bits is about 1.07e18.
  CheckRasterSize(
      "TIFF", fileName, w, h,
      [&](std::int64_t cw, std::int64_t ch) { return cw * ch * std::max<int>(spp, 1) * std::max<int>(bps, 1) / 8; },
      static_cast<std::int64_t>(st.st_size), ratio);
  begin(static_cast<int>(w), static_cast<int>(h));

  const std::size_t rowValues = static_cast<std::size_t>(w) * 3;
  std::vector<std::uint16_t> out(rowValues);
  if (!direct) {
    // Anything else (tiles, palettes, YCbCr, bilevel, float samples) through the
    // library's own RGBA conversion, which delivers 8 bits per channel.
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
    // Asks for the top row first, to match the row order that the callback expects.
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) fail();
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint32_t* p = rgba.data() + static_cast<std::size_t>(y) * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t o = 3 * static_cast<std::size_t>(x);
        // The factor 257 stretches 8 bits over the full 16-bit range: 255 becomes 65535 and 128
        // becomes 32896.
        out[o] = static_cast<std::uint16_t>(TIFFGetR(p[x]) * 257);
        out[o + 1] = static_cast<std::uint16_t>(TIFFGetG(p[x]) * 257);
        out[o + 2] = static_cast<std::uint16_t>(TIFFGetB(p[x]) * 257);
      }
      row(static_cast<int>(y), out.data());
    }
    return;
  }
  const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
  const int channels = grey ? 1 : 3;
  // Takes an index in samples, not bytes. Inverting keeps widened 8-bit values at multiples of
  // 257, because 65535 is itself 255 * 257, and LoadRasterImage relies on that to tell the two
  // depths apart.
  auto sampleAt = [&](const std::uint8_t* line, std::size_t index) -> std::uint16_t {
    std::uint16_t v;
    if (bps == 8) {
      v = static_cast<std::uint16_t>(line[index] * 257);
    } else {
      // The byte buffer is copied from rather than cast to a 16-bit pointer, which avoids aliasing
      // and alignment trouble. libtiff has already put the bytes into host order.
      std::memcpy(&v, line + 2 * index, 2);
    }
    return invert ? static_cast<std::uint16_t>(65535 - v) : v;
  };
  const tmsize_t lineSize = TIFFScanlineSize(tif.get());
  if (lineSize <= 0) fail();
  std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
  if (planar == PLANARCONFIG_CONTIG) {
    // The loop below reads up to this many bytes from the line, so a shorter scanline must be
    // refused first. With 100 pixels of 3 samples at 16 bits that is 600 bytes.
    if (static_cast<std::int64_t>(lineSize) < static_cast<std::int64_t>(w) * spp * (bps / 8)) fail();
    for (std::uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) fail();
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t base = static_cast<std::size_t>(x) * spp;
        const std::size_t o = 3 * static_cast<std::size_t>(x);
        if (grey) {
          out[o] = out[o + 1] = out[o + 2] = sampleAt(line.data(), base);
        } else {
          out[o] = sampleAt(line.data(), base);
          out[o + 1] = sampleAt(line.data(), base + 1);
          out[o + 2] = sampleAt(line.data(), base + 2);
        }
      }
      row(static_cast<int>(y), out.data());
    }
    return;
  }
  // Separate planes: each colour is stored whole before the next.
  if (static_cast<std::int64_t>(lineSize) < static_cast<std::int64_t>(w) * (bps / 8)) fail();
  // A row can be delivered only when all its colours are known, so the whole image is collected
  // first.
  std::vector<std::uint16_t> all(rowValues * h);
  // The plane is the outer loop so that scanlines are read in the order they are stored;
  // compressed data cannot be entered at an arbitrary row.
  for (int s = 0; s < channels; ++s)
    for (std::uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif.get(), line.data(), y, static_cast<std::uint16_t>(s)) < 0) fail();
      std::uint16_t* dst = all.data() + static_cast<std::size_t>(y) * rowValues;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint16_t v = sampleAt(line.data(), x);
        if (grey) {
          const std::size_t o = 3 * static_cast<std::size_t>(x);
          dst[o] = dst[o + 1] = dst[o + 2] = v;
        } else {
          dst[3 * x + s] = v;
        }
      }
    }
  for (std::uint32_t y = 0; y < h; ++y) row(static_cast<int>(y), all.data() + static_cast<std::size_t>(y) * rowValues);
}

}  // namespace

// False means that the extension is not supported; the file has then not been opened and neither
// callback was called.
bool DecodeRaster16(const std::string& fileName, const std::function<void(int, int)>& begin,
                    const std::function<void(int, const std::uint16_t*)>& row) {
  const std::string ext = LowerCase(ExtractFileExt(fileName));
  if (ext == ".png") {
    DecodePng(fileName, begin, row);
    return true;
  }
  if (ext == ".tif" || ext == ".tiff") {
    DecodeTiff(fileName, begin, row);
    return true;
  }
  return false;
}

bool LoadRasterImage(const std::string& fileName, TDoubleImage& image, std::string& infoText) {
  // Cleared at the start and filled only after a full decode, so an exception leaves the caller
  // with an empty image, not half of one.
  image.Clear();
  infoText.clear();
  const std::string ext = LowerCase(ExtractFileExt(fileName));
  // The result of DecodeRaster16 is not looked at below, so this list must accept the same
  // extensions as that function.
  if (ext != ".png" && ext != ".tif" && ext != ".tiff") return false;
  bool moreThan8Bits = false;
  TDoubleImage result;
  DecodeRaster16(
      fileName,
      [&](int w, int h) {
        // Runs before the pixels are allocated, and the exception ends the decoding.
        if (w < 3 || h < 3) throw EKelvoError("The image is too small.");
        AllocImage(result, w, h, 0.0);
      },
      [&](int y, const std::uint16_t* rgb) {
        double* dst = result[y];
        const int w = result.Width();
        for (int x = 0; x < w; ++x) {
          const std::ptrdiff_t o = 3 * static_cast<std::ptrdiff_t>(x);
          const std::uint16_t r = rgb[o], g = rgb[o + 1], b = rgb[o + 2];
          // Widened 8-bit samples are multiples of 257. A value such as 1000 leaves 229, which
          // shows real 16-bit data; a 16-bit file holding nothing but multiples is reported as
          // 8-bit.
          if (r % 257 != 0 || g % 257 != 0 || b % 257 != 0) moreThan8Bits = true;
          // Division by 257 returns to the 0 to 255 scale with fractions kept. The weights add up
          // to 1, so grey keeps its level, while full green alone gives 255 * 0.7152 = 182.376.
          dst[x] = static_cast<double>(static_cast<float>(r) / 257.0f) * 0.2126 +
                   static_cast<double>(static_cast<float>(g) / 257.0f) * 0.7152 +
                   static_cast<double>(static_cast<float>(b) / 257.0f) * 0.0722;
        }
      });
  image = std::move(result);
  infoText = moreThan8Bits ? Fmt("%s, %d x %d px, more than 8 bits per channel (16-bit precision kept)", ext,
                                 image.Width(), image.Height())
                           : Fmt("%s, %d x %d px, 8 bits per channel", ext, image.Width(), image.Height());
  return true;
}

// ---------------------------------------------------------------------------
// Medians

float QuickSelectSingle(float* values, int count, int k) {
  if (count < 1 || k < 0 || k >= count) return 0.0f;
  std::nth_element(values, values + k, values + count, NanLastLess);
  return values[k];
}

// The count is tested before the cast, because a negative one would turn into a huge size.
double MedianOfSingles(float* values, int count) {
  // 0 for no files: a master pixel is a level, never NaN.
  return count < 1 ? 0.0 : MedianInPlace(values, static_cast<std::size_t>(count));
}

// Both bounds are inclusive, so 0 and 4 sort five values. The comparator stands in for plain <,
// which gives std::sort no valid order once a NaN is present.
void QuickSortDoubles(double* values, int first, int last) {
  if (last <= first) return;
  std::sort(values + first, values + last + 1, NanLastLess);
}

double ImageMedian(const TDoubleImage& image) {
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return 0.0;
  const float ratio = static_cast<float>(static_cast<double>(w) * static_cast<double>(h)) / 1000000.0f;
  // Large images are sampled on a grid to limit the cost. 6000 x 4000 is 24 megapixels, the root
  // is cut to 4, and 1500 x 1000 pixels are used; below 4 megapixels every pixel counts.
  int step = static_cast<int>(std::sqrt(ratio));
  if (step < 1) step = 1;
  std::vector<double> samples;
  // Rounds up because row and column 0 are always included: 10 rows at step 4 visit 0, 4 and 8,
  // and (10 + 3) / 4 is 3.
  samples.reserve(static_cast<std::size_t>((h + step - 1) / step) * static_cast<std::size_t>((w + step - 1) / step));
  for (int y = 0; y < h; y += step) {
    const double* row = image[y];
    for (int x = 0; x < w; x += step)
      if (std::isfinite(row[x])) samples.push_back(row[x]);
  }
  // 0 for no finite pixel: the caller refuses a level that is not positive.
  return samples.empty() ? 0.0 : MedianInPlace(samples);
}

// ---------------------------------------------------------------------------
// Calibration arithmetic

void ApplyCalibration(TDoubleImage& image, const TDoubleImage& a, const TDoubleImage& b, double k,
                      const TDoubleImage& f) {
  const int w = image.Width(), h = image.Height();
  // All sizes are checked before the first pixel changes, so a mismatch leaves the image intact.
  // An empty frame means that its step is left out.
  for (const TDoubleImage* frame : {&a, &b, &f})
    if (!frame->Empty() && (frame->Width() != w || frame->Height() != h))
      throw EKelvoError(Fmt("The calibration frame (%d x %d px) and the image (%d x %d px) differ in size.",
                            frame->Width(), frame->Height(), w, h));
  const bool useA = !a.Empty(), useB = !b.Empty(), useF = !f.Empty();
  const std::size_t n = image.Size();
  double* v = image.Data();
  // Equal sizes and row-major storage let one index address the same pixel in every frame. With
  // image 1000, a 100, b 40, k 0.5 and f 0.8 the result is (1000 - 100 - 20) / 0.8 = 1100.
  for (std::size_t i = 0; i < n; ++i) {
    double x = v[i];
    if (useA) x = x - a.Data()[i];
    if (useB) x = x - k * b.Data()[i];
    if (useF) x = x / f.Data()[i];
    v[i] = x;
  }
}

double DarkScaleFactor(double tD, double tB, double tI) {
  // An exposure that is no finite number cannot scale anything.
  if (!std::isfinite(tD) || !std::isfinite(tB) || !std::isfinite(tI)) return 1.0;
  // These cases would give a zero or negative divisor or start from an impossible time, so the
  // factor stays neutral.
  if (tD <= 0 || tI <= 0 || tB < 0 || tD <= tB) return 1.0;
  // Times within 2 % of each other count as equal: 120 against 121 differs by 1, which is under
  // 2.42, and gives 1.
  if (std::fabs(tD - tI) <= 0.02 * tI) return 1.0;
  // Takes tB off both times before comparing them: 300, 0 and 120 give 0.4. If tI is shorter than
  // tB, the factor is held at 0 and does not turn negative.
  return std::max(tI - tB, 0.0) / (tD - tB);
}

void NormaliseFlat(TDoubleImage& normalised, const TDoubleImage& flat, double& level, int& lowPixels) {
  level = ImageMedian(flat);
  // Written as a negated test so that NaN is refused too. An empty flat arrives here with level 0.
  if (!(level > 0))
    throw EKelvoError(Fmt("The flat level (median %.4g) is not positive - flat dark brighter than the flat, or an "
                          "empty flat?",
                          level));
  lowPixels = 0;
  // Filled separately and moved at the end, so normalised may be the same object as flat, and it
  // is left alone if the level is refused.
  TDoubleImage result;
  AllocImage(result, flat.Width(), flat.Height(), 0.0);
  const std::size_t n = flat.Size();
  const double* src = flat.Data();
  double* dst = result.Data();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = src[i] / level;
    // A very small divisor would blow up noise, so such a pixel gets 1, which leaves the image
    // value as it is when dividing. At level 20000 a value of 900 gives 0.045 and is replaced and
    // counted, while 25000 gives 1.25 and is kept.
    if (!std::isfinite(v) || v < 0.05) {
      dst[i] = 1.0;
      ++lowPixels;
    } else {
      dst[i] = v;
    }
  }
  normalised = std::move(result);
}
