// The PDF writer byte for byte: file layout, cross-reference offsets, object
// bodies, number format and text escaping; and that a failed write never leaves
// a file or touches an older one.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "imaging/KelvoErrors.h"
#include "presentation/ReportPdfWriter.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/PdfTools.h"
#include "tests/support/TestHelpers.h"

namespace {

namespace fs = std::filesystem;

// Nine bytes for the version line and six for the comment line make 15, the offset of whatever
// follows. The four bytes above 127 tell programs that the file is binary.
const std::string kHeader = std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");

TEST(ReportPdfWriter, EmptyDocumentHasOnlyTheEntryOfObjectZero) {
  // Each entry is exactly 20 bytes long, including the two-byte line end, because readers find an
  // entry by multiplying its number by 20.
  const std::string expected = kHeader + "xref\n0 1\n0000000000 65535 f\r\n"
                                         "trailer\n<< /Size 1 /Root 1 0 R >>\nstartxref\n15\n%%EOF\n";
  EXPECT_EQ(PdfFileBytes({}, 1), expected);
  EXPECT_EQ(kHeader.size(), 15u);
}

TEST(ReportPdfWriter, TwoObjectsWithTheirOffsets) {
  // Offsets worked out by hand: 15 (header), 15 + 8 + 33 + 8 = 64, 64 + 8 + 36 + 8 = 116.
  const TStreamArray objects = {StreamFromText("<< /Type /Catalog /Pages 2 0 R >>"),
                                StreamFromText("<< /Type /Pages /Kids [] /Count 0 >>")};
  // Objects are numbered from 1 in array order. Size is 3 for two objects because it also counts
  // entry zero, and startxref gives the offset of the word xref.
  const std::string expected = kHeader + "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                                         "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                                         "xref\n0 3\n"
                                         "0000000000 65535 f\r\n"
                                         "0000000015 00000 n\r\n"
                                         "0000000064 00000 n\r\n"
                                         "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n116\n%%EOF\n";
  EXPECT_EQ(PdfFileBytes(objects, 1), expected);
}

TEST(ReportPdfWriter, OffsetsStayExactWithBinaryAndLargeObjects) {
  TStreamArray objects;
  std::string binary;
  // All 256 byte values, among them zero, carriage return and line feed. A writer that stopped at
  // a zero or translated line ends would shift every later offset.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  AppendPdfObject(objects, StreamFromText("<< /Type /Catalog /Pages 2 0 R >>"));
  // The append call returns the new object's number, counted from 1, which is what references to
  // the object must use.
  EXPECT_EQ(AppendPdfObject(objects, MakeStreamObject(std::string(1 << 20, 'x') + binary, "")), 2);
  EXPECT_EQ(AppendPdfObject(objects, MakeStreamObject(binary, " /Foo 1")), 3);
  const std::string bytes = PdfFileBytes(objects, 1);
  std::string reason;
  EXPECT_TRUE(PdfCrossReferenceIsExact(bytes, reason)) << reason;
  // The root is written as given, even when no such object exists.
  EXPECT_NE(PdfFileBytes(objects, 9).find("<< /Size 4 /Root 9 0 R >>"), std::string::npos);
}

TEST(ReportPdfWriter, StreamObjects) {
  // The length counts the data alone, without the line feeds around it, so empty data gives 0 and
  // "abc" gives 3. Extra entries are copied as given and must bring their own leading space.
  EXPECT_EQ(MakeStreamObject("", ""), "<< /Length 0 >>\nstream\n\nendstream");
  EXPECT_EQ(MakeStreamObject("abc", " /Foo 1"), "<< /Length 3 /Foo 1 >>\nstream\nabc\nendstream");
  EXPECT_EQ(StreamFromText(""), "");
  // Two pixels by one at three bytes each make the 6 bytes of data; the width and height are
  // written as the caller gives them.
  EXPECT_EQ(PdfRgbImageObject(std::string(6, '\x7f'), 2, 1),
            "<< /Length 6 /Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 >>\nstream\n" +
                std::string(6, '\x7f') + "\nendstream");
  EXPECT_EQ(PdfStandardFontObject("Helvetica-Bold"), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  EXPECT_EQ(PdfPagesObject({7, 9}), "<< /Type /Pages /Kids [7 0 R 9 0 R ] /Count 2 >>");
  EXPECT_EQ(PdfPageObject(2, "/Font << /F1 3 0 R >>", 8),
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.0000 842.0000] /Resources << /Font << /F1 3 0 R >> "
            ">> /Contents 8 0 R >>");
}

TEST(ReportPdfWriter, NumberFormat) {
  // Four decimals, rounded, and no exponent even for large values: 0.00004 becomes 0.0000 and
  // 0.00005 becomes 0.0001. NaN and infinity have no form in a PDF, so they are written as zero.
  struct TCase {
    double x;
    const char* text;
  } cases[] = {{42, "42.0000"},
               {0.7, "0.7000"},
               {-3, "-3.0000"},
               {0.00004, "0.0000"},
               {0.00005, "0.0001"},
               {595, "595.0000"},
               {1234567.5, "1234567.5000"},
               {-0.25, "-0.2500"},
               {2.645833333, "2.6458"},
               {1.0 / 3, "0.3333"},
               {std::nan(""), "0.0000"},
               {HUGE_VAL, "0.0000"}};
  for (const TCase& c : cases) EXPECT_EQ(PdfNumber(c.x), c.text) << c.x;
}

TEST(ReportPdfWriter, TextEscaping) {
  // Brackets and the backslash get a backslash because they have a meaning inside a PDF string.
  // Czech letters lose their accents, and any other character beyond ASCII becomes one '?' however
  // many bytes it takes. Broken sequences also give '?', and the readable text after them is kept.
  struct TCase {
    std::string in;
    std::string out;
  } cases[] = {
      {"(a)", "\\(a\\)"},
      {"back\\slash", "back\\\\slash"},
      {"\u010d", "c"},
      {"\u016e", "U"},
      {"\u00fc", "?"},        // not in the table
      {"\u20ac", "?"},        // three bytes, one '?'
      {"\u00b0C", "?C"},      // degree sign
      {"\U0001D11E!", "?!"},  // four bytes
      {"x\xC3", "x?"},        // a lead byte at the end
      {"\xE2\x82", "?"},      // a cut three-byte sequence
      {"\x80z", "?z"},        // a stray continuation byte
      {"\xFF", "?"},
      {"tab\tline\nend", "tab\tline\nend"},  // control characters pass
      {"\u00e1\u010d\u010f\u00e9\u011b\u00ed\u0148\u00f3\u0159\u0161\u0165\u00fa\u016f\u00fd\u017e", "acdeeinorstuuyz"},
      {"\u00c1\u010c\u010e\u00c9\u011a\u00cd\u0147\u00d3\u0158\u0160\u0164\u00da\u016e\u00dd\u017d", "ACDEEINORSTUUYZ"},
      {"P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 (test)", "Prilis zlutoucky kun \\(test\\)"},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(PdfEscapeText(c.in), c.out) << c.in;
}

TEST(ReportPdfWriter, ContentPrimitives) {
  std::string c;
  ResetGraphicsState(c);
  EXPECT_EQ(c, "0 0 0 rg 0 0 0 RG [] 0 d\n");
  // The drawing functions append to the string, so it is emptied before the next comparison.
  c.clear();
  // The last argument picks the font, F1 for false and F2 for true; the page's resources must
  // define both names if both are used. Empty text still gives a complete operator.
  AddPdfText(c, 42, 805, 20, "", false);
  AddPdfText(c, 36.5, 768, 7.5, "a(b)", true);
  AddContentLine(c, "S");
  EXPECT_EQ(c, "BT /F1 20.0000 Tf 42.0000 805.0000 Td () Tj ET\n"
               "BT /F2 7.5000 Tf 36.5000 768.0000 Td (a\\(b\\)) Tj ET\n"
               "S\n");
}

// The references are written by hand and rely on the order of the appends: 1 catalogue, 2 page
// list, 3 page, 4 content, 5 font. Moving or inserting an append means changing the numbers too.
TStreamArray SmallDocument(std::size_t payload) {
  TStreamArray objects;
  AppendPdfObject(objects, StreamFromText("<< /Type /Catalog /Pages 2 0 R >>"));
  AppendPdfObject(objects, PdfPagesObject({3}));
  AppendPdfObject(objects, PdfPageObject(2, "/Font << /F1 5 0 R >>", 4));
  std::string content;
  AddPdfText(content, 72, 720, 12, "Hello (PDF) \\ \u010cesk\u00fd", false);
  // A percent sign starts a comment in page content, so the payload makes the file larger without
  // changing what the page shows.
  AddContentLine(content, "% " + std::string(payload, 'p'));
  AppendPdfObject(objects, MakeStreamObject(content, ""));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica"));
  return objects;
}

TEST(ReportPdfWriter, WrittenFilePassesQpdfAndReadsBack) {
  TTempDir dir;
  const std::string file = dir.File("small.pdf");
  WritePdfFile(file, SmallDocument(10), 1);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  std::string log;
  EXPECT_EQ(QpdfCheck(file, log), 0) << log;
  // The text comes back with its brackets and backslash intact, which shows the escaping is undone
  // on reading, and without the Czech accents.
  EXPECT_NE(PdfText(file).find("Hello (PDF) \\ Cesky"), std::string::npos) << PdfText(file);
}

TEST(ReportPdfWriter, FolderThatCannotBeWrittenGivesASentenceAndNoFile) {
  TTempDir dir;
  // An ordinary file stands where the first target needs a folder, and the second target's folder
  // does not exist; the writer is expected to create neither.
  WriteWholeFile(dir.File("plain"), "x");
  for (const std::string& target : {dir.File("plain/report.pdf"), dir.File("missing/report.pdf")}) {
    try {
      WritePdfFile(target, SmallDocument(10), 1);
      ADD_FAILURE() << "no failure for " << target;
    } catch (const EKelvoError& e) {
      // Only the start of the sentence is fixed; what follows the colon may differ between the two
      // causes.
      EXPECT_EQ(std::string(e.what()).rfind("The PDF file could not be written: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
  }
}

// The file-size limit makes the write fail part of the way through.
TEST(ReportPdfWriter, WriteFailingMidwayLeavesTheOlderFileAsItWas) {
  TTempDir dir;
  const std::string file = dir.File("report.pdf");
  WriteWholeFile(file, "the older report");
  {
    // The limit of 64 KiB is far below the 512 KiB payload, so the write starts and then fails.
    // The inner block matters: it ends the limit before the files are checked and the second write
    // is made.
    TFileSizeLimit limit(64 * 1024);
    EXPECT_THROW(WritePdfFile(file, SmallDocument(512 * 1024), 1), EKelvoError);
  }
  EXPECT_EQ(ReadWholeFile(file), "the older report");
  // The unfinished temporary file has to be removed as well, not only kept apart from the older
  // report.
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  // Without the limit the same document replaces it.
  WritePdfFile(file, SmallDocument(512 * 1024), 1);
  EXPECT_EQ(ReadWholeFile(file).rfind("%PDF-1.4\n", 0), 0u);
}

}  // namespace
