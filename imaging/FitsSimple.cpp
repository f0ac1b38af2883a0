/*
 * Reads FITS images into planes of doubles, grey or RGB, and composes texts about their headers. A
 * load runs over one forward-moving stream: the header is parsed in 80-byte cards up to END, the
 * padding to the next 2880-byte block is skipped, and the samples are then converted row by row
 * from where the stream stands, so these steps must keep this order. Sizes are checked against
 * fixed limits and the bytes left before planes are allocated. Grey loading tolerates most
 * unreadable cards and keeps the previous value, while colour loading raises for bad numbers and
 * unterminated strings. Both flip bottom-up images last.
 */
#include "imaging/FitsSimple.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

// A header card is 80 bytes and a block 2880, so 36 cards fill a block exactly.
constexpr std::size_t kCardSize = 80;
constexpr std::int64_t kBlockSize = 2880;
// Counts samples over all planes that are read: the colour loader divides it by three for RGB,
// which leaves 166666666 pixels per plane.
constexpr std::int64_t kMaxPixels = 500000000;
constexpr std::int64_t kMaxRowBytes = 268435456;
// A target for one read, not a limit: a row longer than this is still read whole, one row at a
// time.
constexpr std::int64_t kReadBlockBytes = 1048576;

// Counts the space and all control characters, NUL included, as blank. The cast matters where char
// is signed: a byte above 127 would otherwise be negative and pass for a blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) < 33; }

std::string TrimBlanks(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string TrimRightBlanks(std::string_view s) {
  std::size_t b = s.size();
  while (b > 0 && IsBlank(s[b - 1])) --b;
  return std::string(s.substr(0, b));
}

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The text between the opening apostrophe of `text` and the first single
// apostrophe after it, with doubled apostrophes made single. False when no
// closing apostrophe is found (the value then runs to the end of the text).
bool ScanQuotedText(const std::string& text, std::string& value) {
  value.clear();
  // Starts behind the opening apostrophe without checking it, so the caller must have seen it at
  // index 0.
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '\'') {
      // The pair is tested before the single apostrophe is taken as the end: 'O''Neil' gives
      // O'Neil, where stopping at the first apostrophe would give O.
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        value += '\'';
        i += 2;
        continue;
      }
      return true;
    }
    value += text[i];
    ++i;
  }
  return false;
}

// Accepts the whole trimmed text or nothing, and leaves value untouched on failure. "12.0" fails
// because parsing stops at the point, and a number too large for Int fails through the error code.
template <class Int>
bool ParseFitsInteger(std::string_view text, Int& value) {
  std::string t = TrimBlanks(text);
  std::string_view v(t);
  // std::from_chars takes no leading plus, so one is removed here. The tests after it refuse "+-5"
  // and "++5", which would otherwise slip through or depend on what remains.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return false;
  }
  if (v.empty() || v.front() == '+') return false;
  Int parsed{};
  auto res = std::from_chars(v.data(), v.data() + v.size(), parsed, 10);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return false;
  value = parsed;
  return true;
}

// Positive codes are integers and negative ones IEEE floating point. The list must match the cases
// of ConvertFitsSamples, which raises for any other code.
bool IsSupportedBitpix(int bitpix) {
  return bitpix == 8 || bitpix == 16 || bitpix == 32 || bitpix == -32 || bitpix == -64;
}

// The sign marks the number type and not the size, hence the absolute value: -32 gives 4 bytes.
int BytesPerSample(int bitpix) { return std::abs(bitpix) / 8; }

// The value text of an exposure card (EXPTIME or EXPOSURE), taken only when it is
// a positive number; shared by both header readers.
void ApplyExposureCard(const std::string& keyword, const std::string& value, double& exposure) {
  // EXPTIME wins in whichever order the two cards come: EXPOSURE=30 then EXPTIME=10 ends at 10,
  // and EXPTIME=10 then EXPOSURE=30 stays at 10.
  if (keyword == "EXPOSURE" && exposure > 0) return;
  double v;
  if (ParseFitsFloat(value, v) && v > 0) exposure = v;
}

void ApplyBlankCard(const std::string& value, TFitsHeader& header) {
  std::int64_t blank;
  // The flag follows the last BLANK card, so an unreadable one switches off a blank value read
  // earlier. The local is copied only after a successful parse, since it holds nothing defined
  // otherwise.
  header.HasBlank = ParseFitsInteger(value, blank);
  if (header.HasBlank) header.Blank = blank;
}

// Goes through memcpy because p may have any alignment and because the bits of a float must be
// swapped as an integer. The swap is unconditional and so presumes a little-endian host; a
// one-byte type passes through unchanged.
template <class T>
inline T LoadBigEndian(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (sizeof(T) == 2) {
    std::uint16_t u;
    std::memcpy(&u, &v, 2);
    u = __builtin_bswap16(u);
    std::memcpy(&v, &u, 2);
  } else if constexpr (sizeof(T) == 4) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    u = __builtin_bswap32(u);
    std::memcpy(&v, &u, 4);
  } else if constexpr (sizeof(T) == 8) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    u = __builtin_bswap64(u);
    std::memcpy(&v, &u, 8);
  }
  return v;
}

// The conversion is the whole cost of a load from the page cache; let the
// compiler vectorise it.
#if defined(__GNUC__) && !defined(__clang__)
#define SK_VECTORISE __attribute__((optimize("O3")))
#else
#define SK_VECTORISE
#endif

// Computes stored * bscale + bzero, with a shorter loop when the scale changes nothing. Unsigned
// 16-bit data are usually stored as signed with bzero 32768: the bytes 80 00 read as -32768 and
// give 0, and 7F FF reads as 32767 and gives 65535.
template <class T>
SK_VECTORISE void ConvertTyped(const std::uint8_t* bytes, std::size_t count, double* out, double bscale, double bzero) {
  constexpr std::size_t n = sizeof(T);
  if (bscale == 1.0 && bzero == 0.0) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(LoadBigEndian<T>(bytes + i * n));
  } else {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<double>(LoadBigEndian<T>(bytes + i * n)) * bscale + bzero;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

TFitsFileStream::TFitsFileStream(const std::string& fileName) {
  f_ = std::fopen(fileName.c_str(), "rb");
  if (!f_) {
    // Saved at once, because building the message may call functions that change errno.
    int err = errno;
    throw EKelvoError(Fmt("Cannot open file \"%s\". %s.", fileName, std::string(std::strerror(err))));
  }
  struct stat st;
  // Opening can succeed on a directory or a pipe, which has no usable size or position. The file
  // is closed by hand here, since the destructor does not run for an object whose constructor
  // throws.
  if (fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f_);
    f_ = nullptr;
    throw EKelvoError(Fmt("Cannot open file \"%s\". It is not a regular file.", fileName));
  }
  // Taken once at opening; the loaders' checks for truncated data compare against this size.
  size_ = static_cast<std::int64_t>(st.st_size);
}

TFitsFileStream::~TFitsFileStream() {
  if (f_) std::fclose(f_);
}

std::size_t TFitsFileStream::Read(void* dest, std::size_t count) {
  // Skip only moves pos_, and the real seek happens here, when bytes are wanted. If the seek fails
  // the flag stays set, so that a later read tries again instead of reading from the wrong place.
  if (seekPending_) {
    if (fseeko(f_, static_cast<off_t>(pos_), SEEK_SET) != 0) return 0;
    seekPending_ = false;
  }
  std::size_t got = std::fread(dest, 1, count, f_);
  // Advances by what was really read, so pos_ still agrees with the file after a short read.
  pos_ += static_cast<std::int64_t>(got);
  return got;
}

// Makes no check against the size: the position may pass the end, and Read then yields 0 bytes.
// Size minus Position turns negative in that case, which the loaders' length checks count as too
// little data.
void TFitsFileStream::Skip(std::int64_t count) {
  if (count <= 0) return;
  pos_ += count;
  seekPending_ = true;
}

std::size_t TFitsMemoryStream::Read(void* dest, std::size_t count) {
  // Must come before the subtraction: Skip can leave pos_ beyond the end, and the unsigned
  // difference would wrap to a huge count.
  if (pos_ >= static_cast<std::int64_t>(size_)) return 0;
  std::size_t left = size_ - static_cast<std::size_t>(pos_);
  std::size_t n = std::min(count, left);
  std::memcpy(dest, data_ + pos_, n);
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

void TFitsMemoryStream::Skip(std::int64_t count) {
  if (count > 0) pos_ += count;
}

// A short read counts as failure, but the bytes it did deliver are consumed: the stream is not
// moved back.
bool ReadExactly(TFitsStream& stream, void* dest, std::size_t count) { return stream.Read(dest, count) == count; }

// ---------------------------------------------------------------------------
// Small entry points

std::string DialogFilter(const std::string& filter) { return PlatformDialogFilter(filter); }

// Judges by the extension alone, in any letter case; the content is not opened, so a true result
// does not promise a readable header.
bool IsFitsFile(const std::string& fileName) {
  std::string ext = LowerCase(ExtractFileExt(fileName));
  return ext == ".fit" || ext == ".fits" || ext == ".fts";
}

// ---------------------------------------------------------------------------
// Header cards

std::string FitsCardKeyword(std::string_view card) {
  // The keyword fills the first 8 columns. A blank one comes back empty, which ParseFitsHeaderCard
  // takes as a card to ignore.
  return TrimBlanks(card.substr(0, std::min<std::size_t>(8, card.size())));
}

std::string FitsCardValue(std::string_view card) {
  // A value needs '=' in the ninth column; without it, as on COMMENT cards, the result is empty.
  // The length test keeps both card[8] and substr(10) within the card.
  if (card.size() < 10 || card[8] != '=') return std::string();
  std::string text = TrimBlanks(card.substr(10));
  // Quoted text is handled before the search for a comment, since a slash inside the quotes
  // belongs to the value: 'N/A' / filter gives N/A. A missing closing apostrophe is tolerated
  // here, and trailing blanks are kept, unlike in FitsStrictCardValue.
  if (text.size() >= 2 && text[0] == '\'') {
    std::string value;
    ScanQuotedText(text, value);
    return value;
  }
  std::size_t slash = text.find('/');
  if (slash != std::string::npos) return TrimBlanks(std::string_view(text).substr(0, slash));
  return text;
}

bool ParseFitsFloat(std::string_view text, double& value) {
  std::string t = AsciiUpper(TrimBlanks(text));
  // FITS may write double-precision exponents with D, which std::from_chars does not know: "1.5d3"
  // becomes "1.5E3" and gives 1500. Upper case comes first so that one replacement covers both
  // letters.
  std::replace(t.begin(), t.end(), 'D', 'E');
  std::string_view v(t);
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return false;
  }
  if (v.empty() || v.front() == '+') return false;
  // Only plain decimal notation: no hexadecimal, no words such as INF or NAN.
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'E' || c == '+' || c == '-')) return false;
  double parsed = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), parsed, std::chars_format::general);
  // Text left over, a value out of range such as 1E400 and a non-finite result all fail, and value
  // then keeps what it held.
  if (res.ec != std::errc() || res.ptr != v.data() + v.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// The tolerant card reader of the grey path. Numeric fields change only when their text parses, so
// a damaged card leaves the earlier value, and a repeated readable card overrides the one before
// it.
void ParseFitsHeaderCard(std::string_view card, TFitsHeader& h) {
  const std::string key = FitsCardKeyword(card);
  if (key.empty()) return;
  auto integer = [&](std::int32_t& field) {
    std::int32_t v;
    if (ParseFitsInteger(FitsCardValue(card), v)) field = v;
  };
  auto real = [&](double& field) {
    double v;
    if (ParseFitsFloat(FitsCardValue(card), v)) field = v;
  };
  if (key == "BITPIX")
    integer(h.Bitpix);
  else if (key == "NAXIS")
    integer(h.Naxis);
  else if (key == "NAXIS1")
    integer(h.Naxis1);
  else if (key == "NAXIS2")
    integer(h.Naxis2);
  else if (key == "BSCALE" || key == "BZERO") {
    double& field = key == "BSCALE" ? h.BScale : h.BZero;
    const std::string text = FitsCardValue(card);
    // The parse stands first because it also stores the value. A failure is recorded, the first
    // one only, instead of being passed over: with the old scale still in place the pixels would
    // come out wrong unnoticed, so LoadMonoInto refuses the file.
    if (!ParseFitsFloat(text, field) && h.UnreadableScaleCard.empty())
      h.UnreadableScaleCard = key + " = " + TrimBlanks(text);
  } else if (key == "OBJECT")
    h.ObjectName = FitsCardValue(card);
  else if (key == "DATE-OBS")
    h.DateObs = FitsCardValue(card);
  else if (key == "FILTER")
    h.FilterName = FitsCardValue(card);
  else if (key == "NAXIS3")
    integer(h.Naxis3);
  else if (key == "BLANK")
    ApplyBlankCard(FitsCardValue(card), h);
  else if (key == "BAYERPAT")
    h.BayerPattern = AsciiUpper(TrimBlanks(FitsCardValue(card)));
  else if (key == "ROWORDER")
    h.RowOrder = AsciiUpper(TrimBlanks(FitsCardValue(card)));
  else if (key == "XBINNING")
    integer(h.XBinning);
  else if (key == "YBINNING")
    integer(h.YBinning);
  else if (key == "XPIXSZ")
    real(h.XPixelSizeUm);
  else if (key == "YPIXSZ")
    real(h.YPixelSizeUm);
  else if (key == "EXPTIME" || key == "EXPOSURE")
    ApplyExposureCard(key, FitsCardValue(card), h.Exposure);
}

// Returns false both when the cards end before END and when the size or BITPIX is unusable; header
// then holds what was read so far. NAXIS is not judged here but left to the caller.
bool ReadFitsHeader(TFitsStream& stream, TFitsHeader& header) {
  header = TFitsHeader();
  char card[kCardSize];
  std::int64_t n = 0;
  for (;;) {
    if (!ReadExactly(stream, card, kCardSize)) return false;
    n += static_cast<std::int64_t>(kCardSize);
    std::string_view text(card, kCardSize);
    if (FitsCardKeyword(text) == "END") break;
    ParseFitsHeaderCard(text, header);
  }
  // The outer modulo covers a header that fills its block exactly: 10 cards are 800 bytes and skip
  // 2080, while 36 cards are 2880 bytes and skip 0 rather than a whole block of pixels.
  stream.Skip((kBlockSize - n % kBlockSize) % kBlockSize);
  return header.Naxis1 > 0 && header.Naxis2 > 0 && IsSupportedBitpix(header.Bitpix);
}

// ---------------------------------------------------------------------------
// Data

void ConvertFitsSamples(const std::uint8_t* bytes, int bitpix, std::size_t count, double* values, double bscale,
                        double bzero) {
  // Eight-bit samples are unsigned, the wider integers signed. The caller must provide count
  // samples of the matching size in bytes and room for count doubles.
  switch (bitpix) {
    case 8: ConvertTyped<std::uint8_t>(bytes, count, values, bscale, bzero); break;
    case 16: ConvertTyped<std::int16_t>(bytes, count, values, bscale, bzero); break;
    case 32: ConvertTyped<std::int32_t>(bytes, count, values, bscale, bzero); break;
    case -32: ConvertTyped<float>(bytes, count, values, bscale, bzero); break;
    case -64: ConvertTyped<double>(bytes, count, values, bscale, bzero); break;
    default: throw EKelvoError("The file does not contain a supported FITS header or image data.");
  }
}

// Reads one plane from the current position and leaves the stream directly behind it, so repeated
// calls read consecutive planes. The image must already have the header's size. If the data end
// early it raises with the rows read so far already overwritten; the loaders deal with that.
void ReadFitsPlane(TFitsStream& stream, const TFitsHeader& header, TDoubleImage& image) {
  const std::int64_t width = header.Naxis1, height = header.Naxis2;
  if (!IsSupportedBitpix(header.Bitpix) || width <= 0 || height <= 0)
    throw EKelvoError("The file does not contain a supported FITS header or image data.");
  const std::int64_t rowBytes = BytesPerSample(header.Bitpix) * width;
  if (rowBytes > kMaxRowBytes) throw EKelvoError("The FITS image row is too long for this application.");
  if (image.Width() != width || image.Height() != height)
    throw EKelvoError(Fmt("The image (%d x %d px) does not have the size of the FITS plane (%d x %d px).",
                          image.Width(), image.Height(), header.Naxis1, header.Naxis2));
  // Whole rows per read, about 1 MiB together: 4000 samples of 16 bits make 8000 bytes a row and
  // 131 rows. A row above 1 MiB would give 0, which the lower bound lifts to 1 so that the loop
  // advances.
  const std::int64_t rowsPerRead = std::clamp<std::int64_t>(kReadBlockBytes / rowBytes, 1, height);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(rowsPerRead * rowBytes));
  for (std::int64_t y0 = 0; y0 < height; y0 += rowsPerRead) {
    // The last read takes only the rows that remain, so nothing behind the plane is consumed.
    const std::int64_t rows = std::min(rowsPerRead, height - y0);
    if (!ReadExactly(stream, buffer.data(), static_cast<std::size_t>(rows * rowBytes)))
      throw EKelvoError("Unexpected end of FITS data.");
    for (std::int64_t r = 0; r < rows; ++r)
      ConvertFitsSamples(buffer.data() + r * rowBytes, header.Bitpix, static_cast<std::size_t>(width),
                         image[static_cast<int>(y0 + r)], header.BScale, header.BZero);
  }
  ReplaceFitsBlank(header, image);
}

void ReplaceFitsBlank(const TFitsHeader& header, TDoubleImage& image) {
  // FITS defines BLANK for integer data only, so floating-point planes are left alone.
  if (!header.HasBlank || header.Bitpix < 0) return;
  // The samples are already scaled at this point, so the blank value must go through the same
  // scale: BLANK=-1 with BSCALE=2 and BZERO=100 gives 98, and samples equal to 98 become 0.
  const double blank = header.BScale * static_cast<double>(header.Blank) + header.BZero;
  for (double& v : image.Flat())
    if (v == blank) v = 0.0;
}

void ApplyFitsRowOrder(TDoubleImage& image, const std::string& rowOrder) {
  // Needs the exact upper-case text, as both header readers store it; anything else leaves the
  // rows as they are. A second call would undo the first.
  if (rowOrder != "BOTTOM-UP") return;
  const int h = image.Height(), w = image.Width();
  // Stops at half the height, since going further would swap the rows back. With 5 rows, 0 and 4
  // and then 1 and 3 change places, and row 2 stays.
  for (int i = 0; i < h / 2; ++i) std::swap_ranges(image[i], image[i] + w, image[h - 1 - i]);
}

// ---------------------------------------------------------------------------
// Grey reading

namespace {
// Does the work of both grey entry points. It may raise with the image half written and relies on
// them to empty it. Of a cube, only the first plane is read.
void LoadMonoInto(TFitsStream& stream, TDoubleImage& image, TFitsHeader& header) {
  header = TFitsHeader();
  if (!ReadFitsHeader(stream, header))
    throw EKelvoError("The file does not contain a supported FITS header or image data.");
  if (header.Naxis < 2) throw EKelvoError("The FITS file does not contain a 2D image (NAXIS < 2).");
  if (!header.UnreadableScaleCard.empty())
    throw EKelvoError("The FITS card " + header.UnreadableScaleCard +
                      " is no finite number: the pixel values it scales are unknown.");
  if (header.Naxis > 3)
    throw EKelvoError(
        Fmt("The FITS file has %d axes; only images of 2 axes or cubes of 3 axes can be read.", header.Naxis));
  // Widened before multiplying: 50000 x 50000 is 2500000000, more than 32 bits signed can hold.
  const std::int64_t pixels = static_cast<std::int64_t>(header.Naxis1) * header.Naxis2;
  if (pixels > kMaxPixels) throw EKelvoError("The FITS image is too large for this application.");
  // Checked before allocating, so a header that promises more than the file holds costs no memory.
  // Only the samples are counted, not the padding that may follow them.
  if (stream.Size() - stream.Position() < BytesPerSample(header.Bitpix) * pixels)
    throw EKelvoError("Unexpected end of FITS data.");
  // An image of the same size keeps its buffer (no new pages to touch); every
  // pixel is overwritten below, and a failure empties the image.
  if (image.Width() != header.Naxis1 || image.Height() != header.Naxis2) {
    image.Clear();
    AllocImage(image, header.Naxis1, header.Naxis2, 0.0);
  }
  ReadFitsPlane(stream, header, image);
  // Comes after the whole plane is read, because the flip exchanges the first rows with the last.
  ApplyFitsRowOrder(image, header.RowOrder);
}
}  // namespace

bool LoadFitsMonoFromStream(TFitsStream& stream, TDoubleImage& image, TFitsHeader& header) {
  try {
    LoadMonoInto(stream, image, header);
  } catch (...) {
    // Whatever goes wrong, the caller gets an empty image and not a mix of old and new rows.
    // Errors travel as exceptions, so the only value returned is true.
    image.Clear();
    throw;
  }
  return true;
}

bool LoadFitsMono(const std::string& fileName, TDoubleImage& image, TFitsHeader& header) {
  header = TFitsHeader();
  try {
    // Opened inside the try block so that a file that cannot be opened also empties the image. The
    // stream's destructor closes the file on both ways out.
    TFitsFileStream stream(fileName);
    LoadMonoInto(stream, image, header);
  } catch (...) {
    image.Clear();
    throw;
  }
  return true;
}

// Reads the header and no pixels. Any failure, from a foreign extension to an unreadable file,
// gives 0.0 instead of an exception, so callers must take 0 as "not known".
double ReadFitsExposure(const std::string& fileName) {
  if (!IsFitsFile(fileName)) return 0.0;
  try {
    TFitsFileStream stream(fileName);
    TFitsHeader header;
    if (ReadFitsHeader(stream, header)) return header.Exposure;
  } catch (...) {
  }
  return 0.0;
}

// ---------------------------------------------------------------------------
// Texts

std::string FitsInfoText(const TFitsHeader& h) {
  // Trailing blanks of a FITS string value carry no meaning (writers pad
  // 'Vega    ' to eight characters); they are not shown.
  const std::string object = TrimRightBlanks(h.ObjectName), filter = TrimRightBlanks(h.FilterName),
                    date = TrimRightBlanks(h.DateObs), rows = TrimRightBlanks(h.RowOrder);
  std::string s = Fmt("FITS: %d x %d px, BITPIX=%d", h.Naxis1, h.Naxis2, h.Bitpix);
  if (!object.empty()) s += ", OBJECT=" + object;
  if (!filter.empty()) s += ", FILTER=" + filter;
  if (!date.empty()) s += ", DATE-OBS=" + date;
  // Reports a flip for the one text on which ApplyFitsRowOrder acts; another order is shown as
  // written.
  if (rows == "BOTTOM-UP")
    s += ", ROWORDER=BOTTOM-UP (rows flipped)";
  else if (!rows.empty())
    s += ", ROWORDER=" + rows;
  return s;
}

namespace {
void AppendWarning(std::string& list, const std::string& warning) {
  if (!list.empty()) list += "; ";
  list += warning;
}

// The tolerance is relative to the larger magnitude, so the order of the arguments does not
// matter: 3.76 and 3.79 agree (0.03 against 0.0379), 3.76 and 3.80 do not (0.04 against 0.038).
// Two zeros agree because the comparison includes equality.
bool SameWithinOnePercent(double a, double b) {
  return std::fabs(a - b) <= 0.01 * std::max(std::fabs(a), std::fabs(b));
}
}  // namespace

// Returns the warnings joined by "; ", or an empty string when there are none. An entered pixel
// size or binning of 0 or less counts as not given and switches off the comparisons that need it.
std::string FitsHeaderWarnings(const TFitsHeader& h, double enteredPixelUm, double enteredBinning) {
  std::string w;
  if (h.Naxis3 >= 2)
    AppendWarning(w, Fmt("FITS has %d planes, only the first one is analysed (colour FITS: use the chromatic "
                         "analysis or a mono/luminance file)",
                         h.Naxis3));
  if (!h.BayerPattern.empty())
    AppendWarning(w, "raw Bayer mosaic (BAYERPAT=" + h.BayerPattern + ") analysed as mono: " +
                         "the colour-filter pattern adds pixel-scale structure to the curvature; " +
                         "debayer or bin 2x2 (and enter binning 2) before the analysis");
  if (enteredBinning > 0 && h.XBinning >= 1 && std::fabs(h.XBinning - enteredBinning) > 0.000001)
    AppendWarning(w, Fmt("header XBINNING=%d differs from the entered binning %.3g", h.XBinning, enteredBinning));
  if (h.XBinning >= 1 && h.YBinning >= 1 && h.XBinning != h.YBinning)
    AppendWarning(w, Fmt("non-square binning %dx%d is not supported", h.XBinning, h.YBinning));
  if (enteredPixelUm > 0 && enteredBinning > 0 && h.XPixelSizeUm > 0) {
    const double binned = enteredPixelUm * enteredBinning;
    // XPIXSZ may hold the size of a single or of a binned pixel, so either is accepted: with 3.76
    // um and binning 2, both 3.76 and 7.52 pass, while 5.0 brings the warning.
    if (!SameWithinOnePercent(h.XPixelSizeUm, binned) && !SameWithinOnePercent(h.XPixelSizeUm, enteredPixelUm))
      AppendWarning(w, Fmt("header XPIXSZ=%.3f um matches neither the entered pixel %.3f um nor pixel x binning "
                           "%.3f um",
                           h.XPixelSizeUm, enteredPixelUm, binned));
  }
  return w;
}

// ---------------------------------------------------------------------------
// Colour reading

namespace {

// The colour path raises where ParseFitsHeaderCard would keep the old value, and names the keyword
// in the message.
void StrictInteger(const std::string& keyword, const std::string& value, std::int32_t& field) {
  if (!ParseFitsInteger(value, field)) throw EKelvoError("Invalid FITS integer: " + keyword);
}

void StrictFloat(const std::string& keyword, const std::string& value, double& field) {
  if (!ParseFitsFloat(value, field)) throw EKelvoError("Invalid FITS number: " + keyword);
}

char BayerColorAt(const std::string& pattern, int xo, int yo, int x, int y) {
  // Picks from the 2x2 cell, stored row by row, by the parity of the position, with the offsets
  // swapping columns or rows. Offsets must be 0 or 1 and the pattern four letters long. For RGGB
  // without offsets, x=1, y=0 gives index 1 (G) and x=1, y=1 gives index 3 (B); with xo=1, x=0,
  // y=0 gives index 1.
  const int index = 2 * (yo ^ (y & 1)) + (xo ^ (x & 1));
  return pattern[static_cast<std::size_t>(index)];
}

bool IsAcceptedBayerPattern(const std::string& p) { return p == "RGGB" || p == "BGGR" || p == "GRBG" || p == "GBRG"; }

}  // namespace

void InitFitsColorOptions(TFitsColorOptions& options) { options = TFitsColorOptions(); }

std::string FitsStrictCardValue(std::string_view card) {
  if (card.size() < 10 || card[8] != '=') return std::string();
  std::string text = TrimBlanks(card.substr(10));
  // A lone apostrophe also enters this branch and raises as unterminated, whereas FitsCardValue
  // requires two characters and would return it as plain text.
  if (!text.empty() && text[0] == '\'') {
    std::string value;
    if (!ScanQuotedText(text, value)) throw EKelvoError("Unterminated FITS string.");
    return TrimRightBlanks(value);
  }
  std::size_t slash = text.find('/');
  if (slash != std::string::npos) return TrimBlanks(std::string_view(text).substr(0, slash));
  return text;
}

// Reads the cards up to END and leaves the stream at the first sample. The axis lengths go into
// info and not into header, because which axes mean width and height is settled only once the
// layout is known. Except for the exposure and BLANK cards, a recognised number that does not
// parse raises.
void ParseFitsColorHeader(TFitsStream& stream, TFitsHeader& header, TFitsColorInfo& info) {
  header = TFitsHeader();
  info = TFitsColorInfo();
  // Flags are needed because a missing card cannot be told from the field's initial value
  // afterwards.
  bool seenBitpix = false, seenNaxis = false, seenNaxis1 = false, seenNaxis2 = false, seenNaxis3 = false;
  char card[kCardSize];
  for (bool first = true;; first = false) {
    if (!ReadExactly(stream, card, kCardSize)) throw EKelvoError("Unexpected end of FITS header.");
    std::string_view text(card, kCardSize);
    const std::string key = FitsCardKeyword(text);
    // Evaluated for each card before its keyword is looked at, so an unterminated string raises
    // even on a card that is otherwise ignored.
    const std::string value = FitsStrictCardValue(text);
    // The first card must be SIMPLE = T, the mark of a primary FITS header, so other content is
    // refused before more cards are interpreted.
    if (first && (key != "SIMPLE" || value != "T"))
      throw EKelvoError("Only an uncompressed primary FITS image is supported.");
    if (key == "END") break;
    if (key == "BITPIX")
      StrictInteger(key, value, header.Bitpix), seenBitpix = true;
    else if (key == "NAXIS")
      StrictInteger(key, value, header.Naxis), seenNaxis = true;
    else if (key == "NAXIS1")
      StrictInteger(key, value, info.Naxis1), seenNaxis1 = true;
    else if (key == "NAXIS2")
      StrictInteger(key, value, info.Naxis2), seenNaxis2 = true;
    else if (key == "NAXIS3")
      StrictInteger(key, value, info.Naxis3), seenNaxis3 = true;
    else if (key == "BLANK")
      ApplyBlankCard(value, header);
    else if (key == "BSCALE")
      StrictFloat(key, value, header.BScale);
    else if (key == "BZERO")
      StrictFloat(key, value, header.BZero);
    else if (key == "OBJECT")
      header.ObjectName = value;
    else if (key == "DATE-OBS")
      header.DateObs = value;
    else if (key == "FILTER")
      header.FilterName = value;
    else if (key == "BAYERPAT")
      info.BayerPattern = AsciiUpper(TrimBlanks(value));
    else if (key == "XBAYROFF")
      StrictInteger(key, value, info.XBayerOffset);
    else if (key == "YBAYROFF")
      StrictInteger(key, value, info.YBayerOffset);
    else if (key == "CTYPE3")
      info.Ctype3 = AsciiUpper(TrimBlanks(value));
    else if (key == "ROWORDER")
      info.RowOrder = AsciiUpper(TrimBlanks(value));
    else if (key == "EXPTIME" || key == "EXPOSURE")
      ApplyExposureCard(key, value, header.Exposure);
  }
  // Copied so that texts built from the header, such as FitsInfoText, also know the row order.
  header.RowOrder = info.RowOrder;
  if (!seenBitpix || !seenNaxis || !seenNaxis1 || !seenNaxis2)
    throw EKelvoError("Missing mandatory FITS image keywords.");
  if (header.Naxis != 2 && header.Naxis != 3) throw EKelvoError("Color API supports only NAXIS=2 or NAXIS=3.");
  if (header.Naxis == 3 && (!seenNaxis3 || info.Naxis3 < 1)) throw EKelvoError("Invalid NAXIS3.");
  if (info.Naxis1 < 1 || info.Naxis2 < 1) throw EKelvoError("Invalid FITS dimensions.");
  if (!IsSupportedBitpix(header.Bitpix)) throw EKelvoError("Unsupported FITS BITPIX.");
  // Uses the position in the stream, so the header must begin on a block boundary. With END as the
  // 40th card the position is 3200, which is 320 into the second block, and 2560 bytes are
  // skipped.
  const std::int64_t pad = (kBlockSize - stream.Position() % kBlockSize) % kBlockSize;
  // Tested here because Skip would move past the end without complaint.
  if (stream.Size() - stream.Position() < pad) throw EKelvoError("Truncated FITS header padding.");
  stream.Skip(pad);
}

// Fills in the two missing colours of each pixel with the mean of the neighbours that carry them
// and keeps the measured one unchanged. The three outputs must be images other than m, since m's
// neighbours are still read while they are written.
void DebayerBilinear(const TDoubleImage& m, TDoubleImage& r, TDoubleImage& g, TDoubleImage& b,
                     const TFitsHeader& /*header*/, const TFitsColorInfo& info) {
  const int w = m.Width(), h = m.Height();
  const std::string& pat = info.BayerPattern;
  if (!IsAcceptedBayerPattern(pat)) throw EKelvoError("Missing or unsupported Bayer pattern.");
  if (w < 2 || h < 2) throw EKelvoError("Bayer image must be at least 2x2 pixels.");
  // Only the parity of an offset matters, and the mask also maps negative odd offsets to 1.
  const int xo = info.XBayerOffset & 1, yo = info.YBayerOffset & 1;
  AllocImage(r, w, h, 0.0);
  AllocImage(g, w, h, 0.0);
  AllocImage(b, w, h, 0.0);
  TDoubleImage* planes[3] = {&r, &g, &b};
  const char colours[3] = {'R', 'G', 'B'};
  // The general form for the outermost pixels: it averages over the 3x3 neighbourhood cut off at
  // the image edge. At the top left corner of an RGGB mosaic, green is the mean of two neighbours
  // and blue comes from one. With both sides at least 2 the window holds a full 2x2 cell, so each
  // colour occurs.
  auto border = [&](int x, int y) {
    const char own = BayerColorAt(pat, xo, yo, x, y);
    for (int c = 0; c < 3; ++c) {
      double v;
      if (own == colours[c]) {
        v = m[y][x];
      } else {
        double sum = 0;
        int count = 0;
        for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
          for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx)
            if (BayerColorAt(pat, xo, yo, xx, yy) == colours[c]) {
              sum += m[yy][xx];
              ++count;
            }
        if (count == 0) throw EKelvoError("Bayer image is too small.");
        v = sum / count;
      }
      (*planes[c])[y][x] = v;
    }
  };
  for (int y = 0; y < h; ++y) {
    // The first and last rows go wholly through border, so that the rows above and below exist for
    // the direct code that follows.
    if (y == 0 || y == h - 1) {
      for (int x = 0; x < w; ++x) border(x, y);
      continue;
    }
    border(0, y);
    const double* up = m[y - 1];
    const double* row = m[y];
    const double* down = m[y + 1];
    for (int x = 1; x <= w - 2; ++x) {
      const char own = BayerColorAt(pat, xo, yo, x, y);
      // These four means equal what border would average for an inner pixel. Which of them apply
      // depends on the pixel's own colour: on red or blue, green lies on the cross and the
      // opposite colour on the diagonals.
      const double cross = (up[x] + row[x - 1] + row[x + 1] + down[x]) * 0.25;
      const double diag = (up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1]) * 0.25;
      const double horiz = (row[x - 1] + row[x + 1]) * 0.5;
      const double vert = (up[x] + down[x]) * 0.5;
      if (own == 'G') {
        g[y][x] = row[x];
        // A green pixel has one colour to its left and right and the other above and below, so
        // looking at one horizontal neighbour settles both.
        if (BayerColorAt(pat, xo, yo, x + 1, y) == 'R') {
          r[y][x] = horiz;
          b[y][x] = vert;
        } else {
          b[y][x] = horiz;
          r[y][x] = vert;
        }
      } else if (own == 'R') {
        r[y][x] = row[x];
        g[y][x] = cross;
        b[y][x] = diag;
      } else {
        b[y][x] = row[x];
        g[y][x] = cross;
        r[y][x] = diag;
      }
    }
    if (w >= 2) border(w - 1, y);
  }
}

// Works in stages: parse, settle the layout and the size, check limits and remaining bytes, read
// into a local image, flip. The result is moved to out at the very end, so after a failure out
// holds only the cleared planes.
bool LoadFitsColorFromStream(TFitsStream& stream, TFitsRGBImage& out, TFitsHeader& header, TFitsColorInfo& info,
                             const TFitsColorOptions& options) {
  out.R.Clear();
  out.G.Clear();
  out.B.Clear();
  ParseFitsColorHeader(stream, header, info);

  info.Layout = options.Layout;
  // A pattern given by the caller replaces the file's.
  if (!options.BayerPattern.empty()) info.BayerPattern = AsciiUpper(TrimBlanks(options.BayerPattern));
  // The caller's offsets are relative to the file's, not a replacement: modulo 2, an offset of 1
  // in both cancels to 0.
  info.XBayerOffset = (info.XBayerOffset & 1) ^ (options.XBayerOffset & 1);
  info.YBayerOffset = (info.YBayerOffset & 1) ^ (options.YBayerOffset & 1);
  // Two axes mean Bayer if a pattern is known and mono otherwise. A cube counts as planar RGB from
  // three planes up; with one or two it is taken as mono, whatever its pattern.
  if (info.Layout == TFitsColorLayout::fclAuto) {
    if (header.Naxis == 2)
      info.Layout = info.BayerPattern.empty() ? TFitsColorLayout::fclMono : TFitsColorLayout::fclBayer;
    else
      info.Layout = info.Naxis3 < 3 ? TFitsColorLayout::fclMono : TFitsColorLayout::fclPlanarRgb;
  }

  // Set only now, since ReadFitsPlane takes width and height from these fields; the interleaved
  // case replaces them below.
  header.Naxis1 = info.Naxis1;
  header.Naxis2 = info.Naxis2;
  std::int64_t storedPlanes = 1;
  switch (info.Layout) {
    case TFitsColorLayout::fclMono: break;
    case TFitsColorLayout::fclBayer:
      if (!(header.Naxis == 2 || info.Naxis3 == 1)) throw EKelvoError("Bayer requires a single image plane.");
      break;
    // Further planes, as in a cube of four, are allowed and stay unread.
    case TFitsColorLayout::fclPlanarRgb:
      if (!(header.Naxis == 3 && info.Naxis3 >= 3)) throw EKelvoError("Planar RGB requires NAXIS3 >= 3.");
      storedPlanes = 3;
      break;
    case TFitsColorLayout::fclInterleavedRgb:
      if (!(header.Naxis == 3 && info.Naxis1 == 3)) throw EKelvoError("Interleaved RGB requires NAXIS1=3.");
      // The first axis runs over the colours, so the image size is in the other two: axes of 3,
      // 640 and 480 make an image 640 wide and 480 high.
      header.Naxis1 = info.Naxis2;
      header.Naxis2 = info.Naxis3;
      storedPlanes = 3;
      break;
    default: throw EKelvoError("Invalid FITS color layout.");
  }
  const int width = header.Naxis1, height = header.Naxis2;
  if (info.Layout == TFitsColorLayout::fclBayer) {
    if (!IsAcceptedBayerPattern(info.BayerPattern)) throw EKelvoError("Missing or unsupported Bayer pattern.");
    if (width < 2 || height < 2) throw EKelvoError("Bayer image must be at least 2x2 pixels.");
  }
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  // The limit is divided instead of the pixel count multiplied, so that all stored planes together
  // stay within it.
  if (pixels > kMaxPixels / storedPlanes) throw EKelvoError("The FITS color image is too large for this application.");
  if (stream.Size() - stream.Position() < BytesPerSample(header.Bitpix) * storedPlanes * pixels)
    throw EKelvoError("Unexpected end of FITS data.");

  TFitsRGBImage img;
  AllocImage(img.R, width, height, 0.0);
  AllocImage(img.G, width, height, 0.0);
  AllocImage(img.B, width, height, 0.0);
  switch (info.Layout) {
    case TFitsColorLayout::fclMono:
      ReadFitsPlane(stream, header, img.R);
      // Mono fills all three planes with the same values, so callers can treat the result as RGB
      // regardless of layout.
      img.G = img.R;
      img.B = img.R;
      break;
    case TFitsColorLayout::fclPlanarRgb:
      // The order of the calls assigns the colours, as each read continues where the last one
      // stopped. Planes follow each other without padding, so nothing is skipped between them.
      ReadFitsPlane(stream, header, img.R);
      ReadFitsPlane(stream, header, img.G);
      ReadFitsPlane(stream, header, img.B);
      break;
    case TFitsColorLayout::fclInterleavedRgb: {
      // A stored row holds three samples per pixel, so the row limit and the rows per read are
      // worked out again here instead of in ReadFitsPlane.
      const std::int64_t rowBytes = static_cast<std::int64_t>(width) * 3 * BytesPerSample(header.Bitpix);
      if (rowBytes > kMaxRowBytes) throw EKelvoError("The FITS image row is too long for this application.");
      const std::int64_t rowsPerRead = std::clamp<std::int64_t>(kReadBlockBytes / rowBytes, 1, height);
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(rowsPerRead * rowBytes));
      std::vector<double> values(static_cast<std::size_t>(width) * 3);
      for (std::int64_t y0 = 0; y0 < height; y0 += rowsPerRead) {
        const std::int64_t rows = std::min<std::int64_t>(rowsPerRead, height - y0);
        if (!ReadExactly(stream, buffer.data(), static_cast<std::size_t>(rows * rowBytes)))
          throw EKelvoError("Unexpected end of FITS data.");
        for (std::int64_t rr = 0; rr < rows; ++rr) {
          // One row is converted with its colours still interleaved, then dealt out: pixel x takes
          // the values 3x, 3x+1 and 3x+2 as red, green and blue.
          ConvertFitsSamples(buffer.data() + rr * rowBytes, header.Bitpix, values.size(), values.data(), header.BScale,
                             header.BZero);
          const int y = static_cast<int>(y0 + rr);
          double* pr = img.R[y];
          double* pg = img.G[y];
          double* pb = img.B[y];
          for (int x = 0; x < width; ++x) {
            pr[x] = values[3 * static_cast<std::size_t>(x)];
            pg[x] = values[3 * static_cast<std::size_t>(x) + 1];
            pb[x] = values[3 * static_cast<std::size_t>(x) + 2];
          }
        }
      }
      // The other layouts get this from ReadFitsPlane, which the interleaved path does not use.
      ReplaceFitsBlank(header, img.R);
      ReplaceFitsBlank(header, img.G);
      ReplaceFitsBlank(header, img.B);
      break;
    }
    case TFitsColorLayout::fclBayer: {
      TDoubleImage mosaic;
      AllocImage(mosaic, width, height, 0.0);
      ReadFitsPlane(stream, header, mosaic);
      // Must run before the row flip: the pattern is tied to the stored rows, and reversing an
      // even number of them would swap the parity of the rows and so the colours.
      DebayerBilinear(mosaic, img.R, img.G, img.B, header, info);
      break;
    }
    default: throw EKelvoError("Invalid FITS color layout.");
  }
  ApplyFitsRowOrder(img.R, info.RowOrder);
  ApplyFitsRowOrder(img.G, info.RowOrder);
  ApplyFitsRowOrder(img.B, info.RowOrder);
  out = std::move(img);
  return true;
}

// The results are reset before the file is opened, so a file that cannot be opened leaves them
// empty instead of showing an earlier image.
bool LoadFitsColor(const std::string& fileName, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                   const TFitsColorOptions& options) {
  image = TFitsRGBImage();
  header = TFitsHeader();
  info = TFitsColorInfo();
  TFitsFileStream stream(fileName);
  return LoadFitsColorFromStream(stream, image, header, info, options);
}
