// The PDF protocol: text lines and their wrapping over pages, pictures two to
// a page with their sizes and captions, footers, the ASCII spelling of texts,
// the search for a protocol's pictures, failures, and the written document as
// the PDF tools see it.
#include <gtest/gtest.h>

#include <QImage>

#include <sys/time.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "presentation/ProtocolPdf.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/PdfTools.h"
#include "tests/support/TestHelpers.h"

namespace {

namespace fs = std::filesystem;

// Passed to each BuildProtocolPdf call so that the footer text is fixed and can be compared word
// for word.
const std::string kNow = "2026-12-20 14:05";

// mm from the top-left corner to PDF points from the lower-left corner.
std::string X(double mm) { return PdfNumber(mm * 72 / 25.4); }
// Page heights are measured downwards here but upwards in PDF, so the value is subtracted from the
// 297 mm page height: the footer at 289 mm lies 8 mm, or about 22.68 points, above the lower edge.
std::string Y(double mm) { return PdfNumber((297 - mm) * 72 / 25.4); }

// Expected operator line for one row of body text. The text goes through PdfEscapeText because
// brackets and backslashes have a meaning inside a PDF string.
std::string Courier(double xMm, double yMm, const std::string& text) {
  return "BT /F1 8.0000 Tf " + X(xMm) + " " + Y(yMm) + " Td (" + PdfEscapeText(text) + ") Tj ET";
}

// The uncompressed content of every page, in page order.
std::vector<std::string> PageContents(const TStreamArray& objects) {
  std::vector<std::string> pages;
  // The bound leaves out the last object because the body reads objects[i + 1]; written as i + 1 <
  // size it also holds for an empty array, where size - 1 would wrap round.
  for (std::size_t i = 0; i + 1 < objects.size(); ++i)
    if (objects[i].rfind("<< /Type /Page /Parent", 0) == 0) {
      // Relies on the builder putting a page's content stream directly after its page object.
      const std::string& body = objects[i + 1];
      // The marker is 10 characters long, so start is the first content byte. The 10 characters
      // cut from the end on the next line match a newline plus "endstream".
      const std::size_t start = body.find(">>\nstream\n") + 10;
      pages.push_back(body.substr(start, body.size() - start - 10));
    }
  return pages;
}

int CountPrefix(const std::string& content, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : Lines(content)) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Compares whole lines, so one check covers font, size, position and text together; a slip in the
// fourth decimal of a coordinate fails it.
bool HasLine(const std::string& content, const std::string& line) {
  for (const std::string& l : Lines(content))
    if (l == line) return true;
  return false;
}

// Writes a colour gradient as a PNG into dir and returns its full path. The std::max(1, ...)
// divisors keep a picture one pixel wide or high from dividing by zero, which the 1 x 5 case
// needs.
std::string Png(const TTempDir& dir, const std::string& name, int w, int h) {
  QImage image(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.setPixelColor(x, y, QColor((x * 255) / std::max(1, w - 1), 80, (y * 255) / std::max(1, h - 1)));
  const std::string file = dir.File(name);
  EXPECT_TRUE(image.save(QString::fromStdString(file), "PNG"));
  return file;
}

class ProtocolPdf : public TGuiTest {};

// With neither lines nor pictures there is still one page, carrying the title and the footer.
TEST_F(ProtocolPdf, TitleAndFooterOnly) {
  const std::vector<std::string> pages = PageContents(BuildProtocolPdf("T", nullptr, {}, kNow, false));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(
      HasLine(pages[0], "BT /F3 7.0000 Tf " + X(15) + " " + Y(289) + " Td (T  -  page 1  -  " + kNow + ") Tj ET"));
  EXPECT_TRUE(HasLine(pages[0], "BT /F2 14.0000 Tf " + X(15) + " " + Y(21) + " Td (T) Tj ET"));
  EXPECT_TRUE(HasLine(pages[0], "0.3765 0.3765 0.3765 rg"));
}

TEST_F(ProtocolPdf, LinesRunOverPages) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 145; ++i) lines.push_back("line " + std::to_string(i));
  const std::vector<std::string> pages = PageContents(BuildProtocolPdf("T", &lines, {}, kNow, false));
  // Row k sits at 27 + 3.55 k mm on the first page, below the title, and at 15 + 3.55 k mm on
  // later ones. Page one stops at 275.5 mm although the next row would be at 279.05, while page
  // two still accepts 277.7, so the lower limit lies between those two.
  ASSERT_EQ(pages.size(), 3u);  // 70 + 74 + 1
  EXPECT_EQ(CountPrefix(pages[0], "BT /F1 "), 70);
  EXPECT_EQ(CountPrefix(pages[1], "BT /F1 "), 74);
  EXPECT_EQ(CountPrefix(pages[2], "BT /F1 "), 1);
  EXPECT_TRUE(HasLine(pages[0], Courier(15, 30.55, "line 1")));
  EXPECT_TRUE(HasLine(pages[0], Courier(15, 27 + 70 * 3.55, "line 70")));  // 275.5 mm
  EXPECT_TRUE(HasLine(pages[1], Courier(15, 18.55, "line 71")));
  EXPECT_TRUE(HasLine(pages[1], Courier(15, 15 + 74 * 3.55, "line 144")));  // 277.7 mm
  EXPECT_TRUE(
      HasLine(pages[2], "BT /F3 7.0000 Tf " + X(15) + " " + Y(289) + " Td (T  -  page 3  -  2026-12-20 14:05) Tj ET"));
}

TEST_F(ProtocolPdf, LongLinesWrapAndTrailingBlanksGo) {
  // A row holds 106 characters. Continuation rows start with two blanks, which leaves 104 for
  // text, so the 250 characters split into 106 + 104 + 40.
  const std::string s = std::string(106, 'a') + std::string(104, 'b') + std::string(40, 'c');
  // Blanks, tabs and the carriage return go at the end of a line only; the three leading blanks
  // must survive, since they carry the indentation.
  const std::vector<std::string> lines = {s, "   indented   \t \r", "", "x"};
  const std::string page = PageContents(BuildProtocolPdf("T", &lines, {}, kNow, false))[0];
  EXPECT_TRUE(HasLine(page, Courier(15, 30.55, std::string(106, 'a'))));
  EXPECT_TRUE(HasLine(page, Courier(15, 34.10, "  " + std::string(104, 'b'))));
  EXPECT_TRUE(HasLine(page, Courier(15, 37.65, "  " + std::string(40, 'c'))));
  EXPECT_TRUE(HasLine(page, Courier(15, 41.20, "   indented")));
  EXPECT_TRUE(HasLine(page, Courier(15, 48.30, "x")));  // the empty line took its place
}

TEST_F(ProtocolPdf, PicturesTwoToAPage) {
  TTempDir dir;
  // Only three of the five get drawn: the missing file and the 1 x 5 picture are passed over
  // without taking a slot, otherwise MTF would not head the third page.
  const std::vector<std::string> pictures = {Png(dir, "protocol_WAVEFRONT.png", 1000, 500),
                                             dir.File("protocol_MISSING.png"), Png(dir, "tall.png", 500, 1000),
                                             Png(dir, "protocol_tiny.png", 1, 5), Png(dir, "protocol_MTF.png", 40, 40)};
  const TStreamArray objects = BuildProtocolPdf("T", nullptr, pictures, kNow, false);
  const std::vector<std::string> pages = PageContents(objects);
  ASSERT_EQ(pages.size(), 3u);  // the title page, then two picture pages
  EXPECT_EQ(CountPrefix(pages[0], "q "), 0);
  // The caption is the part of the file name after the underscore; a name without one, such as
  // tall.png, is used whole.
  EXPECT_TRUE(HasLine(pages[1], "BT /F2 9.0000 Tf " + X(15) + " " + Y(19) + " Td (WAVEFRONT) Tj ET"));
  // The cm operator gives width, height and lower-left corner. At the full 180 mm width a 1000 x
  // 500 picture is 90 mm high, and its lower edge is the caption's 19 mm plus a 3 mm gap plus that
  // height.
  EXPECT_TRUE(
      HasLine(pages[1], "q " + X(180) + " 0 0 " + X(90) + " " + X(15) + " " + Y(19 + 3 + 90) + " cm /Im1 Do Q"));
  EXPECT_TRUE(HasLine(pages[1], "BT /F2 9.0000 Tf " + X(15) + " " + Y(148.5) + " Td (tall) Tj ET"));
  // Here the height is the limit: 119.5 mm gives a width of 59.75, centred in the 180 mm column at
  // 15 + (180 - 59.75) / 2 = 75.125. The second slot begins at half the page height, 148.5 mm.
  EXPECT_TRUE(HasLine(
      pages[1], "q " + X(59.75) + " 0 0 " + X(119.5) + " " + X(75.125) + " " + Y(148.5 + 3 + 119.5) + " cm /Im2 Do Q"));
  EXPECT_TRUE(HasLine(pages[2], "BT /F2 9.0000 Tf " + X(15) + " " + Y(19) + " Td (MTF) Tj ET"));
  // Each picture page names the pictures it draws.
  int withPictures = 0;
  for (const std::string& o : objects)
    if (o.rfind("<< /Type /Page /Parent", 0) == 0 &&
        o.find("/XObject << /Im1 7 0 R /Im2 8 0 R >>") != std::string::npos)
      ++withPictures;
  EXPECT_EQ(withPictures, 1);
  // PDF numbers objects from 1, so index 6 is object 7, the /Im1 above. Its length is 1000 x 500
  // pixels at 3 bytes each.
  EXPECT_EQ(objects[6].rfind("<< /Length 1500000 /Type /XObject /Subtype /Image /Width 1000 /Height 500 ", 0), 0u);
}

// One character may become several: the degree sign turns into " deg" with its own blank, hence
// two blanks after 20. Characters without a spelling become "?", twice for one beyond U+FFFF, and
// a UTF-8 sequence cut short also gives "?".
TEST_F(ProtocolPdf, AsciiSpelling) {
  struct TCase {
    std::string in, out;
  } cases[] = {
      {"\u03bb = 550 nm \u00b1 2", "lambda = 550 nm +/- 2"},
      {"20 \u00b0C", "20  degC"},
      {"a\tb", "a    b"},
      {"\u20ac", "?"},
      {"\U0001D11E", "??"},
      {"\x01", "?"},
      {"\u00fc\u00df\u00e4\u00d6", "ussaO"},
      {"\u010d\u0159\u017e\u016f \u010c\u0158\u017d\u016e", "crzu CRZU"},
      {"\u0394\u03b4\u03c0\u03c3\u03c6", "Deltadeltapisigmaphi"},
      {"\u2013\u2014\u2212\u2018\u2019\u201c\u201d\u2026\u2248\u2264\u2265", "---''\"\"...~<=>="},
      {"\u00b2\u00b3\u00b5\u03bc\u00d7", "^2^3uux"},
      {"x\xC3", "x?"},
      {"plain (text)", "plain (text)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(PdfAsciiText(c.in), c.out) << c.in;
}

void SetWriteTime(const std::string& file, std::time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(utime(file.c_str(), &times), 0);
}

// A picture counts if it is a regular file named after the protocol's stem plus an underscore, and
// not older than the given time. The list comes back sorted by name.
TEST_F(ProtocolPdf, FindsTheProtocolsPicturesWrittenSinceTheStart) {
  TTempDir dir;
  const std::string protocol = dir.File("result.txt");
  WriteWholeFile(protocol, "x");
  for (const char* name : {"result_PSF.png", "result_MTF.png", "result_OLD.png", "other_MTF.png", "result.png"})
    WriteWholeFile(dir.File(name), "png");
  fs::create_directory(dir.File("result_DIR.png"));
  const std::time_t now = std::time(nullptr);
  SetWriteTime(dir.File("result_OLD.png"), now - 3600);
  std::vector<std::string> list;
  FindProtocolImages(protocol, static_cast<double>(now), list);
  EXPECT_EQ(list, (std::vector<std::string>{dir.File("result_MTF.png"), dir.File("result_PSF.png")}));
  FindProtocolImages(protocol, 0, list);
  EXPECT_EQ(list, (std::vector<std::string>{dir.File("result_MTF.png"), dir.File("result_OLD.png"),
                                            dir.File("result_PSF.png")}));
  // The list still holds three names from the call before, so this also shows that a missing
  // folder empties it.
  FindProtocolImages(dir.File("missing/result.txt"), 0, list);
  EXPECT_TRUE(list.empty());
}

TEST_F(ProtocolPdf, WrittenProtocolAsThePdfToolsSeeIt) {
  TTempDir dir;
  const std::vector<std::string> lines = {"Skelvane result", "RMS 28.088 nm, \u03bb = 550 nm", "(brackets) and \\"};
  const std::vector<std::string> pictures = {Png(dir, "protocol_WAVEFRONT.png", 300, 200),
                                             Png(dir, "protocol_MTF.png", 200, 300)};
  const std::string file = dir.File("sub/folder/protocol.pdf");  // the folder is made
  std::string err;
  ASSERT_TRUE(WriteProtocolPdf(file, "Skelvane protocol", &lines, pictures, err)) << err;
  EXPECT_TRUE(err.empty());
  std::string log;
  EXPECT_EQ(QpdfCheck(file, log), 0) << log;
  const std::string bytes = ReadWholeFile(file);
  EXPECT_NE(bytes.find("/Filter /FlateDecode"), std::string::npos);
  EXPECT_NE(bytes.find("/Producer (Tarkwell)"), std::string::npos);
  std::string reason;
  EXPECT_TRUE(PdfCrossReferenceIsExact(bytes, reason)) << reason;
  const std::string text = PdfText(file);
  // The backslash and brackets must come back unescaped, and lambda in its ASCII spelling.
  for (const char* s :
       {"Skelvane protocol", "RMS 28.088 nm, lambda = 550 nm", "(brackets) and \\", "WAVEFRONT", "MTF", "page 2"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  const std::vector<std::string> rendered = RenderPdfPages(file, BinaryDir() + "/protocol-pdf/page", 50);
  // One page for the title and text, one shared by both pictures.
  EXPECT_EQ(rendered.size(), 2u);
}

// A picture that exists but cannot be read fails the whole protocol, unlike a missing one, which
// is skipped. In the second case a plain file stands where the folder should be, so the folder
// cannot be made.
TEST_F(ProtocolPdf, FailuresGiveASentenceAndNoFile) {
  TTempDir dir;
  WriteWholeFile(dir.File("broken_MAP.png"), "this is no PNG");
  std::string err;
  const std::string file = dir.File("p.pdf");
  EXPECT_FALSE(WriteProtocolPdf(file, "T", nullptr, {dir.File("broken_MAP.png")}, err));
  EXPECT_NE(err.find("broken_MAP.png"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(file));
  WriteWholeFile(dir.File("plain"), "x");
  EXPECT_FALSE(WriteProtocolPdf(dir.File("plain/p.pdf"), "T", nullptr, {}, err));
  EXPECT_EQ(err.rfind("The PDF file could not be written: ", 0), 0u) << err;
}

}  // namespace
