// Builds the user guide PDF from its Markdown source at build time, with the
// program's own PDF writer.
//
//   skelvane_userguide SOURCE.md SOURCE_FOLDER OUTPUT.pdf
//
// Pictures are named relative to SOURCE_FOLDER.
//
// The source uses a small part of Markdown: "# " title, "## " chapter, "### "
// section, paragraphs, "- " list items, "![caption](file.png)" pictures, `code`
// spans and [control] names (set in bold). Text is laid out on A4 pages in the
// standard Helvetica and Courier fonts, so nothing is embedded.
#include <QImage>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "presentation/ReportPdfWriter.h"

namespace {

// Turns a small Markdown subset into a paged PDF in three stages: the source is read whole, LayOut
// sorts its lines into blocks and hands them to a TLayout, and WriteGuide wraps the finished pages
// in numbered PDF objects. The layout writes PDF drawing operators straight into each page's text
// as blocks arrive, so nothing is placed twice. Its cursor y_ links the blocks: each one makes
// sure there is room, lowers the cursor, then draws at it. Font names and picture indices written
// during layout must match the resources that WriteGuide lists.
enum class TFace { Regular, Bold, Mono };

// These names are keys of the /Font dictionary WriteGuide puts on each page: F1, F2 and F3 point
// to objects 3, 4 and 5. Change both together.
const char* FontName(TFace f) {
  switch (f) {
    case TFace::Bold: return "F2";
    case TFace::Mono: return "F3";
    default: return "F1";
  }
}

// Width in points of a text as the viewer will set it: Helvetica from the PDF
// writer's metrics, Courier at its fixed 600/1000 em.
double TextWidth(const std::string& text, TFace face, double size) {
  if (face != TFace::Mono) return PdfTextWidth(text, size, face == TFace::Bold);
  // At size 10.5 each counted character takes 6.3 points, so ten take 63.
  return 0.6 * size * static_cast<double>(PdfEscapeText(text).size());
}

struct TRun {
  std::string Text;
  TFace Face = TFace::Regular;
};

// Splits a paragraph into runs: `code` in Courier, [names] in bold.
std::vector<TRun> ParseInline(const std::string& text, TFace base) {
  std::vector<TRun> runs;
  std::string cur;
  // Empty text makes no run, so adjoining marks or an empty pair leave nothing behind.
  auto flush = [&](TFace f) {
    if (!cur.empty()) runs.push_back({cur, f});
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A mark without a partner falls through and is printed as it stands. Brackets inside a code
    // span stay literal, because the scan jumps over the whole span.
    if (c == '`') {
      const auto end = text.find('`', i + 1);
      if (end != std::string::npos) {
        flush(base);
        cur = text.substr(i + 1, end - i - 1);
        flush(TFace::Mono);
        // Lands on the closing mark; the loop's own increment then steps past it.
        i = end;
        continue;
      }
    }
    if (c == '[') {
      const auto end = text.find(']', i + 1);
      // "[Start]" becomes a bold Start, while "[a](b)" is kept as written because a parenthesis
      // follows. The size test comes first so that a bracket ending the text reads nothing beyond
      // it.
      if (end != std::string::npos && (end + 1 >= text.size() || text[end + 1] != '(')) {
        flush(base);
        cur = text.substr(i + 1, end - i - 1);
        flush(TFace::Bold);
        i = end;
        continue;
      }
    }
    cur += c;
  }
  flush(base);
  return runs;
}

struct TImage {
  int Width = 0, Height = 0;
  // Exactly Width * Height * 3 bytes, with no padding between rows.
  std::string Rgb;  // RGB rows, top row first
};

struct TPage {
  std::string Content;
  // Counted from 0; index 0 is drawn as /Im1 and stored as object 6.
  std::vector<int> Images;  // indices into the document's images
};

// Lays text and pictures out on A4 pages from top to bottom.
class TLayout {
 public:
  // In points, with y growing upwards from the foot of the page, so kTop is the larger number and
  // text moves down by subtraction. The margins leave 483 points of width.
  static constexpr double kPageW = 595, kPageH = 842, kMargin = 56, kTop = 842 - 56, kBottom = 60;

  std::vector<TPage> Pages;
  std::vector<TImage> Images;

  void Title(const std::string& text) {
    NewPageIfNeeded(80);
    y_ -= 40;
    AddText(kMargin, y_, 24, text, TFace::Bold);
    y_ -= 26;
  }
  void Chapter(const std::string& text) {
    // A chapter starts on a fresh page unless the current one is still untouched, when y_ equals
    // kTop. The next call matters when there is no page at all yet.
    if (!Pages.empty() && y_ < kTop - 1) NewPage();
    NewPageIfNeeded(60);
    y_ -= 24;
    AddText(kMargin, y_, 17, text, TFace::Bold);
    y_ -= 12;
  }
  void Section(const std::string& text) {
    // The heading uses 24 of these 60 points. The other 36 hold the first line of a following
    // paragraph, which needs 20, so the two stay on one page.
    NewPageIfNeeded(60);
    y_ -= 18;
    AddText(kMargin, y_, 12.5, text, TFace::Bold);
    y_ -= 6;
  }
  void Paragraph(const std::string& text, bool bullet) {
    const double size = 10.5, lead = 14;
    const double indent = bullet ? 16 : 0;
    const double width = kPageW - 2 * kMargin - indent;
    const auto lines = Break(ParseInline(text, TFace::Regular), size, width);
    y_ -= 4;
    bool first = true;
    for (const auto& line : lines) {
      // Room is checked line by line, so a long paragraph may run on to the next page. The 2 extra
      // points keep the baseline a little above kBottom.
      NewPageIfNeeded(lead + 2);
      y_ -= lead;
      if (bullet && first) AddText(kMargin + 4, y_, size, "-", TFace::Regular);
      for (const TPlaced& w : line) AddText(kMargin + indent + w.X, y_, size, w.Text, w.Face);
      first = false;
    }
  }
  void Picture(const std::string& file, const std::string& caption) {
    QImage img(QString::fromStdString(file));
    if (img.isNull()) throw std::runtime_error("Cannot read the picture " + file + ".");
    // Screenshots are large; 1200 px across is sharp on paper and keeps the file small.
    if (img.width() > 1200) img = img.scaledToWidth(1200, Qt::SmoothTransformation);
    img = img.convertToFormat(QImage::Format_RGB888);
    TImage pdfImage;
    pdfImage.Width = img.width();
    pdfImage.Height = img.height();
    pdfImage.Rgb.reserve(static_cast<std::size_t>(img.width()) * img.height() * 3);
    // QImage pads each row to a multiple of four bytes, so rows are copied one at a time without
    // the padding: a row 1199 pixels wide has 3597 bytes of colour but takes 3600 in memory.
    for (int row = 0; row < img.height(); ++row)
      pdfImage.Rgb.append(reinterpret_cast<const char*>(img.constScanLine(row)),
                          static_cast<std::size_t>(img.width()) * 3);
    Images.push_back(std::move(pdfImage));

    const double w = kPageW - 2 * kMargin;
    // Keeps the proportions at full text width: 1200 x 800 pixels become 483 x 322 points.
    const double h = w * img.height() / img.width();
    // Covers the 28 points used below besides the height, so picture and caption share a page.
    NewPageIfNeeded(h + 30);
    y_ -= h + 8;
    // Taken only after the room check, since adding a page can move the vector's elements and
    // leave an earlier reference dangling.
    TPage& page = Pages.back();
    const int index = static_cast<int>(Images.size()) - 1;
    page.Images.push_back(index);
    // PDF draws an image into a unit square; the matrix stretches it to w by h with its lower left
    // corner at the margin and y_. The q and Q pair keeps that scaling from the caption.
    AddContentLine(page.Content, "q " + PdfNumber(w) + " 0 0 " + PdfNumber(h) + " " + PdfNumber(kMargin) + " " +
                                     PdfNumber(y_) + " cm /Im" + std::to_string(index + 1) + " Do Q");
    y_ -= 14;
    AddText(kMargin, y_, 9, caption, TFace::Regular);
    y_ -= 6;
  }
  // Call once, after the last block, so that every page exists. The footer ends at the right
  // margin, at height 32, below the body's limit of 60.
  void Finish() {
    for (std::size_t i = 0; i < Pages.size(); ++i) {
      const std::string footer = "Skelvane User Guide - page " + std::to_string(i + 1);
      AddTextOn(Pages[i], kPageW - kMargin - TextWidth(footer, TFace::Regular, 8), 32, 8, footer, TFace::Regular);
    }
  }

 private:
  double y_ = kBottom;  // forces a first page

  void NewPage() {
    Pages.emplace_back();
    y_ = kTop;
  }
  void NewPageIfNeeded(double height) {
    // Does not lower y_ for the block; callers do that themselves. A block that would end exactly
    // at kBottom still fits.
    if (Pages.empty() || y_ - height < kBottom) NewPage();
  }
  void AddText(double x, double y, double size, const std::string& text, TFace face) {
    // Needs an existing page, so callers check for room first.
    AddTextOn(Pages.back(), x, y, size, text, face);
  }
  static void AddTextOn(TPage& page, double x, double y, double size, const std::string& text, TFace face) {
    // Each BT resets the text position, which makes the Td coordinates absolute on the page. The
    // text is escaped because parentheses delimit a PDF string.
    AddContentLine(page.Content, "BT /" + std::string(FontName(face)) + " " + PdfNumber(size) + " Tf " + PdfNumber(x) +
                                     " " + PdfNumber(y) + " Td (" + PdfEscapeText(text) + ") Tj ET");
  }
  struct TPlaced {
    double X;
    std::string Text;
    TFace Face;
  };
  // Greedy line breaking at blanks; every word keeps its run's face and its
  // offset from the start of the line.
  static std::vector<std::vector<TPlaced>> Break(const std::vector<TRun>& runs, double size, double width) {
    std::vector<std::vector<TPlaced>> lines(1);
    double x = 0;
    // Outlives the run, so a blank at the end of one run still separates the next word, while
    // "[OK]." keeps its full stop against the bold name.
    bool space = false;
    for (const TRun& r : runs) {
      std::size_t i = 0;
      while (i < r.Text.size()) {
        if (r.Text[i] == ' ') {
          space = true;
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < r.Text.size() && r.Text[j] != ' ') ++j;
        const std::string word = r.Text.substr(i, j - i);
        const double ww = TextWidth(word, r.Face, size);
        // Several blanks count as one and a line starts with none. The regular face sets the gap
        // even between Courier words.
        const double sp = (space && x > 0) ? TextWidth(" ", TFace::Regular, size) : 0;
        // With width 483, x 450 and a gap of 3, a 30 point word just fits and a 40 point word
        // wraps. The x > 0 test lets an overlong word stand on a line of its own instead of
        // leaving an empty line before it.
        if (x > 0 && x + sp + ww > width) {
          lines.emplace_back();
          x = 0;
        } else {
          x += sp;
        }
        lines.back().push_back({x, word, r.Face});
        x += ww;
        space = false;
        i = j;
      }
    }
    return lines;
  }
};

std::string ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the guide source " + path + ".");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void LayOut(TLayout& layout, const std::string& source, const std::string& imageDir) {
  std::istringstream lines(source);
  std::string line, para;
  bool bullet = false;
  // Ends the open paragraph or list item and does nothing when there is none. Each block calls it
  // first, so that pending text is laid out ahead of the block.
  auto flush = [&] {
    if (!para.empty()) layout.Paragraph(para, bullet);
    para.clear();
    bullet = false;
  };
  while (std::getline(lines, line)) {
    // The source is read in binary, so CR LF line ends reach this point with their CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
    } else if (line.rfind("### ", 0) == 0) {
      flush();
      layout.Section(line.substr(4));
    } else if (line.rfind("## ", 0) == 0) {
      flush();
      layout.Chapter(line.substr(3));
    } else if (line.rfind("# ", 0) == 0) {
      flush();
      layout.Title(line.substr(2));
    } else if (line.rfind("![", 0) == 0) {
      flush();
      const auto close = line.find("](");
      const auto end = line.rfind(')');
      // In "![Main](a.png)" close is 6 and end is 13, giving the file a.png and the caption Main.
      // Without the order check the length below could wrap round to a huge unsigned value.
      if (close == std::string::npos || end == std::string::npos || end < close)
        throw std::runtime_error("Malformed picture line: " + line);
      layout.Picture(imageDir + "/" + line.substr(close + 2, end - close - 2), line.substr(2, close - 2));
    } else if (line.rfind("- ", 0) == 0) {
      flush();
      para = line.substr(2);
      bullet = true;
    } else {
      // Source lines join with one blank until a blank line or another block, so a list item may
      // also continue over several lines.
      if (!para.empty()) para += ' ';
      para += line;
    }
  }
  // The last paragraph may have no blank line after it.
  flush();
  layout.Finish();
}

void WriteGuide(const TLayout& layout, const std::string& target) {
  // Objects: 1 catalogue, 2 page tree, 3..5 fonts, then the pictures, then a
  // page object and its content stream for each page.
  TStreamArray objects;
  const int firstImage = 6;
  // References are worked out before the objects exist, so the appending order below must match.
  // With 4 pictures firstPage is 10: the first page is object 10 with content 11, the second 12
  // with 13.
  const int firstPage = firstImage + static_cast<int>(layout.Images.size());
  std::string kids;
  for (std::size_t k = 0; k < layout.Pages.size(); ++k) kids += std::to_string(firstPage + 2 * k) + " 0 R ";
  AppendPdfObject(objects, StreamFromText("<< /Type /Catalog /Pages 2 0 R >>"));
  AppendPdfObject(objects, StreamFromText("<< /Type /Pages /Kids [" + kids + "] /Count " +
                                          std::to_string(layout.Pages.size()) + " >>"));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica"));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica-Bold"));
  AppendPdfObject(objects, PdfStandardFontObject("Courier"));
  for (const TImage& img : layout.Images)
    AppendPdfObject(objects, PdfFlateRgbImageObject(img.Rgb, img.Width, img.Height));
  for (std::size_t k = 0; k < layout.Pages.size(); ++k) {
    const TPage& page = layout.Pages[k];
    std::string xobjects;
    for (int i : page.Images)
      xobjects += "/Im" + std::to_string(i + 1) + " " + std::to_string(firstImage + i) + " 0 R ";
    AppendPdfObject(objects, StreamFromText("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                                            PdfNumber(TLayout::kPageW) + " " + PdfNumber(TLayout::kPageH) +
                                            "] /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >>" +
                                            (xobjects.empty() ? std::string() : " /XObject << " + xobjects + ">>") +
                                            " >> /Contents " + std::to_string(firstPage + 2 * k + 1) + " 0 R >>"));
    AppendPdfObject(objects, MakeStreamObject(StreamFromText(page.Content), ""));
  }
  WritePdfFile(target, objects, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: skelvane_userguide SOURCE.md SOURCE_FOLDER OUTPUT.pdf\n";
    return 2;
  }
  try {
    TLayout layout;
    LayOut(layout, ReadSource(argv[1]), argv[2]);
    WriteGuide(layout, argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "skelvane_userguide: " << e.what() << "\n";
    // A failed run leaves no guide at the target, not even one from an earlier run, so a stale or
    // partial file cannot pass for a new one.
    std::remove(argv[3]);
    return 1;
  }
  return 0;
}
