/*
 * Turns object bodies held as byte strings into a complete PDF file. A body's place in the array
 * is the number by which other bodies refer to it, so callers must append in the order their
 * references expect. PdfFileBytes joins the bodies and notes where each one starts, which the
 * cross-reference table behind them needs. Text passes through the same escaping whether it is
 * drawn or measured, so widths match what is printed.
 */
#include "presentation/ReportPdfWriter.h"

#include <cmath>
#include <cstdio>

#include <zlib.h>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

void AppendDecimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  const int n = std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

// A cross-reference offset: exactly ten digits with leading zeros.
void AppendOffset(std::string& out, std::uint64_t offset) {
  // An offset of 1234 becomes 0000001234; up to 9999999999 the padding keeps the width at ten
  // digits.
  char buffer[24];
  const int n = std::snprintf(buffer, sizeof buffer, "%010llu", static_cast<unsigned long long>(offset));
  out.append(buffer, static_cast<std::size_t>(n));
}

std::string Decimal(std::uint64_t value) {
  std::string s;
  AppendDecimal(s, value);
  return s;
}

// The letters with diacritics that become their base letters, small letters
// first, then the capitals, in this order.
struct TBaseLetter {
  const char* Utf8;
  char Base;
};
constexpr TBaseLetter kBaseLetters[] = {
    {"\u00e1", 'a'}, {"\u010d", 'c'}, {"\u010f", 'd'}, {"\u00e9", 'e'}, {"\u011b", 'e'}, {"\u00ed", 'i'},
    {"\u0148", 'n'}, {"\u00f3", 'o'}, {"\u0159", 'r'}, {"\u0161", 's'}, {"\u0165", 't'}, {"\u00fa", 'u'},
    {"\u016f", 'u'}, {"\u00fd", 'y'}, {"\u017e", 'z'}, {"\u00c1", 'A'}, {"\u010c", 'C'}, {"\u010e", 'D'},
    {"\u00c9", 'E'}, {"\u011a", 'E'}, {"\u00cd", 'I'}, {"\u0147", 'N'}, {"\u00d3", 'O'}, {"\u0158", 'R'},
    {"\u0160", 'S'}, {"\u0164", 'T'}, {"\u00da", 'U'}, {"\u016e", 'U'}, {"\u00dd", 'Y'}, {"\u017d", 'Z'},
};

// The search goes on behind the replacement, so a replaced character is not looked at again. what
// must not be empty, because an empty string is found at every position.
void ReplaceAll(std::string& text, std::string_view what, char with) {
  std::string::size_type p = 0;
  while ((p = text.find(what, p)) != std::string::npos) {
    text.replace(p, what.size(), 1, with);
    ++p;
  }
}

// Advance widths (1/1000 em) of the characters 32..126 of the standard fonts.
constexpr short kHelveticaWidths[95] = {278,  278, 355, 556, 556, 889, 667, 222, 333, 333, 389, 584, 278, 333, 278, 278,
                                        556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,
                                        1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,
                                        667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,
                                        222,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
                                        556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
// Looked up by character code minus 32: 'A' (65) is entry 33, which is 722 here and 667 in the
// regular table.
constexpr short kHelveticaBoldWidths[95] = {
    278, 333, 474, 556, 556, 889, 722, 278, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975, 722, 722, 722, 722, 667,
    611, 778, 722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667,
    667, 611, 333, 278, 333, 584, 556, 278, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556,
    278, 889, 611, 611, 611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584};

}  // namespace

// Sums the advance widths and scales them by size. "(A)" in the regular font at 10 points gives
// 333 + 667 + 333 = 1333 units, which is 13.33 points.
double PdfTextWidth(std::string_view text, double size, bool bold) {
  const std::string printed = PdfEscapeText(text);
  const short* widths = bold ? kHelveticaBoldWidths : kHelveticaWidths;
  double units = 0;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(printed[i]);
    // The backslash is only syntax and is not printed, so it adds no width; the character behind
    // it is the one counted.
    if (c == '\\' && i + 1 < printed.size()) c = static_cast<unsigned char>(printed[++i]);  // escaped character
    if (c >= 32 && c <= 126) units += widths[c - 32];
  }
  return units * size / 1000;
}

std::string PdfFileBytes(const TStreamArray& objects, int rootObject, int infoObject) {
  std::size_t total = 256 + 40 * objects.size();
  for (const TPdfObjectBody& body : objects) total += body.size();
  std::string out;
  out.reserve(total);
  // The comment of four bytes above 127 marks the file as binary for programs that transfer it.
  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::uint64_t> offsets;
  offsets.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the header line is added, since a cross-reference entry must point at the first
    // digit of "n 0 obj".
    offsets.push_back(out.size());
    AppendDecimal(out, i + 1);
    out += " 0 obj\n";
    out += objects[i];
    out += "\nendobj\n";
  }
  const std::uint64_t xref = out.size();
  out += "xref\n0 ";
  AppendDecimal(out, objects.size() + 1);
  // Object 0 heads the list of free objects, hence the count of one more than the array holds. An
  // entry must be exactly 20 bytes, and CR LF fills the last two.
  out += "\n0000000000 65535 f\r\n";
  for (std::uint64_t offset : offsets) {
    AppendOffset(out, offset);
    out += " 00000 n\r\n";
  }
  out += "trailer\n<< /Size ";
  AppendDecimal(out, objects.size() + 1);
  out += " /Root ";
  out += std::to_string(rootObject);  // written as given, not checked against the objects
  // The closing " 0 R" of the last reference comes from the next line in both cases: root 1 and
  // info 9 give "/Root 1 0 R /Info 9 0 R".
  if (infoObject > 0) out += " 0 R /Info " + std::to_string(infoObject);
  out += " 0 R >>\nstartxref\n";
  AppendDecimal(out, xref);
  out += "\n%%EOF\n";
  return out;
}

void WritePdfFile(const std::string& fileName, const TStreamArray& objects, int rootObject, int infoObject) {
  const std::string bytes = PdfFileBytes(objects, rootObject, infoObject);
  std::string errorText;
  if (!WriteFileSafely(fileName, bytes, errorText)) RaiseError("The PDF file could not be written: " + errorText);
}

TPdfObjectBody MakeStreamObject(std::string_view data, std::string_view extra) {
  TPdfObjectBody body;
  body.reserve(data.size() + extra.size() + 48);
  body += "<< /Length ";
  // Counts the data alone; the line feed before endstream does not belong to the stream.
  AppendDecimal(body, data.size());
  body += extra;
  body += " >>\nstream\n";
  body += data;
  body += "\nendstream";
  return body;
}

TPdfObjectBody MakeFlateStreamObject(std::string_view data, std::string_view extra) {
  // compressBound gives the worst-case size for the buffer; compress2 then overwrites size with
  // the bytes really used.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    RaiseError("The PDF stream could not be compressed.");
  // Without this cut the unused zeros at the end would be counted in /Length.
  packed.resize(size);
  return MakeStreamObject(packed, " /Filter /FlateDecode" + std::string(extra));
}

int AppendPdfObject(TStreamArray& objects, TPdfObjectBody body) {
  objects.push_back(std::move(body));
  // The size after the append is the new object's number, as numbering begins at 1.
  return static_cast<int>(objects.size());
}

std::string PdfNumber(double x) {
  if (!std::isfinite(x)) return "0.0000";
  return FmtC("%.4f", x);
}

std::string PdfEscapeText(std::string_view text) {
  std::string t(text);
  // Must come before the loop below, which would turn these letters into '?' like other non-ASCII
  // characters.
  for (const TBaseLetter& letter : kBaseLetters) ReplaceAll(t, letter.Utf8, letter.Base);
  std::string out;
  out.reserve(t.size() + 8);
  std::size_t i = 0;
  while (i < t.size()) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    if (b < 128) {
      if (b == '(' || b == ')' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    out += '?';
    // The lead byte tells the length of the UTF-8 sequence, so a three-byte character such as the
    // euro sign gives one '?' and not three.
    if ((b & 0xE0) == 0xC0)
      i += 2;
    else if ((b & 0xF0) == 0xE0)
      i += 3;
    else if ((b & 0xF8) == 0xF0)
      i += 4;
    else
      i += 1;
  }
  return out;
}

void AddContentLine(std::string& content, std::string_view line) {
  content += line;
  content += '\n';
}

void ResetGraphicsState(std::string& content) { AddContentLine(content, "0 0 0 rg 0 0 0 RG [] 0 d"); }

void AddPdfText(std::string& content, double x, double y, double size, std::string_view text, bool bold) {
  AddPdfTextInFont(content, bold ? "F2" : "F1", x, y, size, text);
}

// BT starts from a fresh text matrix, so Td places the text from the origin and not from the
// previous text. font goes in unescaped and must be a valid PDF name.
void AddPdfTextInFont(std::string& content, std::string_view font, double x, double y, double size,
                      std::string_view text) {
  std::string line = "BT /";
  line += font;
  line += ' ';
  line += PdfNumber(size);
  line += " Tf ";
  line += PdfNumber(x);
  line += ' ';
  line += PdfNumber(y);
  line += " Td (";
  line += PdfEscapeText(text);
  line += ") Tj ET";
  AddContentLine(content, line);
}

TPdfObjectBody PdfStandardFontObject(std::string_view baseFont) {
  return StreamFromText("<< /Type /Font /Subtype /Type1 /BaseFont /" + std::string(baseFont) + " >>");
}

namespace {
// Begins with a space because it is added straight after the /Length number or the /FlateDecode
// name.
std::string RgbImageDictionary(int width, int height) {
  return " /Type /XObject /Subtype /Image /Width " + Decimal(static_cast<std::uint64_t>(width)) + " /Height " +
         Decimal(static_cast<std::uint64_t>(height)) + " /ColorSpace /DeviceRGB /BitsPerComponent 8";
}
}  // namespace

// The data must hold 3 * width * height bytes, so a 2 x 2 picture needs 12; the sizes are not
// compared here.
TPdfObjectBody PdfRgbImageObject(std::string_view rgb, int width, int height, std::string_view extra) {
  return MakeStreamObject(rgb, RgbImageDictionary(width, height) + std::string(extra));
}

TPdfObjectBody PdfFlateRgbImageObject(std::string_view rgb, int width, int height) {
  return MakeFlateStreamObject(rgb, RgbImageDictionary(width, height));
}

TPdfObjectBody PdfPagesObject(const std::vector<int>& pageObjects) {
  std::string body = "<< /Type /Pages /Kids [";
  for (int page : pageObjects) body += Decimal(static_cast<std::uint64_t>(page)) + " 0 R ";
  body += "] /Count " + Decimal(pageObjects.size()) + " >>";
  return StreamFromText(body);
}

TPdfObjectBody PdfPageObject(int parentObject, std::string_view resources, int contentObject, double width,
                             double height) {
  std::string body = "<< /Type /Page /Parent " + Decimal(static_cast<std::uint64_t>(parentObject)) +
                     " 0 R /MediaBox [0 0 " + PdfNumber(width) + " " + PdfNumber(height) + "] /Resources << ";
  body += resources;
  body += " >> /Contents " + Decimal(static_cast<std::uint64_t>(contentObject)) + " 0 R >>";
  return StreamFromText(body);
}
