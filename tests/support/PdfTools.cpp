/*
 * Runs external PDF tools through RunTestProcess and hands back what they left in files, since the
 * runner itself captures no output. Text and reports go through a temporary folder, while rendered
 * pages stay beside the caller's prefix. The cross-reference check needs no tool: it walks the
 * table in the file's bytes and compares each offset with the object header found there.
 */
#include "tests/support/PdfTools.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {
constexpr double kToolSeconds = 60;
}

// After -c and the script, sh takes the next arguments as $0 and $1, so the paths need no
// escaping. exec puts qpdf in the shell's place, so the exit code is qpdf's own and a kill at the
// time limit hits qpdf.
int QpdfCheck(const std::string& pdfFile, std::string& output) {
  TTempDir dir;
  // qpdf prints to standard output; a shell keeps it for the caller.
  const std::string log = dir.File("qpdf.txt");
  const TProcessRun run =
      RunTestProcess("/bin/sh", {"-c", "exec qpdf --check \"$0\" >\"$1\" 2>&1", pdfFile, log}, {}, kToolSeconds);
  output = fs::exists(log) ? ReadWholeFile(log) : std::string();
  return run.ExitCode;
}

std::string PdfText(const std::string& pdfFile, int page) {
  TTempDir dir;
  const std::string out = dir.File("text.txt");
  std::vector<std::string> args = {"-layout"};
  // The same number as first and last page limits the text to that page.
  if (page > 0) args.insert(args.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
  args.insert(args.end(), {pdfFile, out});
  RunTestProcess("/usr/bin/pdftotext", args, {}, kToolSeconds);
  // The tool's exit code is not looked at; when no text file was made the result is an empty
  // string.
  return fs::exists(out) ? ReadWholeFile(out) : std::string();
}

std::vector<std::string> RenderPdfPages(const std::string& pdfFile, const std::string& prefix, int dpi) {
  const fs::path folder = fs::path(prefix).parent_path();
  const std::string stem = fs::path(prefix).filename().string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Pages left by an earlier run must go first, because the loop below finds pages by whether the
  // file exists and would count old ones.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(stem + "-", 0) == 0 && entry.path().extension() == ".png")
      fs::remove(entry.path(), ec);
  RunTestProcess("/usr/bin/pdftoppm", {"-png", "-r", std::to_string(dpi), pdfFile, prefix}, {}, kToolSeconds);
  // pdftoppm numbers pages with as many digits as the last page needs.
  std::vector<std::string> pages;
  for (int page = 1;; ++page) {
    std::string found;
    // Page 3 is looked for as -3.png and as -03.png, the name it gets in a document of 10 to 99
    // pages. The first number without a file ends the list.
    for (const std::string& digits : {std::to_string(page), "0" + std::to_string(page)}) {
      const std::string name = prefix + "-" + digits + ".png";
      if (fs::exists(name)) found = name;
    }
    if (found.empty()) break;
    pages.push_back(found);
  }
  return pages;
}

bool PdfCrossReferenceIsExact(const std::string& bytes, std::string& reason) {
  // The last startxref is the one that counts in a PDF; its keyword and line end take 10 bytes,
  // and the offset follows.
  const std::string::size_type sx = bytes.rfind("startxref\n");
  if (sx == std::string::npos) return reason = "no startxref", false;
  const std::size_t xref = std::stoull(bytes.substr(sx + 10));
  if (bytes.compare(xref, 5, "xref\n") != 0) return reason = "startxref does not point at xref", false;
  std::istringstream in(bytes.substr(xref + 5));
  std::size_t first = 0, count = 0;
  in >> first >> count;
  if (first != 0 || count < 1) return reason = "bad subsection header", false;
  // Moves past the line with the first object number and the count, to the first byte of entry 0.
  std::size_t pos = bytes.find('\n', xref + 5) + 1;
  // An entry is a 10-digit offset, a space, a 5-digit generation, a space, a letter and two
  // line-end bytes: 10 + 1 + 5 + 1 + 1 + 2 = 20.
  for (std::size_t n = 0; n < count; ++n, pos += 20) {
    const std::string entry = bytes.substr(pos, 20);
    if (entry.size() != 20 || entry.substr(18) != "\r\n")
      return reason = "entry " + std::to_string(n) + " is not 20 bytes", false;
    if (n == 0) {
      if (entry != "0000000000 65535 f\r\n") return reason = "bad entry of object 0", false;
      continue;
    }
    const std::size_t offset = std::stoull(entry.substr(0, 10));
    const std::string header = std::to_string(n) + " 0 obj\n";
    if (bytes.compare(offset, header.size(), header) != 0)
      return reason = "object " + std::to_string(n) + " is not at " + std::to_string(offset), false;
  }
  // The loop has left pos just behind the last entry, so a wrong count shows up here.
  if (bytes.compare(pos, 8, "trailer\n") != 0) return reason = "no trailer after the table", false;
  return true;
}
