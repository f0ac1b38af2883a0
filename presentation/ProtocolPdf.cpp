/*
 * Lays out a title, text lines and PNG pictures as page content, then numbers and emits the PDF
 * objects that hold them. TProtocolLayout gathers one content string per page and the indexes of
 * the images drawn on it. BuildProtocolPdf feeds it the text first and the pictures second, and
 * only then appends the objects, because the page numbers depend on how many pictures were
 * accepted. References are written as plain numbers, so the order of appending must agree with the
 * constants below. WriteProtocolPdf turns failures into a message, and FindProtocolImages collects
 * picture names for a caller to pass in.
 */
#include "presentation/ProtocolPdf.h"

#include <QImage>
#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace fs = std::filesystem;

namespace {

// PDF user space has 72 points to the inch and an inch is 25.4 mm, so the 210 mm page width
// becomes 595.28 points.
constexpr double kPointsPerMm = 72 / 25.4;
constexpr double kPageWidthMm = 210;
constexpr double kPageHeightMm = 297;
constexpr double kLineStepMm = 3.55;
// The last baseline allowed for text; the footer's baseline is at 289 mm, so the two cannot meet.
// From y = 15 a page takes 74 lines of 3.55 mm, since 15 + 74 * 3.55 = 277.7.
constexpr double kTextBottomMm = 278;
// Courier advances 0.6 of its size per character, so at 8 points 106 characters take 508.8 points
// or 179.5 mm, just within the 180 mm beside the left margin. A larger font or margin needs a
// smaller count.
constexpr std::size_t kLineChars = 106;
constexpr double kPictureWidthMm = 180;
// Two pictures of this height fit above the footer: the second caption is at 19 + 119.5 + 10 =
// 148.5 mm and its picture ends no lower than 148.5 + 3 + 119.5 = 271 mm.
constexpr double kPictureMaxHeightMm = 119.5;
constexpr double kPictureGapMm = 10;
constexpr double kPictureTopMm = 19;
constexpr double kLeftMm = 15;

// Object numbers before the pictures; pictures follow, then page and content pairs.
constexpr int kInfoObject = 3;
// Objects 1 to 6 are the catalog, the page tree, the information and three fonts; another fixed
// object moves this number.
constexpr int kFirstPictureObject = 7;

double XPoints(double mm) { return mm * kPointsPerMm; }
// PDF measures y upwards from the bottom edge, so positions are flipped here: the footer at 289 mm
// lands 8 mm or 22.7 points above the bottom. Lengths must go through XPoints instead, which does
// not flip.
double YPoints(double mmFromTop) { return (kPageHeightMm - mmFromTop) * kPointsPerMm; }

// Rgb holds Width * Height * 3 bytes, rows from the top without padding between them.
struct TPicture {
  std::string Rgb;
  int Width = 0, Height = 0;
};

// The protocol's pages as they are laid out.
class TProtocolLayout {
 public:
  TProtocolLayout(std::string title, std::string now) : title_(std::move(title)), now_(std::move(now)) {}

  // Must run before anything is drawn, as Content() is the last page's string. The picture count
  // is not reset here; Picture does that itself when it starts a page.
  void StartPage() {
    pages_.emplace_back();
    pageImages_.emplace_back();
    ++pageNumber_;
    Fill(0x60 / 255.0);
    Text("F3", 7, kLeftMm, 289, title_ + "  -  page " + std::to_string(pageNumber_) + "  -  " + now_);
    Fill(0);
    y_ = 15;
  }
  // Moves the baseline from 15 to 21 mm for the title and leaves y_ at 27, so the first text line
  // below it sits at 30.55.
  void Title() {
    y_ += 6;
    Text("F2", 14, kLeftMm, y_, title_);
    y_ += 4;
    y_ += 2;
  }
  void Line(const std::string& s) {
    // Tested before the step, so a line that would pass the limit goes to the new page as a whole.
    if (y_ + kLineStepMm > kTextBottomMm) StartPage();
    y_ += kLineStepMm;
    Fill(0);
    // An empty line still advances y_, which keeps the blank lines of the protocol.
    if (!s.empty()) Text("F1", 8, kLeftMm, y_, s);
  }
  // A picture already added to the document as image number `index` (0-based).
  void Picture(int index, const TPicture& picture, const std::string& caption) {
    if (picturesOnPage_ == 2) {
      StartPage();
      picturesOnPage_ = 0;
    }
    // Fits the width first and falls back to the height, keeping the proportions. A 1000 x 500
    // picture becomes 180 x 90 mm; a square one would be 180 mm high, so it shrinks to 119.5 x
    // 119.5 and is centred at x = 45.25.
    double w = kPictureWidthMm, h = kPictureWidthMm * picture.Height / picture.Width;
    if (h > kPictureMaxHeightMm) {
      h = kPictureMaxHeightMm;
      w = kPictureMaxHeightMm * picture.Width / picture.Height;
    }
    const double y = picturesOnPage_ * (kPictureMaxHeightMm + kPictureGapMm) + kPictureTopMm;
    Fill(0);
    Text("F2", 9, kLeftMm, y, caption);
    const double x = kLeftMm + (kPictureWidthMm - w) / 2;
    // An image fills the unit square, so cm scales it to w x h and moves its lower left corner to
    // y + 3 + h from the top. The q and Q pair keeps that matrix from affecting later drawing, and
    // the name after /Im must match the one in the page's resources.
    AddContentLine(Content(), "q " + PdfNumber(XPoints(w)) + " 0 0 " + PdfNumber(XPoints(h)) + " " +
                                  PdfNumber(XPoints(x)) + " " + PdfNumber(YPoints(y + 3 + h)) + " cm /Im" +
                                  std::to_string(index + 1) + " Do Q");
    pageImages_.back().push_back(index);
    ++picturesOnPage_;
  }
  // Marks the page as full, so the first picture opens a new one, while a protocol without
  // pictures gets no empty page.
  void FirstPictureBeginsAPage() { picturesOnPage_ = 2; }

  const TStringArray& Pages() const { return pages_; }
  const std::vector<std::vector<int>>& PageImages() const { return pageImages_; }

 private:
  std::string& Content() { return pages_.back(); }
  void Fill(double grey) {
    AddContentLine(Content(), PdfNumber(grey) + " " + PdfNumber(grey) + " " + PdfNumber(grey) + " rg");
  }
  void Text(const char* font, double size, double xMm, double yMm, const std::string& text) {
    AddPdfTextInFont(Content(), font, XPoints(xMm), YPoints(yMm), size, text);
  }

  std::string title_, now_;
  TStringArray pages_;
  // Runs parallel to pages_: entry k lists the 0-based images drawn on page k.
  std::vector<std::vector<int>> pageImages_;
  int pageNumber_ = 0;
  double y_ = 15;
  int picturesOnPage_ = 0;
};

// Drops trailing blanks and control characters, including the carriage return of a CR LF file. The
// unsigned comparison keeps bytes of 0x80 and above, so a UTF-8 character at the end survives.
std::string TrimRightText(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && static_cast<unsigned char>(s[end - 1]) <= ' ') --end;
  return s.substr(0, end);
}

// The caption of a picture: its base name, or what follows its last "_".
std::string PictureCaption(const std::string& file) {
  const std::string stem = fs::path(file).stem().string();
  // The last underscore counts: run_3_mtf.png is captioned "mtf".
  const std::size_t underscore = stem.rfind('_');
  return underscore == std::string::npos ? stem : stem.substr(underscore + 1);
}

// No value when the picture is too small to show; raises when it cannot be read.
bool ReadPicture(const std::string& file, TPicture& picture) {
  QImage image(QString::fromStdString(file), "PNG");
  if (image.isNull()) RaiseError("The picture " + file + " cannot be read as PNG.");
  if (image.width() < 2 || image.height() < 2) return false;
  image = image.convertToFormat(QImage::Format_RGB888);
  picture.Width = image.width();
  picture.Height = image.height();
  picture.Rgb.resize(static_cast<std::size_t>(picture.Width) * picture.Height * 3);
  const std::size_t rowBytes = static_cast<std::size_t>(picture.Width) * 3;
  // Copied row by row because QImage pads scan lines to a multiple of 4 bytes: a row 5 pixels wide
  // uses 15 bytes but occupies 16.
  for (int row = 0; row < picture.Height; ++row)
    std::copy_n(reinterpret_cast<const char*>(image.constScanLine(row)), rowBytes,
                picture.Rgb.data() + rowBytes * static_cast<std::size_t>(row));
  return true;
}

std::string LocalTimeText(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The formatted text must fit in 31 characters and its terminator; the pattern used below gives
  // 16.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, pattern, &local);
  return buffer;
}

struct TAsciiSpelling {
  char16_t Unit;
  const char* Text;
};
constexpr TAsciiSpelling kAsciiSpellings[] = {
    {9, "    "},    {176, " deg"}, {177, "+/-"},  {178, "^2"},    {179, "^3"},    {181, "u"},      {956, "u"},
    {215, "x"},     {223, "ss"},   {193, "A"},    {196, "A"},     {201, "E"},     {282, "E"},      {205, "I"},
    {211, "O"},     {214, "O"},    {218, "U"},    {220, "U"},     {366, "U"},     {221, "Y"},      {225, "a"},
    {228, "a"},     {233, "e"},    {283, "e"},    {237, "i"},     {243, "o"},     {246, "o"},      {250, "u"},
    {252, "u"},     {367, "u"},    {253, "y"},    {268, "C"},     {269, "c"},     {270, "D"},      {271, "d"},
    {327, "N"},     {328, "n"},    {344, "R"},    {345, "r"},     {352, "S"},     {353, "s"},      {356, "T"},
    {357, "t"},     {381, "Z"},    {382, "z"},    {916, "Delta"}, {948, "delta"}, {955, "lambda"}, {960, "pi"},
    {963, "sigma"}, {966, "phi"},  {8211, "-"},   {8212, "-"},    {8722, "-"},    {8216, "'"},     {8217, "'"},
    {8220, "\""},   {8221, "\""},  {8230, "..."}, {8776, "~"},    {8804, "<="},   {8805, ">="},
};

}  // namespace

// Decodes UTF-8 by hand: the first byte gives the length and the top bits, each further byte adds
// six bits. The bytes C3 A9 give 3, then 3 * 64 + 41 = 233, which the table spells "e".
std::string PdfAsciiText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (b < 0x80) {
      cp = b;
      length = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      length = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      length = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      length = 4;
    }
    // A stray continuation byte leaves length at 0, and the size test stops a sequence cut off by
    // the end of the text from being read past it.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {  // a byte that starts no character
      out += '?';
      // Only one byte is skipped, so a good character after a broken start is kept: E2 followed by
      // "A" gives "?A".
      ++i;
      continue;
    }
    i += length;
    if (cp > 0xFFFF) {  // two UTF-16 units, neither printable
      out += "??";
      continue;
    }
    if (cp >= 32 && cp <= 126) {
      out += static_cast<char>(cp);
      continue;
    }
    // Control characters other than the tab end here too, so a line break inside a text prints as
    // "?".
    const char* spelling = "?";
    for (const TAsciiSpelling& s : kAsciiSpellings)
      if (s.Unit == cp) spelling = s.Text;
    out += spelling;
  }
  return out;
}

TStreamArray BuildProtocolPdf(const std::string& title, const std::vector<std::string>* lines,
                              const std::vector<std::string>& pictures, const std::string& now, bool compress) {
  const std::string asciiTitle = PdfAsciiText(title);
  TProtocolLayout layout(asciiTitle, now);
  layout.StartPage();
  layout.Title();
  if (lines)
    for (const std::string& line : *lines) {
      // Converted before wrapping, because one character can become several and the cut below
      // counts printed columns.
      std::string s = PdfAsciiText(TrimRightText(line));
      // The body runs at least once, so an empty line reaches the layout. Continuations are
      // indented by two spaces and carry 104 new characters: 250 characters print as lines of 106,
      // 106 and 42.
      do {
        layout.Line(s.substr(0, kLineChars));
        s.erase(0, std::min(s.size(), kLineChars));
        if (!s.empty()) s.insert(0, "  ");
      } while (!s.empty());
    }
  std::vector<TPicture> images;
  layout.FirstPictureBeginsAPage();
  for (const std::string& file : pictures) {
    // A name that is no regular file is passed over, but an existing file that is not a readable
    // PNG raises in ReadPicture.
    if (!fs::is_regular_file(file)) continue;
    TPicture picture;
    if (!ReadPicture(file, picture)) continue;
    // The index is the position in images, so skipped files leave no hole in the object numbers.
    images.push_back(std::move(picture));
    layout.Picture(static_cast<int>(images.size()) - 1, images.back(), PdfAsciiText(PictureCaption(file)));
  }

  const TStringArray& pages = layout.Pages();
  const int firstPage = kFirstPictureObject + static_cast<int>(images.size());
  TStreamArray objects;
  std::vector<int> pageObjects;
  // Page and content objects alternate: with 3 pictures and 2 pages the pictures are 7 to 9, the
  // pages 10 and 12, their contents 11 and 13.
  for (std::size_t k = 0; k < pages.size(); ++k) pageObjects.push_back(firstPage + 2 * static_cast<int>(k));
  AppendPdfObject(objects, StreamFromText("<< /Type /Catalog /Pages 2 0 R >>"));
  AppendPdfObject(objects, PdfPagesObject(pageObjects));
  // The digits are cut from now at fixed positions: year at 0, month at 5, day at 8, hour at 11,
  // minute at 14. A text too short for them makes substr throw.
  AppendPdfObject(objects, StreamFromText("<< /Title (" + PdfEscapeText(asciiTitle) + ") /Producer (Tarkwell) " +
                                          "/CreationDate (D:" + now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2) +
                                          now.substr(11, 2) + now.substr(14, 2) + "00) >>"));
  AppendPdfObject(objects, PdfStandardFontObject("Courier"));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica-Bold"));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica"));
  for (const TPicture& p : images)
    AppendPdfObject(objects, compress ? PdfFlateRgbImageObject(p.Rgb, p.Width, p.Height)
                                      : PdfRgbImageObject(p.Rgb, p.Width, p.Height));
  // These numbers follow the order in which the three fonts were appended above.
  const std::string fonts = "/Font << /F1 4 0 R /F2 5 0 R /F3 6 0 R >>";
  for (std::size_t k = 0; k < pages.size(); ++k) {
    std::string resources = fonts;
    if (!layout.PageImages()[k].empty()) {
      resources += " /XObject <<";
      for (int index : layout.PageImages()[k])
        resources += " /Im" + std::to_string(index + 1) + " " + std::to_string(kFirstPictureObject + index) + " 0 R";
      resources += " >>";
    }
    AppendPdfObject(objects,
                    PdfPageObject(2, resources, pageObjects[k] + 1, XPoints(kPageWidthMm), XPoints(kPageHeightMm)));
    AppendPdfObject(objects, compress ? MakeFlateStreamObject(pages[k], "") : MakeStreamObject(pages[k], ""));
  }
  return objects;
}

bool WriteProtocolPdf(const std::string& fileName, const std::string& title, const std::vector<std::string>* lines,
                      const std::vector<std::string>& pictures, std::string& errorText) {
  errorText.clear();
  try {
    // Built completely before the folder is touched, so an unreadable picture leaves nothing on
    // disk.
    const TStreamArray objects = BuildProtocolPdf(title, lines, pictures, LocalTimeText("%Y-%m-%d %H:%M"));
    // Made absolute first, since a bare file name has no parent path to create.
    const fs::path folder = fs::absolute(fs::path(fileName)).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    WritePdfFile(fileName, objects, 1, kInfoObject);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
  } catch (...) {
    errorText = "The PDF protocol could not be written.";
  }
  return false;
}

void FindProtocolImages(const std::string& protocolFileName, double startTime, std::vector<std::string>& list) {
  list.clear();
  std::error_code ec;
  const fs::path protocol = fs::absolute(fs::path(protocolFileName), ec);
  if (ec) return;
  const fs::path folder = protocol.parent_path();
  const std::string prefix = protocol.stem().string() + "_";
  std::vector<std::string> found;
  // If the folder cannot be opened, ec takes the error and the loop sees no entries, which leaves
  // the list empty.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test ensures that the extension lies after the prefix and that the substr below
    // cannot start before the text.
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (LowerCase(name.substr(name.size() - 4)) != ".png") continue;
    std::error_code kindError;
    if (entry.is_directory(kindError)) continue;
    const std::string full = (folder / name).string();
    if (startTime > 0) {
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) continue;
      const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
      // With a start time of 1000, a file written at 998 is kept and one at 997.9 is dropped.
      if (written < startTime - 2) continue;
    }
    found.push_back(full);
  }
  // Directory order is unspecified, so sorting gives the pictures a stable order in the document.
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
  list = std::move(found);
}
