/*
 * Writes the state of a fit to disk so that it can be studied with other tools. DumpPlanes asks
 * the solver's objective for the model of each fit plane, scales it, forms the residual and passes
 * the images to WriteFitsImage, which builds the complete file in memory before WriteWhole stores
 * it. The solver must therefore still hold its objective, its propagator and coefficients that
 * match its mode lists. An error while writing is raised to the caller and ends the dump at that
 * file.
 */
#include "diffraction/DiffractionDump.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "diffraction/DiffractionFit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

constexpr std::size_t kFitsBlock = 2880;

// Quiet NaN with the sign bit set: what the residual holds at invalid pixels.
double InvalidPixel() { return std::bit_cast<double>(static_cast<std::uint64_t>(0xFFF8000000000000ULL)); }

[[noreturn]] void FileError(const std::string& fileName, int err) {
  RaiseError("Cannot write the file " + fileName + ": " + std::strerror(err));
}

// Writes Bytes to a sibling file first and renames it over FileName, so a
// failed write never leaves a half file under the final name.
void WriteWhole(const std::string& fileName, const std::vector<unsigned char>& bytes) {
  const std::string part = fileName + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) FileError(fileName, errno);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved before fclose, which may overwrite errno and hide the cause of a short write.
  const int err = errno;
  // fclose comes first in the condition so that the stream is closed even after a failed write. It
  // also flushes the buffer, so a full disk may show up only here.
  if (std::fclose(f) != 0 || !ok) {
    std::remove(part.c_str());
    FileError(fileName, ok ? errno : err);
  }
  std::error_code ec;
  std::filesystem::rename(part, fileName, ec);
  if (ec) {
    std::remove(part.c_str());
    RaiseError("Cannot write the file " + fileName + ": " + ec.message());
  }
}

}  // namespace

void AddFitsCard(std::string& header, const std::string& text) {
  std::string card = text.substr(0, 80);
  card.resize(80, ' ');
  header += card;
}

void WriteFitsImage(const std::string& fileName, const TDoubleImage& image) {
  const int w = ImageWidth(image), h = ImageHeight(image);
  std::string header;
  AddFitsCard(header, "SIMPLE  =                    T");
  AddFitsCard(header, "BITPIX  =                  -64");
  AddFitsCard(header, "NAXIS   =                    2");
  // Ten characters up to the blank after '=' and a field of 20 put the last digit in column 30,
  // where FITS expects a fixed-format integer to end.
  AddFitsCard(header, FmtC("NAXIS1  = %20d", w));
  AddFitsCard(header, FmtC("NAXIS2  = %20d", h));
  AddFitsCard(header, "ROWORDER= 'TOP-DOWN'           / first row = top of the image");
  AddFitsCard(header, "END");
  while (header.size() % kFitsBlock != 0) header += ' ';
  std::vector<unsigned char> bytes(header.begin(), header.end());
  const std::size_t dataBytes = static_cast<std::size_t>(w) * 8 * static_cast<std::size_t>(h);
  bytes.reserve(bytes.size() + dataBytes + kFitsBlock);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint64_t v = std::bit_cast<std::uint64_t>(image[y][x]);
      // FITS data are big-endian, so the highest byte goes first on any host: 1.0 is stored as 3F
      // F0 and six zero bytes.
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(v >> shift));
    }
  const std::size_t r = dataBytes % kFitsBlock;
  // Data are padded with zeros, the header with blanks. A 100 x 100 image has 80000 bytes, 2240
  // past a block boundary, so 640 zeros follow.
  if (r != 0) bytes.insert(bytes.end(), kFitsBlock - r, 0);
  WriteWhole(fileName, bytes);
}

void DumpPlanes(const std::string& folderIn, TSolver& solver, const TMeasurementPlaneArray& planes,
                const TIntArray& indices) {
  std::string folder = folderIn;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows as the first file's error
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::string text;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    TDoubleImage m;
    double alpha = 0, b = 0;
    solver.Objective->PlaneModelImage(static_cast<int>(i), solver.Coefficients, m, alpha, b);
    const TPreparedPlane& p = solver.Planes[i];
    const int w = ImageWidth(m), h = ImageHeight(m);
    TDoubleImage s, r;
    AllocImage(s, w, h, 0.0);
    AllocImage(r, w, h, 0.0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        s[y][x] = alpha * m[y][x] + b;
        // NaN keeps an unused pixel apart from one that the model fits exactly, whose residual is
        // 0.
        r[y][x] = p.Valid[y][x] == 0 ? InvalidPixel() : p.Data[y][x] - s[y][x];
      }
    const int number = static_cast<int>(i) + 1;
    WriteFitsImage(folder + FmtC("plane%d_data.fits", number), p.Data);
    WriteFitsImage(folder + FmtC("plane%d_model.fits", number), s);
    WriteFitsImage(folder + FmtC("plane%d_residual.fits", number), r);
    const TPlaneGeometry& g = solver.Propagator->GetPlane(static_cast<int>(i));
    text += Fmt("plane%d %s z=%s axis=%s,%s pitch=%s alpha=%s b=%s lambda=%s", number,
                planes[static_cast<std::size_t>(indices[i])].Name, FloatToStr(g.PositionMm), FloatToStr(g.CenterX),
                FloatToStr(g.CenterY), FloatToStr(g.PitchXUm), FloatToStr(alpha), FloatToStr(b),
                FloatToStr(g.WavelengthNm)) +
            "\n";
  }
  text += "coefficients:\n";
  for (std::size_t k = 0; k < solver.ModeN.size(); ++k)
    text += Fmt("Z(%d,%d) %s", solver.ModeN[k], solver.ModeM[k], FloatToStr(solver.Coefficients[k])) + "\n";
  WriteWhole(folder + "geometry.txt", std::vector<unsigned char>(text.begin(), text.end()));
}
