// FITS images and the truth file of synthetic star pairs.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"

namespace {

// Cuts or fills to exactly 80 characters; a card of another length would shift every card after
// it.
std::string Pad80(std::string card) {
  if (card.size() > 80) card.resize(80);
  card.append(80 - card.size(), ' ');
  return card;
}

// A key longer than 8 characters is cut, a shorter one filled with blanks, so the value starts at
// column 11.
std::string KeyPart(const std::string& key) {
  std::string k = key;
  k.resize(8, ' ');
  return k + "= ";
}

// A value of up to 20 characters ends at column 30. A longer one keeps its digits and pushes the
// comment to the right, where Pad80 may cut it.
std::string RightValue(const std::string& key, const std::string& value, const std::string& comment) {
  std::string v = value;
  if (v.size() < 20) v.insert(0, 20 - v.size(), ' ');
  std::string card = KeyPart(key) + v;
  if (!comment.empty()) card += " / " + comment;
  return Pad80(card);
}

std::string IntCard(const std::string& key, long long v, const std::string& comment = "") {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return RightValue(key, std::string(buf, r.ptr), comment);
}

// std::to_chars ignores the locale, so the decimal separator is a point on every system. Twelve
// significant digits are kept: 32768 gives 32768.0, and 1e-7 gives 1E-07, which needs no added
// point because it has an exponent.
std::string FloatCard(const std::string& key, double v, const std::string& comment = "") {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 12);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  for (char& c : s)
    if (c == 'e') c = 'E';
  return RightValue(key, s, comment);
}

std::string StringCard(const std::string& key, const std::string& value, const std::string& comment = "") {
  std::string q;
  for (char c : value) {
    // Drops control characters and bytes outside ASCII. Both tests are needed because char may be
    // signed: a byte from 128 up is then negative, otherwise above 126.
    if (c < 32 || c > 126) continue;
    q += c;
    if (c == '\'') q += '\'';
  }
  // The 80 columns less 10 for the keyword part and 2 for the quotes leave 68 for the text.
  if (q.size() > 68) q.resize(68);
  if (q.size() < 8) q.append(8 - q.size(), ' ');
  std::string card = KeyPart(key) + "'" + q + "'";
  if (!comment.empty()) card += " / " + comment;
  return Pad80(card);
}

// Shifting takes the bytes by value, so the result does not depend on the byte order of the host.
// The low `bytes` bytes of v are written: 0x1C40 with 2 gives 1C 40.
void PutBigEndian(std::string& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// JSON has no notation for NaN or infinity, so those become null and the document stays parseable.
std::string Num(double v) { return std::isfinite(v) ? FloatToStrC(v) : "null"; }

// Quotes and backslashes are escaped. Control characters, line breaks among them, are dropped
// rather than escaped, so the text does not come back unchanged if it held any.
std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 32) continue;
    o += c;
  }
  return o + "\"";
}

// The indent is that of the line on which the list starts; entries go two blanks deeper and the
// closing bracket returns to it. An empty list gives [] on one line. ReadSynthTruthTerms searches
// for these key spellings, colon included, so a change here must be made there too.
std::string TermsJson(const std::vector<TSynthZernikeTerm>& terms, const std::string& indent) {
  std::string o = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const TSynthZernikeTerm& t = terms[i];
    o += (i ? ",\n" : "\n") + indent + "  {\"n\": " + std::to_string(t.N) + ", \"m\": " + std::to_string(t.M) +
         ", \"name\": " + JsonString(SynthModeName(t.N, t.M)) + ", \"value_nm\": " + Num(t.ValueNm) + "}";
  }
  return o + (terms.empty() ? "]" : "\n" + indent + "]");
}

}  // namespace

// Applies the same rounding and clamping as the 16-bit branch of WriteSynthFits, so the result
// equals the physical values such a file holds. The two must be changed together. 70000 becomes
// 65535, -3 becomes 0, and 2.5 becomes 2 under the default rounding mode, which takes halves to
// the even number.
TDoubleImage QuantizeSynthTo16Bit(const TDoubleImage& img) {
  TDoubleImage q = img;
  for (double& v : q.Flat()) {
    if (std::isnan(v)) v = 0.0;
    v = std::clamp(std::nearbyint(v), 0.0, 65535.0);
  }
  return q;
}

// The whole file is assembled in memory and written by one call at the end. Keywords that are
// zero, negative or empty leave out their cards. The image values are written without scaling;
// only the 16-bit format rounds and clamps them.
void WriteSynthFits(const std::string& path, const TDoubleImage& img, ESynthFitsFormat format,
                    const TSynthFitsKeywords& kw) {
  if (img.Empty()) throw EKelvoError("An empty image cannot be written as FITS.");
  std::string out;
  bool u16 = format == ESynthFitsFormat::UInt16;
  out += Pad80("SIMPLE  =                    T / conforms to FITS standard");
  out += IntCard("BITPIX", u16 ? 16 : -32, u16 ? "16-bit integers (unsigned with BZERO)" : "IEEE single");
  out += IntCard("NAXIS", 2);
  out += IntCard("NAXIS1", img.Width(), "columns");
  out += IntCard("NAXIS2", img.Height(), "rows, first row stored first");
  if (u16) {
    // FITS has no unsigned 16-bit type, so samples are stored signed and lowered by 32768; a
    // reader adds BZERO back.
    out += FloatCard("BZERO", 32768.0);
    out += FloatCard("BSCALE", 1.0);
  }
  if (kw.ExposureS > 0.0) out += FloatCard("EXPTIME", kw.ExposureS, "exposure in seconds");
  if (kw.PixelSizeUm > 0.0) {
    out += FloatCard("XPIXSZ", kw.PixelSizeUm, "pixel width in microns (binned)");
    out += FloatCard("YPIXSZ", kw.PixelSizeUm, "pixel height in microns (binned)");
  }
  if (kw.Binning > 0) {
    out += IntCard("XBINNING", kw.Binning);
    out += IntCard("YBINNING", kw.Binning);
  }
  if (!kw.Object.empty()) out += StringCard("OBJECT", kw.Object);
  for (const std::string& c : kw.Comments) {
    std::string text = c;
    while (true) {
      // The keyword with its blank takes 8 columns and leaves 72 for text. A comment of 150
      // characters becomes three cards of 72, 72 and 6. The card is written before the length
      // test, so an empty comment still yields one blank COMMENT card.
      out += Pad80("COMMENT " + text.substr(0, 72));
      if (text.size() <= 72) break;
      text = text.substr(72);
    }
  }
  out += Pad80("END");
  // The outer remainder matters when the size is already a multiple of 2880: without it a whole
  // extra block would be added, and the reader would look for the data one block too early.
  out.append((2880 - out.size() % 2880) % 2880, ' ');
  out.reserve(out.size() + img.Size() * (u16 ? 2 : 4) + 2880);
  for (double v : img.Flat()) {
    if (u16) {
      double q = std::isnan(v) ? 0.0 : std::clamp(std::nearbyint(v), 0.0, 65535.0);
      // A value of 40000 is stored as 7232, 0 as -32768 (bytes 80 00) and 65535 as 32767 (bytes 7F
      // FF). The mask keeps the low 16 bits of the two's complement form.
      std::uint32_t stored = static_cast<std::uint32_t>(static_cast<int>(q) - 32768) & 0xFFFF;
      PutBigEndian(out, stored, 2);
    } else {
      // The bit pattern is copied with memcpy, since reading a float through an integer pointer is
      // undefined. Unlike the 16-bit branch, NaN is kept here.
      float f = static_cast<float>(v);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      PutBigEndian(out, bits, 4);
    }
  }
  out.append((2880 - out.size() % 2880) % 2880, '\0');
  std::string err;
  if (!WriteFileSafely(path, out, err)) throw EKelvoError("The FITS file could not be written: " + err);
}

// The JSON text is put together by hand, so every number passes through Num or std::to_string and
// each fixed piece carries its own commas. ReadSynthTruthTerms finds its lists by the names
// applied and pupil_grid_fit and the first bracket after each; no other list may come between a
// name and its terms.
std::string SynthTruthJson(const TSynthPair& pair) {
  const TSynthOptics& o = pair.Optics;
  const TSynthOptions& opt = pair.Options;
  // The factor 1e6 turns mm into nm: 3 mm at 546.1 nm is about 5493 waves. The geometry block
  // divides this by 8 times the squared f-number for the defocus at the pupil edge, about 14 waves
  // at f/7.
  double defocusWaves = o.DefocusMm * 1e6 / o.WavelengthNm;
  std::string j = "{\n";
  j += "  \"generator\": \"synthpair\",\n";
  j += "  \"conventions\": " +
       JsonString("Zernike order n ascending, m from -n to n in steps of 2, m > 0 cosine, m < 0 sine, "
                  "theta = atan2(y - cy, x - cx) with y pointing down in INTRA's orientation; values in nm on the "
                  "orthonormal annular basis (each value is the mode's RMS). INTRA is inside focus; a pupil point "
                  "at offset u lands at u - g grad W in INTRA and u + g grad W in EXTRA turned to INTRA's "
                  "orientation, g = defocus_mm / pixel_um^2. W > 0 lies ahead of the reference sphere (towards the "
                  "focus): positive "
                  "(4,0) is an undercorrected mirror.") +
       ",\n";
  j += "  \"optics\": {\"aperture_mm\": " + Num(o.ApertureMm) + ", \"focal_length_mm\": " + Num(o.FocalLengthMm) +
       ", \"obstruction\": " + Num(o.Obstruction) + ", \"wavelength_nm\": " + Num(o.WavelengthNm) +
       ", \"pixel_size_um\": " + Num(o.PixelSizeUm) + ", \"binning\": " + std::to_string(o.Binning) +
       ", \"defocus_mm\": " + Num(o.DefocusMm) + "},\n";
  // Fallbacks are resolved before writing: an ExtraDefocusMm of 0 is reported as the INTRA
  // defocus, and without a bandwidth the number of band samples is given as 1 whatever the option
  // says.
  j += "  \"images\": {\"width\": " + std::to_string(opt.Width) + ", \"height\": " + std::to_string(opt.Height) +
       ", \"intra_centre\": [" + Num(pair.IntraCentreX) + ", " + Num(pair.IntraCentreY) + "], \"extra_centre\": [" +
       Num(pair.ExtraCentreX) + ", " + Num(pair.ExtraCentreY) +
       "], \"extra_defocus_mm\": " + Num(opt.ExtraDefocusMm > 0 ? opt.ExtraDefocusMm : o.DefocusMm) +
       ", \"extra_as_recorded\": " + (opt.ExtraAsRecorded ? "true" : "false") +
       ", \"plane_geometry\": " + (opt.ExactGeometry ? "\"exact (L = f -+ dz)\"" : "\"paraxial (L = f)\"") +
       ", \"bandwidth_nm\": " + Num(opt.BandwidthNm) +
       ", \"band_samples\": " + std::to_string(opt.BandwidthNm > 0 ? opt.BandSamples : 1) +
       ", \"seeing_fwhm_arcsec\": " + Num(opt.SeeingFwhmArcsec) + ", \"signal_scale\": " + Num(pair.SignalScale) +
       ", \"sky_level\": " + Num(opt.SkyLevel) + ", \"photon_noise\": " + (opt.PhotonNoise ? "true" : "false") +
       ", \"read_noise\": " + Num(opt.ReadNoise) + ", \"seed\": " + std::to_string(opt.Seed) +
       ", \"exposure_s\": " + Num(opt.ExposureS) + "},\n";
  j += "  \"geometry\": {\"f_number\": " + Num(pair.FNumber) +
       ", \"effective_pixel_um\": " + Num(pair.EffectivePixelUm) +
       ", \"disc_diameter_px\": " + Num(pair.DiscDiameterPx) +
       ", \"extra_disc_diameter_px\": " + Num(pair.ExtraDiscDiameterPx) + ", \"defocus_waves\": " + Num(defocusWaves) +
       ", \"w020_waves\": " + Num(defocusWaves / (8.0 * pair.FNumber * pair.FNumber)) +
       ", \"map_scale_nm\": " + Num(pair.MapScaleNm) + "},\n";
  const TSynthSampling& s = pair.Sampling;
  j += "  \"sampling\": {\"fft_size\": " + std::to_string(s.FftSize) +
       ", \"oversampling\": " + std::to_string(s.Oversampling) + ", \"field_px\": " + std::to_string(s.FieldPx) +
       ", \"pupil_step_mm\": " + Num(s.PupilStepMm) + ", \"max_phase_step_rad\": " + Num(s.MaxPhaseStepRad) +
       ", \"max_landing_px\": " + Num(s.MaxLandingPx) + "},\n";
  // Two lists are kept apart: the terms in pair.Applied and the coefficients in pair.PupilGridFit,
  // the latter with its order and residual beside it.
  j += "  \"applied\": " + TermsJson(pair.Applied, "  ") + ",\n";
  j += "  \"pupil_grid_fit\": {\"order\": " + std::to_string(opt.TruthFitOrder) +
       ", \"rms_nm\": " + Num(pair.WavefrontRmsNm) + ", \"pv_nm\": " + Num(pair.WavefrontPvNm) +
       ", \"residual_rms_nm\": " + Num(pair.FitResidualRmsNm) +
       ",\n    \"coefficients\": " + TermsJson(pair.PupilGridFit, "    ") + "}\n";
  j += "}\n";
  return j;
}

// An empty path skips its file. The files are written in the order INTRA, EXTRA, truth, and a
// failure raises at once, so files written before it stay on disk. The keyword set is shared by
// both images; Object and Comments are replaced for each, while pixel size, binning and exposure
// stay.
void WriteSynthPairFiles(const TSynthPair& pair, const std::string& intraPath, const std::string& extraPath,
                         const std::string& truthPath, ESynthFitsFormat format) {
  TSynthFitsKeywords kw;
  kw.PixelSizeUm = pair.EffectivePixelUm;
  kw.Binning = pair.Optics.Binning;
  kw.ExposureS = pair.Options.ExposureS;
  std::string geometry =
      FmtC("D %.1f mm, f %.1f mm, obstruction %.3f, %.1f nm, defocus %.4f mm", pair.Optics.ApertureMm,
           pair.Optics.FocalLengthMm, pair.Optics.Obstruction, pair.Optics.WavelengthNm, pair.Optics.DefocusMm);
  if (!intraPath.empty()) {
    kw.Object = "synthetic star INTRA";
    kw.Comments = {"Synthetic defocused star, inside focus.", geometry};
    WriteSynthFits(intraPath, pair.Intra, format, kw);
  }
  if (!extraPath.empty()) {
    kw.Object = "synthetic star EXTRA";
    kw.Comments = {pair.Options.ExtraAsRecorded ? "Synthetic defocused star, outside focus, as a camera records it."
                                                : "Synthetic defocused star, outside focus, turned to INTRA.",
                   geometry};
    WriteSynthFits(extraPath, pair.Extra, format, kw);
  }
  if (!truthPath.empty()) {
    std::string err;
    if (!WriteFileSafely(truthPath, SynthTruthJson(pair), err))
      throw EKelvoError("The truth file could not be written: " + err);
  }
}

// Scans the text for the layout written by SynthTruthJson and is no general JSON parser. A missing
// section or bracket gives an empty result instead of an exception. The list ends at the first
// closing bracket after its start, so a mode name containing one would cut it short.
std::vector<TSynthZernikeTerm> ReadSynthTruthTerms(const std::string& json, bool pupilGridFit) {
  std::vector<TSynthZernikeTerm> terms;
  std::size_t at = json.find(pupilGridFit ? "\"pupil_grid_fit\"" : "\"applied\"");
  if (at == std::string::npos) return terms;
  at = json.find('[', at);
  // A missing opening bracket passes its npos on to end, so the one test below covers both
  // brackets.
  std::size_t end = at == std::string::npos ? at : json.find(']', at);
  if (end == std::string::npos) return terms;
  // Takes the text from behind the key to the next comma or closing brace, so "n": 4, yields 4
  // after trimming. A key found beyond the end of the list counts as missing, which keeps numbers
  // of later sections out.
  auto number = [&](std::size_t from, const char* key, double& v) {
    std::size_t k = json.find(key, from);
    if (k == std::string::npos || k > end) return false;
    k += std::strlen(key);
    std::size_t stop = json.find_first_of(",}", k);
    return TryParseFloat(Trim(json.substr(k, stop - k)), v);
  };
  // Each opening brace starts one term, which works because the entries hold no nested objects. A
  // term is added only if all three numbers parse; otherwise it is skipped and the scan goes on.
  for (std::size_t p = json.find('{', at); p != std::string::npos && p < end; p = json.find('{', p + 1)) {
    double n = 0, m = 0, v = 0;
    if (number(p, "\"n\":", n) && number(p, "\"m\":", m) && number(p, "\"value_nm\":", v))
      terms.push_back({static_cast<int>(n), static_cast<int>(m), v});
  }
  return terms;
}
