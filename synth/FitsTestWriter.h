// A small FITS writer for tests: every BITPIX (8, 16, 32, -32, -64), BSCALE and
// BZERO, cubes of planes, arbitrary header cards (ROWORDER, BAYERPAT, EXPTIME, ...)
// and deliberately broken files (no END, no padding, truncated data).
#pragma once

#include <string>
#include <vector>

// One 80-character header card. Numbers are right-aligned in columns 11 to 30,
// strings are quoted with doubled apostrophes, as the FITS standard writes them.
std::string FitsCard(const std::string& keyword, const std::string& valueText, const std::string& comment = "");
std::string FitsIntCard(const std::string& keyword, long long value);
std::string FitsFloatCard(const std::string& keyword, double value);  // 17 significant digits
std::string FitsStringCard(const std::string& keyword, const std::string& text);
std::string FitsLogicalCard(const std::string& keyword, bool value);
// Any text, cut or padded with blanks to 80 characters.
std::string FitsRawCard(const std::string& text);

struct TFitsTestImage {
  int Bitpix = 16;
  std::vector<long long> Axes;  // NAXIS1, NAXIS2, ... (NAXIS = their number)
  // Stored sample values in file order (NAXIS1 fastest); each is rounded and
  // clamped to the integer type of BITPIX, or stored as float or double.
  std::vector<double> Stored;
  bool WriteScale = false;  // BSCALE and BZERO cards
  double BScale = 1.0;
  double BZero = 0.0;
  std::vector<std::string> ExtraCards;  // after the mandatory cards
  bool WriteSimple = true;              // SIMPLE = T as the first card
  bool WriteEnd = true;
  bool PadHeader = true;
  bool PadData = true;
  long long TruncateBy = 0;  // bytes cut off the end of the file
};

std::string BuildFitsBytes(const TFitsTestImage& image);
void WriteFitsTestFile(const std::string& path, const TFitsTestImage& image);

// A 2-D image or a cube of `planes` planes of width x height stored values.
TFitsTestImage FitsTestImage(int bitpix, int width, int height, const std::vector<double>& stored, int planes = 1);
// Stored values that give the wanted physical values (v - BZero) / BScale.
std::vector<double> FitsStoredFromPhysical(const std::vector<double>& physical, double bscale, double bzero);
// Replaces the card of the same keyword in the primary header of the file,
// or adds the card before END (the header block must have room for it).
void SetFitsHeaderCard(const std::string& path, const std::string& card);
