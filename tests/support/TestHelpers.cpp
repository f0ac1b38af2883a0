/*
 * Gives the test programs a scratch folder that removes itself, text splitting, exception texts,
 * paths from the environment and FITS files with a sparse data part. The functions share no state;
 * the folder belongs to its TTempDir object, so paths built from it hold only while that object
 * lives.
 */
#include "tests/support/TestHelpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  const char* t = std::getenv("TMPDIR");
  fs::path base = (t && *t) ? fs::path(t) : fs::temp_directory_path();
  std::random_device rd;
  // create_directory returns false both for a name already taken and for an error put in ec;
  // either way the next attempt draws a new name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("skelvane-test-" + std::to_string(rd()) + "-" + std::to_string(attempt));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p.string() + "/";
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary test folder");
}

TTempDir::~TTempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string SourceDir() {
  const char* s = std::getenv("SKELVANE_SOURCE_DIR");
  return s ? std::string(s) : std::string(".");
}

std::string BinaryDir() {
  const char* s = std::getenv("SKELVANE_BINARY_DIR");
  return s ? std::string(s) : std::string(".");
}

void WriteSparseFits(const std::string& path, int width, int height) {
  std::string header;
  auto card = [&](const std::string& text) { header += text + std::string(80 - text.size(), ' '); };
  auto number = [](const char* key, int value) {
    std::string v = std::to_string(value);
    return std::string(key) + std::string(8 - std::string(key).size(), ' ') + "= " + std::string(20 - v.size(), ' ') +
           v;
  };
  card("SIMPLE  =                    T");
  card(number("BITPIX", 8));
  card(number("NAXIS", 2));
  card(number("NAXIS1", width));
  card(number("NAXIS2", height));
  card("END");
  header += std::string(2880 - header.size(), ' ');
  WriteWholeFile(path, header);
  // Widened before multiplying, since 50000 x 50000 = 2.5e9 overflows a 32-bit int. The data are
  // rounded up to whole 2880-byte blocks: 100 x 100 = 10000 bytes become 4 x 2880 = 11520, and the
  // added bytes read as zeros.
  const std::uintmax_t data = static_cast<std::uintmax_t>(width) * static_cast<std::uintmax_t>(height);
  std::filesystem::resize_file(path, header.size() + (data + 2879) / 2880 * 2880);
}

std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}
