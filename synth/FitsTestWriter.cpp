/*
 * Builds FITS files in memory from a plain description and writes them out, and can patch one
 * header card of a file on disk. The typed card functions format a value and pass it to FitsCard,
 * which fixes the 80-character length. BuildFitsBytes strings such cards together, appends the
 * samples in big-endian order and applies padding and truncation last. SetFitsHeaderCard works on
 * the finished bytes instead, stepping through them card by card.
 */
#include "synth/FitsTestWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "synth/WholeFile.h"

namespace {

// Cuts as well as pads, so the result has exactly n characters; the card layout depends on that.
std::string PadRight(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  s.append(n - s.size(), ' ');
  return s;
}

// Never cuts: a number longer than n keeps all its digits and runs past the field.
std::string PadLeft(const std::string& s, std::size_t n) {
  if (s.size() >= n) return s;
  return std::string(n - s.size(), ' ') + s;
}

// Reverses the bytes in memory, which yields big-endian output on a little-endian host: the 16-bit
// value 258 is written as 01 02.
template <class T>
void AppendBigEndian(std::string& out, T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(b[sizeof(T) - 1 - i]));
}

// The limits are compared before the cast because converting an out-of-range double to an integer
// is undefined. For an 8-bit target 300 becomes 255 and -4 becomes 0; NaN becomes 0.
template <class Int>
Int ClampRound(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(v);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

}  // namespace

// Eight keyword characters and "= " put the value at column 11. Text beyond column 80 is dropped,
// comment first.
std::string FitsCard(const std::string& keyword, const std::string& valueText, const std::string& comment) {
  std::string card = PadRight(keyword, 8) + "= " + valueText;
  if (!comment.empty()) card += " / " + comment;
  return PadRight(card, 80);
}

std::string FitsIntCard(const std::string& keyword, long long value) {
  return FitsCard(keyword, PadLeft(std::to_string(value), 20));
}

std::string FitsFloatCard(const std::string& keyword, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17G", value);
  std::string t = buf;
  // A whole number prints without point or exponent, so 32768 becomes 32768.0 and still reads as a
  // floating-point value.
  if (t.find_first_of(".E") == std::string::npos) t += ".0";
  return FitsCard(keyword, PadLeft(t, 20));
}

std::string FitsStringCard(const std::string& keyword, const std::string& text) {
  std::string quoted;
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // The closing quote follows at least 8 characters: it's is doubled to it''s, 5 characters, and
  // gets 3 blanks.
  return FitsCard(keyword, "'" + PadRight(quoted, std::max<std::size_t>(8, quoted.size())) + "'");
}

std::string FitsLogicalCard(const std::string& keyword, bool value) {
  return FitsCard(keyword, PadLeft(value ? "T" : "F", 20));
}

std::string FitsRawCard(const std::string& text) { return PadRight(text, 80); }

// The number of samples written comes from Stored alone and is not compared with Axes, so a header
// can disagree with its data. BScale and BZero only go into cards; the samples are not scaled
// here. An unknown Bitpix raises at the first sample, so an empty Stored passes.
std::string BuildFitsBytes(const TFitsTestImage& im) {
  std::string h;
  if (im.WriteSimple) h += FitsLogicalCard("SIMPLE", true);
  h += FitsIntCard("BITPIX", im.Bitpix);
  h += FitsIntCard("NAXIS", static_cast<long long>(im.Axes.size()));
  for (std::size_t i = 0; i < im.Axes.size(); ++i) h += FitsIntCard("NAXIS" + std::to_string(i + 1), im.Axes[i]);
  if (im.WriteScale) {
    h += FitsFloatCard("BSCALE", im.BScale);
    h += FitsFloatCard("BZERO", im.BZero);
  }
  for (const std::string& c : im.ExtraCards) h += FitsRawCard(c);
  if (im.WriteEnd) h += FitsRawCard("END");
  // Six cards take 480 bytes and get 2400 blanks to fill the 2880-byte block; a full block gets
  // none.
  if (im.PadHeader && h.size() % 2880 != 0) h.append(2880 - h.size() % 2880, ' ');

  std::string d;
  d.reserve(im.Stored.size() * 8);
  for (double v : im.Stored) {
    switch (im.Bitpix) {
      case 8: d.push_back(static_cast<char>(ClampRound<std::uint8_t>(v))); break;
      case 16: AppendBigEndian(d, ClampRound<std::int16_t>(v)); break;
      case 32: AppendBigEndian(d, ClampRound<std::int32_t>(v)); break;
      case -32: AppendBigEndian(d, static_cast<float>(v)); break;
      case -64: AppendBigEndian(d, v); break;
      default: throw std::invalid_argument("FitsTestWriter: BITPIX " + std::to_string(im.Bitpix));
    }
  }
  if (im.PadData && d.size() % 2880 != 0) d.append(2880 - d.size() % 2880, '\0');
  std::string all = h + d;
  // The cut comes after padding, so it eats the padding first. With 200 data bytes and 2680 of
  // padding, TruncateBy must exceed 2680 to reach a sample.
  if (im.TruncateBy > 0)
    all.resize(all.size() - std::min<std::size_t>(all.size(), static_cast<std::size_t>(im.TruncateBy)));
  return all;
}

void WriteFitsTestFile(const std::string& path, const TFitsTestImage& image) {
  WriteWholeFile(path, BuildFitsBytes(image));
}

TFitsTestImage FitsTestImage(int bitpix, int width, int height, const std::vector<double>& stored, int planes) {
  TFitsTestImage im;
  im.Bitpix = bitpix;
  im.Axes = {width, height};
  if (planes > 1) im.Axes.push_back(planes);
  im.Stored = stored;
  return im;
}

// With bzero 32768 and bscale 1, a physical 40000 is stored as 7232. bscale must not be 0.
std::vector<double> FitsStoredFromPhysical(const std::vector<double>& physical, double bscale, double bzero) {
  std::vector<double> s(physical.size());
  for (std::size_t i = 0; i < physical.size(); ++i) s[i] = (physical[i] - bzero) / bscale;
  return s;
}

// The first card with the same 8-character keyword is overwritten in place, so the file length
// stays the same whether the card is replaced or inserted.
void SetFitsHeaderCard(const std::string& path, const std::string& card) {
  std::string bytes = ReadWholeFile(path);
  const std::string keyword = PadRight(card.substr(0, std::min<std::size_t>(8, card.size())), 8);
  const std::string line = PadRight(card, 80);
  for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    const std::string word = bytes.substr(at, 8);
    if (word == keyword) {
      bytes.replace(at, 80, line);
      WriteWholeFile(path, bytes);
      return;
    }
    if (word == PadRight("END", 8)) {
      // The END card moves one card on, into the blank rest of the block.
      if (at + 160 > bytes.size() || bytes.substr(at + 80, 80) != std::string(80, ' '))
        throw std::runtime_error("SetFitsHeaderCard: no room in the header block of " + path);
      // END has to be copied onward before its old place is overwritten, or it would be lost.
      bytes.replace(at + 80, 80, bytes.substr(at, 80));
      bytes.replace(at, 80, line);
      WriteWholeFile(path, bytes);
      return;
    }
  }
  throw std::runtime_error("SetFitsHeaderCard: no END card in " + path);
}
