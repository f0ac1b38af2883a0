/*
 * Turns a wavefront map in nm, its mask and a geometry record into wavefront file text and writes
 * it. BuildDftFringeGeometry fills the record from a result, and WriteDftFringeFile then picks the
 * filtered or raw map and hands it through WriteDftFringeMap to DftFringeFileText. The whole text
 * is checked and built in memory before the file is opened for writing. No state is kept between
 * calls.
 */
#include "presentation/DftFringeExport.h"

#include <charconv>
#include <cmath>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {
// Appends x with ten decimals. A double whose exact value could end in a tie at
// the eleventh decimal is a multiple of 2^-11; only those take the general
// formatter (ties away from zero); every other value is rounded the same way
// by to_chars, which is fast enough for a quarter of a million lines.
void AppendDftNumber(std::string& out, double x) {
  if (x == 0) {
    out += "0.0000000000";  // the samples outside the pupil
    return;
  }
  // Scaling by 2^11 leaves an integer exactly when x is a multiple of 2^-11. Such a value is
  // 0.00048828125, where ties away from zero give 0.0004882813 and to_chars, rounding ties to
  // even, would give 0.0004882812.
  const double scaled = std::ldexp(x, 11);
  if (!std::isfinite(x) || std::fabs(x) >= 1e15 || scaled == std::trunc(scaled)) {
    out += FmtC("%.10f", x);
    return;
  }
  // Below 1e15 the longest text is a sign, 15 digits, a point and ten decimals, 27 characters, so
  // to_chars cannot run out of room and its error code needs no test.
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 10);
  const char* begin = buf;
  if (buf[0] == '-') {
    // No sign on a value that rounds to zero.
    bool zero = true;
    for (const char* p = buf + 1; p < r.ptr; ++p)
      if (*p != '0' && *p != '.') zero = false;
    if (zero) ++begin;
  }
  out.append(begin, static_cast<std::size_t>(r.ptr - begin));
}
}  // namespace

std::string DftNumber(double x) {
  std::string s;
  AppendDftNumber(s, x);
  return s;
}

std::string DftFringeFileText(const TDoubleImage& map, const TByteMask& mask, const TDftFringeGeometry& g) {
  // The checks are written as !(x > 0) so that NaN fails them too; an infinity passes here and is
  // caught by the finite test below.
  if (!(g.WavelengthNm > 0)) RaiseError("Wavelength must be greater than zero for DFTFringe export.");
  if (!(g.OuterRadiusPx > 0)) RaiseError("The outer pupil radius must be greater than zero.");
  const double r = g.OuterRadiusPx - 0.5;
  if (!(r > 1)) RaiseError("The outer pupil radius is too small for DFTFringe export.");
  if (!(g.DiameterMm > 0)) RaiseError("The mirror/aperture diameter must be greater than zero.");
  const int w = map.Width();
  const int h = map.Height();
  if (w < 2 || h < 2) RaiseError("The wavefront map is unavailable or has invalid dimensions.");
  if (mask.Height() != h || mask.Width() != w) RaiseError("The mask dimensions do not match the exported map.");
  // A NaN or infinity would be written as a word DFTFringe cannot read.
  for (double v : {g.DiameterMm, g.RocMm, g.WavelengthNm, g.CentreX, g.CentreY, g.OuterRadiusPx, g.ObstructionCentreX,
                   g.ObstructionCentreY, g.ObstructionRadiusPx})
    if (!std::isfinite(v)) RaiseError("The DFTFringe export data contains a value that is not a finite number.");

  static const char kEol[] = "\r\n";
  std::string text;
  // A line such as "-0.1234567890" with its CR LF takes 15 bytes, and 256 more cover the header
  // and trailer. Widening before the product keeps large maps from overflowing int; longer numbers
  // merely make the string grow.
  text.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 15 + 256);
  text += std::to_string(w);
  text += kEol;
  text += std::to_string(h);
  text += kEol;
  for (int y = h - 1; y >= 0; --y) {
    const double* row = map[y];
    const std::uint8_t* mrow = mask[y];
    for (int x = 0; x < w; ++x) {
      double v = 0;
      // Each sample gets its line even outside the pupil, because a value's position in the file
      // is its only coordinate.
      if (mrow[x] != 0) {
        v = row[x] / g.WavelengthNm;
        if (!std::isfinite(v)) v = 0;
      }
      AppendDftNumber(text, v);
      text += kEol;
    }
  }
  text += "outside ellipse " + DftNumber(g.CentreX) + " " + DftNumber(g.CentreY) + " " + DftNumber(r) + " " +
          DftNumber(r) + kEol;
  // The obstruction shrinks by the same factor as the outer circle, so their ratio survives the
  // half pixel taken off: radii 100.5 and 20.1 become 100 and 20.
  const double ro = g.ObstructionRadiusPx * r / g.OuterRadiusPx;
  if (ro > 0)
    text += "obstruction ellipse " + DftNumber(g.ObstructionCentreX) + " " + DftNumber(g.ObstructionCentreY) + " " +
            DftNumber(ro) + " " + DftNumber(ro) + kEol;
  text += "DIAM " + DftNumber(g.DiameterMm) + kEol;
  text += "ROC " + DftNumber(g.RocMm) + kEol;
  text += "Lambda " + DftNumber(g.WavelengthNm) + kEol;
  if (g.WriteNullMarker) text += std::string("Do Not use null1") + kEol;
  return text;
}

void WriteDftFringeMap(const std::string& fileName, const TDoubleImage& map, const TByteMask& mask,
                       const TDftFringeGeometry& geometry) {
  const std::string text = DftFringeFileText(map, mask, geometry);
  std::string error;
  if (!WriteFileSafely(fileName, text, error))
    RaiseError("The DFTFringe file \"" + fileName + "\" could not be written (" + error + ").");
}

void BuildDftFringeGeometry(TDftFringeGeometry& geometry, const TWavefrontResult& result,
                            const TInstrumentParams& instrument, const TPairGeometry& pairGeometry) {
  // Filled locally and assigned at the end, so every field the caller had set is overwritten;
  // changes to the switches belong after this call.
  TDftFringeGeometry g;
  const int w = result.RawMap.Width();
  const int h = result.RawMap.Height();
  g.DiameterMm = instrument.ApertureMm;
  g.RocMm = 2 * instrument.FocalLengthMm;
  g.WavelengthNm = instrument.WavelengthNm;
  g.CentreX = (w - 1) / 2.0;
  g.CentreY = (h - 1) / 2.0;
  double r2 = 0;
  const TByteMask& mask = result.Mask;
  if (h >= 1 && mask.Height() == h && mask.Width() == w)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (mask[y][x] != 0) {
          const double d = (x - g.CentreX) * (x - g.CentreX) + (y - g.CentreY) * (y - g.CentreY);
          if (d > r2) r2 = d;
        }
  const double R = std::sqrt(r2);
  // An empty or ill-fitting mask leaves R at 0, and the disc radius steps in. A full 5 x 5 mask
  // gives r2 = 8 and R = 2.83, which is used.
  g.OuterRadiusPx = R > 1 ? R : pairGeometry.DiscRadiusPx;
  g.ObstructionCentreX = g.CentreX;
  g.ObstructionCentreY = g.CentreY;
  const double obs = pairGeometry.Obstruction;
  g.ObstructionRadiusPx = obs > 0 && obs < 1 ? obs * g.OuterRadiusPx : 0;
  g.UseFilteredMap = true;
  g.Autocollimation = true;
  g.WriteNullMarker = true;
  geometry = g;
}

void WriteDftFringeFile(const std::string& fileName, const TWavefrontResult& result,
                        const TDftFringeGeometry& geometry) {
  // There is no fallback between the maps: an empty FilteredMap raises the dimension error, and
  // the chosen map must have the mask's size.
  WriteDftFringeMap(fileName, geometry.UseFilteredMap ? result.FilteredMap : result.RawMap, result.Mask, geometry);
}
