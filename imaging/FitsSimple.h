// Reading the primary image of a FITS file.
//
// One primary header and data unit, no extensions, no compression, no world
// coordinates. The grey reader is tolerant (it reads whatever carries a usable
// BITPIX, NAXIS1 and NAXIS2); the colour reader demands a proper primary header
// and reports each fault in a sentence. Both refuse a header whose data the file
// does not hold before any pixel memory is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "imaging/ImageTypes.h"

// The few header values the rest of the program uses.
struct TFitsHeader {
  std::int32_t Bitpix = 0;
  std::int32_t Naxis = 0;
  std::int32_t Naxis1 = 0;  // width (columns)
  std::int32_t Naxis2 = 0;  // height (rows)
  double BScale = 1.0;
  double BZero = 0.0;
  std::string ObjectName;
  std::string DateObs;
  std::string FilterName;
  std::int32_t Naxis3 = 0;
  std::string BayerPattern;  // trimmed, upper case
  std::int32_t XBinning = 0;
  std::int32_t YBinning = 0;
  double XPixelSizeUm = 0.0;
  double YPixelSizeUm = 0.0;
  std::string RowOrder;   // trimmed, upper case
  double Exposure = 0.0;  // EXPTIME, else EXPOSURE; only positive values
  bool HasBlank = false;
  std::int64_t Blank = 0;
  // A BSCALE or BZERO card whose value is no finite number ("BSCALE = NAN"):
  // its keyword and text. The grey reader refuses such a file, as the values
  // the card would scale are unknown.
  std::string UnreadableScaleCard;
};

// A source of FITS bytes: a file, or a block of memory (tests, fuzzing).
class TFitsStream {
 public:
  virtual ~TFitsStream() = default;
  // Reads up to `count` bytes and returns how many were read.
  virtual std::size_t Read(void* dest, std::size_t count) = 0;
  // Moves forward by `count` bytes (past the end is allowed; reads then fail).
  virtual void Skip(std::int64_t count) = 0;
  virtual std::int64_t Position() const = 0;
  virtual std::int64_t Size() const = 0;
};

// A regular file opened for reading; raises EKelvoError with the reason when the
// file cannot be opened or is no regular file (a folder, a pipe, a device).
class TFitsFileStream : public TFitsStream {
 public:
  explicit TFitsFileStream(const std::string& fileName);
  ~TFitsFileStream() override;
  TFitsFileStream(const TFitsFileStream&) = delete;
  TFitsFileStream& operator=(const TFitsFileStream&) = delete;
  std::size_t Read(void* dest, std::size_t count) override;
  void Skip(std::int64_t count) override;
  std::int64_t Position() const override { return pos_; }
  std::int64_t Size() const override { return size_; }

 private:
  std::FILE* f_ = nullptr;
  std::int64_t pos_ = 0;
  std::int64_t size_ = 0;
  bool seekPending_ = false;
};

class TFitsMemoryStream : public TFitsStream {
 public:
  TFitsMemoryStream(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  std::size_t Read(void* dest, std::size_t count) override;
  void Skip(std::int64_t count) override;
  std::int64_t Position() const override { return pos_; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::int64_t pos_ = 0;
};

// The stream's read must deliver the full count.
bool ReadExactly(TFitsStream& stream, void* dest, std::size_t count);

// Every file dialog's filter passes through here; it is returned unchanged.
std::string DialogFilter(const std::string& filter);
// True for the extensions .fit, .fits and .fts (any letter case); the file is
// not opened.
bool IsFitsFile(const std::string& fileName);

// Header cards (80 characters each).
std::string FitsCardKeyword(std::string_view card);
std::string FitsCardValue(std::string_view card);  // the tolerant form
// Fortran exponents (D) allowed, '.' as decimal separator; false for text that is
// no finite number.
bool ParseFitsFloat(std::string_view text, double& value);
// Applies one card to the header (the tolerant reader's rules).
void ParseFitsHeaderCard(std::string_view card, TFitsHeader& header);

// The tolerant header reader: reads cards up to END, skips the padding and
// leaves the stream at the first data byte. True when BITPIX is one of the five
// sample types and both NAXIS1 and NAXIS2 are positive.
bool ReadFitsHeader(TFitsStream& stream, TFitsHeader& header);

// Turns `count` big-endian stored samples into doubles (stored x BScale + BZero).
void ConvertFitsSamples(const std::uint8_t* bytes, int bitpix, std::size_t count, double* values, double bscale,
                        double bzero);
// Reads Naxis2 rows of Naxis1 samples into an image of that size, then replaces
// BLANK pixels.
void ReadFitsPlane(TFitsStream& stream, const TFitsHeader& header, TDoubleImage& image);
void ReplaceFitsBlank(const TFitsHeader& header, TDoubleImage& image);
// "BOTTOM-UP" reverses the rows; any other text leaves the image as read.
void ApplyFitsRowOrder(TDoubleImage& image, const std::string& rowOrder);

// The first image plane as a grey image. Every failure raises EKelvoError with
// its sentence; the result is True otherwise.
bool LoadFitsMono(const std::string& fileName, TDoubleImage& image, TFitsHeader& header);
bool LoadFitsMonoFromStream(TFitsStream& stream, TDoubleImage& image, TFitsHeader& header);
// The header's exposure; 0 for anything that is no readable FITS file.
double ReadFitsExposure(const std::string& fileName);
// The one-line description shown beside a loaded FITS image.
std::string FitsInfoText(const TFitsHeader& header);
// Header warnings for an image analysed as grey, joined by "; ".
std::string FitsHeaderWarnings(const TFitsHeader& header, double enteredPixelUm, double enteredBinning);

// ---------------------------------------------------------------------------
// Colour images

enum class TFitsColorLayout : std::int32_t {
  fclAuto = 0,
  fclMono = 1,
  fclPlanarRgb = 2,
  fclInterleavedRgb = 3,
  fclBayer = 4,
};

struct TFitsColorOptions {
  TFitsColorLayout Layout = TFitsColorLayout::fclAuto;
  std::string BayerPattern;       // replaces the header's BAYERPAT when not empty
  std::int32_t XBayerOffset = 0;  // only the parity counts
  std::int32_t YBayerOffset = 0;
};

struct TFitsColorInfo {
  TFitsColorLayout Layout = TFitsColorLayout::fclAuto;
  std::int32_t Naxis1 = 0;
  std::int32_t Naxis2 = 0;
  std::int32_t Naxis3 = 0;
  std::string BayerPattern;
  std::string Ctype3;
  std::string RowOrder;
  std::int32_t XBayerOffset = 0;
  std::int32_t YBayerOffset = 0;
};

struct TFitsRGBImage {
  TDoubleImage R;
  TDoubleImage G;
  TDoubleImage B;
};

void InitFitsColorOptions(TFitsColorOptions& options);
// The strict card value; raises "Unterminated FITS string." for an open quote.
std::string FitsStrictCardValue(std::string_view card);
// The strict header reader; leaves the stream at the first data byte.
void ParseFitsColorHeader(TFitsStream& stream, TFitsHeader& header, TFitsColorInfo& info);
// Three colour planes from a grey, planar, interleaved or Bayer file.
bool LoadFitsColor(const std::string& fileName, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                   const TFitsColorOptions& options);
bool LoadFitsColorFromStream(TFitsStream& stream, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                             const TFitsColorOptions& options);
// Bilinear demosaic of a mosaic with the pattern and offsets of `info`.
void DebayerBilinear(const TDoubleImage& mosaic, TDoubleImage& r, TDoubleImage& g, TDoubleImage& b,
                     const TFitsHeader& header, const TFitsColorInfo& info);
