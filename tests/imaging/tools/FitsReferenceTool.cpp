// Writes reference FITS files with cfitsio and, beside each, what cfitsio reads
// back from it: "<name>.ref" holds three int64 axis lengths (NAXIS1, NAXIS2,
// NAXIS3 or 1) followed by every pixel as a double in file order, undefined
// (BLANK) pixels of integer images as 0, NaN of float images as NaN.
//   fits_reference_tool <output folder>
#include <fitsio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Set once in main before the first Make; it is empty or ends in a slash, so file names can be
// appended directly.
std::string gDir;
// Counts failed writes and reads; main turns a count above zero into exit code 1.
int gFailures = 0;

// Reports a failure and lets the program go on, so one run can list several files that went wrong.
void Check(int status, const std::string& what) {
  if (status == 0) return;
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  std::fprintf(stderr, "%s: %s\n", what.c_str(), text);
  ++gFailures;
}

// Reads the whole file back with cfitsio and writes the .ref file.
void WriteReference(const std::string& name) {
  const std::string path = gDir + name + ".fits";
  fitsfile* f = nullptr;
  // cfitsio calls take this status and do nothing once it holds an error, so the first failure
  // survives the chain and one Check at the end is enough.
  int status = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  int naxis = 0;
  long axes[3] = {1, 1, 1};
  fits_get_img_dim(f, &naxis, &status);
  fits_get_img_size(f, 3, axes, &status);
  // A two-dimensional image counts as one plane, so the product below and the third length in the
  // .ref file stay right.
  if (naxis < 3) axes[2] = 1;
  const long n = axes[0] * axes[1] * axes[2];
  std::vector<double> values(static_cast<std::size_t>(n));
  std::vector<char> nulls(static_cast<std::size_t>(n));
  int anynul = 0, bitpix = 0;
  fits_get_img_type(f, &bitpix, &status);
  // In FITS a positive BITPIX means integer samples and a negative one floating point. Only the
  // integer branch fills nulls; for float images it keeps its initial zeros, and the loop further
  // down changes nothing.
  if (bitpix > 0) {
    // Pixel numbers in cfitsio start at 1. Undefined pixels are flagged in nulls instead of being
    // replaced in values.
    fits_read_imgnull(f, TDOUBLE, 1, n, values.data(), nulls.data(), &anynul, &status);
  } else {
    // Floating-point samples: NaN stays NaN (a null value of 0 turns the checks off).
    double nulval = 0;
    fits_read_img(f, TDOUBLE, 1, n, &nulval, values.data(), &anynul, &status);
  }
  fits_close_file(f, &status);
  Check(status, "reading " + path);
  for (long i = 0; i < n; ++i)
    if (nulls[static_cast<std::size_t>(i)]) values[static_cast<std::size_t>(i)] = 0.0;
  std::FILE* out = std::fopen((gDir + name + ".ref").c_str(), "wb");
  // The width of long differs between platforms, so the lengths are stored as 64-bit integers: 24
  // bytes, then 8 for each pixel. The 7 x 5 image u8 gives 24 + 280 = 304 bytes, in the byte order
  // of the machine.
  const std::int64_t dims[3] = {axes[0], axes[1], axes[2]};
  std::fwrite(dims, sizeof dims, 1, out);
  std::fwrite(values.data(), sizeof(double), values.size(), out);
  std::fclose(out);
}

// Creates name.fits with cfitsio; `extra` adds keywords, then the physical
// values are written as doubles (cfitsio applies its own scaling).
template <class Extra>
void Make(const std::string& name, int bitpix, std::vector<long> axes, const std::vector<double>& physical,
          Extra extra) {
  // The leading ! tells cfitsio to overwrite an existing file; without it a second run into the
  // same folder would fail.
  const std::string path = "!" + gDir + name + ".fits";
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_file(&f, path.c_str(), &status);
  fits_create_img(f, bitpix, static_cast<int>(axes.size()), axes.data(), &status);
  // Runs before the pixels are written, because a scaling set here has to apply to them.
  extra(f, status);
  std::vector<double> v = physical;
  fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(v.size()), v.data(), &status);
  fits_close_file(f, &status);
  Check(status, "writing " + name);
  // Comes after the close, so that the finished file is what gets read back.
  WriteReference(name);
}

void NoExtra(fitsfile*, int&) {}

// Takes a plain function pointer, so the lambdas passed in must not capture anything.
std::vector<double> Values(std::size_t n, double (*gen)(std::size_t)) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = gen(i);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fits_reference_tool <output folder>\n");
    return 2;
  }
  gDir = argv[1];
  if (!gDir.empty() && gDir.back() != '/') gDir += '/';

  Make("u8", BYTE_IMG, {7, 5}, Values(35, [](std::size_t i) { return static_cast<double>((i * 37) % 256); }), NoExtra);
  // The steps run from -32768 to -32768 + 35 * 1872 = 32752, nearly the whole signed 16-bit range.
  Make("i16", SHORT_IMG, {9, 4}, Values(36, [](std::size_t i) { return -32768.0 + static_cast<double>(i) * 1872.0; }),
       NoExtra);
  Make("u16", USHORT_IMG, {8, 6},
       Values(48, [](std::size_t i) { return i == 47 ? 65535.0 : static_cast<double>(i * 1365); }), NoExtra);
  Make("i32", LONG_IMG, {5, 5},
       Values(25, [](std::size_t i) { return -2147483648.0 + static_cast<double>(i) * 178956970.0; }), NoExtra);
  // 11 * 390451572 = 4294967292, 3 below the largest unsigned 32-bit number.
  Make("u32", ULONG_IMG, {4, 3}, Values(12, [](std::size_t i) { return static_cast<double>(i) * 390451572.0; }),
       NoExtra);
  Make("f32", FLOAT_IMG, {6, 3},
       Values(18, [](std::size_t i) { return i == 4 ? NAN : std::sin(static_cast<double>(i)) * 1e3; }), NoExtra);
  Make("f64", DOUBLE_IMG, {3, 7},
       Values(21, [](std::size_t i) { return std::exp(static_cast<double>(i) - 10.0) - 0.5; }), NoExtra);
  // The physical values run from 97 to 106.5 in steps of 0.5, so the stored numbers (value - 100)
  // / 0.5 are the whole numbers -6 to 13 and nothing is lost in rounding.
  Make("scaled", SHORT_IMG, {5, 4}, Values(20, [](std::size_t i) { return 100.0 + 0.5 * static_cast<double>(i) - 3; }),
       [](fitsfile* f, int& status) {
         double bscale = 0.5, bzero = 100.0;
         fits_write_key(f, TDOUBLE, "BSCALE", &bscale, "scale", &status);
         fits_write_key(f, TDOUBLE, "BZERO", &bzero, "offset", &status);
         // The two keywords describe the scaling to later readers; this call makes the open file
         // use it for the write that follows.
         fits_set_bscale(f, bscale, bzero, &status);
       });
  Make("blank", SHORT_IMG, {6, 2},
       Values(12, [](std::size_t i) { return i % 5 == 0 ? -999.0 : static_cast<double>(i); }),
       [](fitsfile* f, int& status) {
         long blank = -999;
         fits_write_key(f, TLONG, "BLANK", &blank, "undefined", &status);
       });
  Make("roworder", SHORT_IMG, {4, 5}, Values(20, [](std::size_t i) { return static_cast<double>(i * 11); }),
       [](fitsfile* f, int& status) {
         // The keyword is only recorded: the pixels are written and read back in file order, with
         // no flip.
         char order[] = "BOTTOM-UP";
         fits_write_key(f, TSTRING, "ROWORDER", order, "first row is the bottom", &status);
       });
  Make("cube", SHORT_IMG, {6, 4, 3},
       Values(72, [](std::size_t i) { return static_cast<double>(i * 3 + i / 24 * 1000); }), NoExtra);
  Make("bayer", USHORT_IMG, {6, 6},
       Values(36, [](std::size_t i) { return static_cast<double>(1000 + (i * 97) % 500); }),
       [](fitsfile* f, int& status) {
         char pattern[] = "RGGB";
         fits_write_key(f, TSTRING, "BAYERPAT", pattern, "", &status);
       });
  Make("header", FLOAT_IMG, {3, 3}, Values(9, [](std::size_t i) { return static_cast<double>(i) / 4; }),
       [](fitsfile* f, int& status) {
         // A header block holds 36 cards of 80 characters, so 60 history cards need more than one
         // block.
         for (int i = 0; i < 60; ++i) fits_write_history(f, "a long history to span several header blocks", &status);
         double exptime = 30.0;
         fits_write_key(f, TDOUBLE, "EXPTIME", &exptime, "seconds", &status);
         // FITS doubles an apostrophe inside a quoted string, so a reader must undo that and also
         // keep the two inner spaces.
         char object[] = "O'Neil's  star";
         fits_write_key(f, TSTRING, "OBJECT", object, "", &status);
         double pix = 3.76;
         fits_write_key(f, TDOUBLE, "XPIXSZ", &pix, "um", &status);
         int bin = 2;
         fits_write_key(f, TINT, "XBINNING", &bin, "", &status);
         fits_write_comment(f, "it's a comment with = and ' in it", &status);
       });
  Make("large", USHORT_IMG, {1000, 700},
       Values(700000, [](std::size_t i) { return static_cast<double>((i * 2654435761u) % 65536); }), NoExtra);
  return gFailures == 0 ? 0 : 1;
}
