// The program's own PDF 1.4 writer. Every PDF the program makes (the
// measurement report, the protocols) is assembled from these parts: each
// object's body is built in memory, and the whole document is written in one
// pass at the end, through a temporary file and one atomic replace, so that a
// document that fails while it is built or written never leaves a file (and an
// older file of the same name stays as it was).
//
// Object bodies are byte strings: exactly the bytes between an object's header
// line ("n 0 obj" LF) and the line feed before "endobj". Content strings are
// lines of operators, each ended by one line feed, with every number written by
// PdfNumber and every text by PdfEscapeText, so they stay plain ASCII.
//
// Coordinates are PDF points (1/72 inch) from the lower-left page corner, y up.
// Main thread or any thread: nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The body of one PDF object, held in memory until the document is written.
using TPdfObjectBody = std::string;
// Element i is the body of object i + 1.
using TStreamArray = std::vector<TPdfObjectBody>;
// One content string per page (index 0 = page 1).
using TStringArray = std::vector<std::string>;

// A4 portrait in points.
constexpr double kPdfA4Width = 595;
constexpr double kPdfA4Height = 842;

// The complete file: header, the objects in array order, the cross-reference
// table and the trailer naming rootObject as /Root (and infoObject as /Info
// when it is above 0).
std::string PdfFileBytes(const TStreamArray& objects, int rootObject, int infoObject = 0);
// Writes PdfFileBytes to fileName through fileName + ".tmp" and one replace;
// raises "The PDF file could not be written: ..." when that fails, with no
// temporary file left and an existing file unchanged.
void WritePdfFile(const std::string& fileName, const TStreamArray& objects, int rootObject, int infoObject = 0);

// A plain dictionary body: the text's bytes.
inline TPdfObjectBody StreamFromText(std::string_view text) { return TPdfObjectBody(text); }
// "<< /Length n" + extra + " >>" LF "stream" LF data LF "endstream"; extra is
// empty or begins with a space.
TPdfObjectBody MakeStreamObject(std::string_view data, std::string_view extra);
// The same with the data Flate-compressed (zlib) and " /Filter /FlateDecode"
// before extra; raises "The PDF stream could not be compressed." when zlib fails.
TPdfObjectBody MakeFlateStreamObject(std::string_view data, std::string_view extra);
// Appends the body as the next object; returns its object number.
int AppendPdfObject(TStreamArray& objects, TPdfObjectBody body);

// Fixed notation, four decimals, '.' ("42.0000", "-3.0000"); a value that is
// not finite is written as 0.0000 so that no operator can break the file.
std::string PdfNumber(double x);
// Text for a PDF literal string: the Czech letters of the table become their
// base letters, '(' ')' '\' get a backslash, every other non-ASCII character
// becomes one '?', control characters pass unchanged.
std::string PdfEscapeText(std::string_view text);

void AddContentLine(std::string& content, std::string_view line);
// Black fill, black stroke, solid lines.
void ResetGraphicsState(std::string& content);
// One line "BT /F1 size Tf x y Td (text) Tj ET" (F2 when bold), painted in the
// current fill colour.
void AddPdfText(std::string& content, double x, double y, double size, std::string_view text, bool bold);
// The same with any font resource name ("F3").
void AddPdfTextInFont(std::string& content, std::string_view font, double x, double y, double size,
                      std::string_view text);

// The width in points of a text in Helvetica (bold: Helvetica-Bold) at size,
// as the text will be printed (after PdfEscapeText), from the fonts' standard
// metrics; for fitting texts into their room.
double PdfTextWidth(std::string_view text, double size, bool bold);

// Bodies of the common objects.
// A standard Type1 font by name (Helvetica, Helvetica-Bold, Courier, ...), not embedded.
TPdfObjectBody PdfStandardFontObject(std::string_view baseFont);
// An 8-bit RGB image XObject of width x height pixels (rgb: 3 bytes a pixel, top
// row first), uncompressed or Flate-compressed; extra is added to its dictionary.
TPdfObjectBody PdfRgbImageObject(std::string_view rgb, int width, int height, std::string_view extra = {});
TPdfObjectBody PdfFlateRgbImageObject(std::string_view rgb, int width, int height);
// The page tree: "<< /Type /Pages /Kids [a 0 R b 0 R ] /Count n >>".
TPdfObjectBody PdfPagesObject(const std::vector<int>& pageObjects);
// A page (A4 unless another size in points is given): parent, resources
// dictionary text (without the outer << >>) and its content object.
TPdfObjectBody PdfPageObject(int parentObject, std::string_view resources, int contentObject,
                             double width = kPdfA4Width, double height = kPdfA4Height);
