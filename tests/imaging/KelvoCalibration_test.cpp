/*
 * Checks how PNG and TIFF files become luminance images, and then the arithmetic that calibrates
 * such images. For the loader, small pictures with known samples are written to a temporary
 * folder, some are damaged by patching bytes, and LoadRasterImage must give either the expected
 * values on a 0 to 255 scale or an EKelvoError with a readable sentence. The arithmetic tests need
 * no files: they pass small arrays and TDoubleImage objects straight to the functions, with values
 * chosen so that a wrong rule gives a different number.
 */
#include "imaging/KelvoCalibration.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "tests/support/RasterTestWriter.h"
#include "tests/support/TestHelpers.h"

namespace {

// Samples run row by row with the channels of a pixel side by side. Nothing here compares their
// number with w * h * channels, so the caller must supply the right amount or, like LayoutsAgree,
// append it before writing.
TRasterTestImage Raster(int w, int h, int channels, int depth, std::vector<std::uint16_t> samples) {
  TRasterTestImage r;
  r.Width = w;
  r.Height = h;
  r.Channels = channels;
  r.BitDepth = depth;
  r.Samples = std::move(samples);
  return r;
}

// A 3 x 3 RGB test picture with distinct channels, scaled to the bit depth.
TRasterTestImage Colours(int depth) {
  std::vector<std::uint16_t> s;
  for (int i = 0; i < 9; ++i) {
    const std::uint16_t r = static_cast<std::uint16_t>(i * 20), g = static_cast<std::uint16_t>(255 - i * 7),
                        b = static_cast<std::uint16_t>(i * i);
    // Multiplying by 257 maps 0..255 exactly onto 0..65535 (255 * 257 = 65535), so dividing a
    // 16-bit sample by 257 gives back the 8-bit value without a remainder.
    for (std::uint16_t v : {r, g, b}) s.push_back(depth == 16 ? static_cast<std::uint16_t>(v * 257) : v);
  }
  return Raster(3, 3, 3, depth, s);
}

// The weights add up to 1, so a grey pixel keeps its value and white stays at 255.
double Luminance(double r, double g, double b) { return r * 0.2126 + g * 0.7152 + b * 0.0722; }

// Only EKelvoError is turned into text; any other exception reaches the test and fails it. The
// return value is ignored, so a plain false also ends as "no error".
std::string LoadError(const std::string& path) {
  TDoubleImage img;
  std::string info;
  try {
    LoadRasterImage(path, img, info);
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "no error";
}

// PNG stores its numbers with the highest byte first: 15000 is 0x3A98 and is written as 00 00 3A
// 98.
void PutBigEndian32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// Sets a tag of the first directory of a little-endian TIFF to one LONG value.
void SetTiffLong(std::string& s, std::uint16_t tag, std::uint32_t value) {
  auto get = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
  };
  auto put = [&](std::size_t at, int bytes, std::uint32_t v) {
    for (int i = 0; i < bytes; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // A fatal assertion leaves only this function, which is why it returns void; the calling test
  // carries on after it.
  ASSERT_EQ(s.substr(0, 2), "II");
  // Bytes 4 to 7 of the file hold the offset of the directory. It starts with a two-byte entry
  // count, followed by entries of 12 bytes: tag (2), type (2), value count (4) and value (4).
  const std::size_t ifd = get(4, 4), count = get(ifd, 2);
  for (std::size_t e = ifd + 2; e < ifd + 2 + 12 * count; e += 12)
    if (get(e, 2) == tag) {
      // The type has to change along with the value, because an entry stored as SHORT would be
      // read as 16 bits only.
      put(e + 2, 2, 4);  // LONG
      put(e + 4, 4, 1);
      put(e + 8, 4, value);
      return;
    }
  FAIL() << "no tag " << tag;
}

}  // namespace

TEST(RasterLoader, EightBitColourPng) {
  TTempDir dir;
  WritePngTestFile(dir.File("c.png"), Colours(8));
  TDoubleImage img;
  std::string info;
  ASSERT_TRUE(LoadRasterImage(dir.File("c.png"), img, info));
  EXPECT_EQ(info, ".png, 3 x 3 px, 8 bits per channel");
  // The image is indexed row first. Pixel 4 lies at [1][1] with r = 80, g = 227 and b = 16, which
  // gives 17.008 + 162.3504 + 1.1552 = 180.5136.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(img[i / 3][i % 3], Luminance(i * 20, 255 - i * 7, i * i), 1e-9) << i;
  // The upper-case extension must be accepted too, and info still reports it in lower case.
  WritePngTestFile(dir.File("white.PNG"), Raster(3, 3, 3, 8, std::vector<std::uint16_t>(27, 255)));
  ASSERT_TRUE(LoadRasterImage(dir.File("white.PNG"), img, info));
  EXPECT_NEAR(img[1][1], 255.0, 1e-4);
  EXPECT_EQ(info.substr(0, 5), ".png,");
}

TEST(RasterLoader, LayoutsAgree) {
  // Every decoder path gives the same luminance for the same 8-bit picture.
  TTempDir dir;
  const TRasterTestImage rgb = Colours(8);
  TRasterTestImage rgba = Raster(3, 3, 4, 8, {});
  for (std::size_t i = 0; i < 9; ++i) {
    for (int c = 0; c < 3; ++c) rgba.Samples.push_back(rgb.Samples[3 * i + static_cast<std::size_t>(c)]);
    // Alpha must not influence the result. Pixel 0 shows this best: it is pure green with alpha 0,
    // so blending by alpha would turn it black.
    rgba.Samples.push_back(static_cast<std::uint16_t>(i * 25));
  }
  WritePngTestFile(dir.File("ref.png"), rgb);
  WritePngTestFile(dir.File("interlaced.png"), rgb, true);
  WritePngTestFile(dir.File("alpha.png"), rgba);
  WritePngTestFile(dir.File("sixteen.png"), Colours(16));
  WriteTiffTestFile(dir.File("plain.tif"), rgb);
  // The number is the TIFF compression code: 1 is none, 5 is LZW and 8 is deflate.
  WriteTiffTestFile(dir.File("lzw.tiff"), rgb, false, 5);
  WriteTiffTestFile(dir.File("deflate.tif"), rgb, false, 8);
  WriteTiffTestFile(dir.File("separate.tif"), Colours(16), true);
  WriteTiffTestFile(dir.File("alpha.tif"), rgba);
  WriteTiffTestFile(dir.File("tiled.tif"), rgb, false, 1, false, true);
  TDoubleImage ref, img;
  std::string info;
  ASSERT_TRUE(LoadRasterImage(dir.File("ref.png"), ref, info));
  for (const char* name : {"interlaced.png", "alpha.png", "sixteen.png", "plain.tif", "lzw.tiff", "deflate.tif",
                           "separate.tif", "alpha.tif", "tiled.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(LoadRasterImage(dir.File(name), img, info));
    // Exact equality is intended, for the 16-bit files as well, since their samples are whole
    // multiples of 257.
    EXPECT_EQ(img, ref);
    // This also matches the 16-bit files, whose text reads "more than 8 bits per channel".
    EXPECT_NE(info.find("8 bits per channel"), std::string::npos) << info;
  }
}

TEST(RasterLoader, SixteenBitGreyKeepsItsPrecision) {
  TTempDir dir;
  std::vector<std::uint16_t> s(16, 1000);
  // With four pixels to a row, s[5] is img[1][1] and s[6] is img[1][2].
  s[5] = 65535;
  s[6] = 0;
  const TRasterTestImage grey = Raster(4, 4, 1, 16, s);
  WriteTiffTestFile(dir.File("g.tif"), grey);
  WritePngTestFile(dir.File("g.png"), grey);
  WriteTiffTestFile(dir.File("gs.tif"), grey, true);
  // 1000 / 257 is about 3.891; a loader that went through 8 bits would give a whole number such as
  // 4.
  const double expected = static_cast<double>(1000.0f / 257.0f) * (0.2126 + 0.7152 + 0.0722);
  for (const char* name : {"g.tif", "g.png", "gs.tif"}) {
    SCOPED_TRACE(name);
    TDoubleImage img;
    std::string info;
    ASSERT_TRUE(LoadRasterImage(dir.File(name), img, info));
    EXPECT_NEAR(img[0][0], expected, 1e-6);
    EXPECT_NEAR(img[1][1], 255.0, 1e-4);
    EXPECT_EQ(img[1][2], 0.0);
    EXPECT_EQ(info.substr(info.find(',')), ", 4 x 4 px, more than 8 bits per channel (16-bit precision kept)");
  }
  // Minimum-is-white grey turns the values round.
  WriteTiffTestFile(dir.File("w.tif"), Raster(3, 3, 1, 8, std::vector<std::uint16_t>(9, 0)), false, 1, true);
  TDoubleImage img;
  std::string info;
  ASSERT_TRUE(LoadRasterImage(dir.File("w.tif"), img, info));
  EXPECT_NEAR(img[2][2], 255.0, 1e-4);
}

TEST(RasterLoader, RefusalsAndOtherFormats) {
  TTempDir dir;
  WritePngTestFile(dir.File("small.png"), Raster(2, 100, 1, 8, std::vector<std::uint16_t>(200, 9)));
  EXPECT_EQ(LoadError(dir.File("small.png")), "The image is too small.");
  WriteTiffTestFile(dir.File("small.tif"), Raster(100, 2, 1, 8, std::vector<std::uint16_t>(200, 9)));
  EXPECT_EQ(LoadError(dir.File("small.tif")), "The image is too small.");
  // The image and the text start out filled, so the checks below show that a refused format
  // empties the image and does not leave an earlier picture in place.
  TDoubleImage img(2, 2, 5.0);
  std::string info = "x";
  // The file does not exist, yet the answer is false and not an exception: the extension decides
  // before the file matters. For missing.png, a format the loader does handle, the error names the
  // file.
  EXPECT_FALSE(LoadRasterImage(dir.File("nothing.bmp"), img, info));
  EXPECT_TRUE(img.Empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("nothing.bmp")));
  EXPECT_NE(LoadError(dir.File("missing.png")).find("missing.png"), std::string::npos);
}

TEST(RasterLoader, DamagedFilesGiveASentence) {
  TTempDir dir;
  WritePngTestFile(dir.File("ok.png"), Raster(64, 64, 3, 8, std::vector<std::uint16_t>(64 * 64 * 3, 77)));
  const std::string good = ReadWholeFile(dir.File("ok.png"));
  WriteWholeFile(dir.File("cut.png"), good.substr(0, good.size() / 2));
  WriteWholeFile(dir.File("junk.png"), "this is no picture at all");
  WriteWholeFile(dir.File("junk.tif"), "II*\0garbage garbage garbage");
  WriteWholeFile(dir.File("empty.tiff"), "");
  // A header claiming 15000 x 15000 pixels over a few bytes of data.
  std::string lie = good;
  PutBigEndian32(lie, 16, 15000);
  PutBigEndian32(lie, 20, 15000);
  // The header checksum covers 17 bytes from offset 12, the chunk type (4) and its data (13), and
  // is stored at offset 29. Without a new checksum the file would count as corrupt before its
  // claimed size was ever considered.
  PutBigEndian32(lie, 29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(lie.data() + 12), 17)));
  WriteWholeFile(dir.File("lie.png"), lie);
  for (const char* name : {"cut.png", "junk.png", "junk.tif", "empty.tiff", "lie.png"}) {
    SCOPED_TRACE(name);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string e = LoadError(dir.File(name));
    EXPECT_NE(e, "no error");
    EXPECT_NE(e.find(name), std::string::npos) << e;
    // The time limit catches a loader that works through the claimed pixels, 675 million bytes for
    // lie.png, before it notices that the data is missing.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  EXPECT_NE(LoadError(dir.File("lie.png")).find("more than its data can hold"), std::string::npos);
}

TEST(RasterLoader, GiantHeaderSizesAreRefusedBeforeAnyPixelMemory) {
  // Sizes whose byte counts overflow 64-bit numbers: refused as too large
  // before anything is sized by them.
  TTempDir dir;
  WritePngTestFile(dir.File("ok.png"), Raster(3, 3, 3, 8, std::vector<std::uint16_t>(27, 77)));
  std::string png = ReadWholeFile(dir.File("ok.png"));
  PutBigEndian32(png, 16, 0x7fffffff);
  PutBigEndian32(png, 20, 0x7fffffff);
  PutBigEndian32(png, 29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  WriteWholeFile(dir.File("giant.png"), png);
  WriteTiffTestFile(dir.File("ok.tif"), Raster(3, 3, 1, 8, std::vector<std::uint16_t>(9, 77)));
  std::string tif = ReadWholeFile(dir.File("ok.tif"));
  // Width times length is 2^62 pixels, and at eight bytes for a double that makes 2^65 bytes, more
  // than 64 bits can hold. Each side alone already exceeds a signed 32-bit int.
  SetTiffLong(tif, 256, 0x80000000u);  // width
  SetTiffLong(tif, 257, 0x80000000u);  // length
  SetTiffLong(tif, 278, 0xffffffffu);  // rows per strip: all in one
  WriteWholeFile(dir.File("giant.tif"), tif);
  for (const char* name : {"giant.png", "giant.tif"}) {
    SCOPED_TRACE(name);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadError(dir.File(name)), "The image is too large for this application.");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

TEST(CalibrationArithmetic, MedianOfSingles) {
  struct Case {
    std::vector<float> v;
    double median;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An even count takes the mean of the two middle values, and an empty array gives 0. A NaN is
  // not dropped but ranks above the numbers: {1, nan, 2} gives 2, where leaving it out would give
  // 1.5.
  const std::vector<Case> cases = {
      {{3, 1, 2}, 2},
      {{4, 1, 3, 2}, 2.5},
      {{}, 0},
      {{7}, 7},
      {{5, 5, 5, 1}, 5},
      {{-1, -3}, -2},
      {{1, nan, 2}, 2},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 5},
      {{1e30f, -1e30f, 0, 2}, 1},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.v;
    EXPECT_EQ(MedianOfSingles(v.data(), static_cast<int>(v.size())), c.median);
  }
  std::vector<float> v = {5, 3, 9, 1, 7};
  // The last argument is a rank counted from 0 in ascending order: of 1, 3, 5, 7, 9, rank 3 is 7.
  // The calls share one array, so a selection may reorder it but must not lose a value.
  EXPECT_EQ(QuickSelectSingle(v.data(), 5, 0), 1.0f);
  EXPECT_EQ(QuickSelectSingle(v.data(), 5, 4), 9.0f);
  EXPECT_EQ(QuickSelectSingle(v.data(), 5, 3), 7.0f);
}

TEST(CalibrationArithmetic, QuickSortDoubles) {
  std::vector<double> v = {3, -1, 2, 8, 0, 2};
  // Both bounds are inclusive: only indices 1 to 4 are sorted, and the outer 3 and 2 stay where
  // they are.
  QuickSortDoubles(v.data(), 1, 4);
  EXPECT_EQ(v, (std::vector<double>{3, -1, 0, 2, 8, 2}));
  // Sorted input of a million values: no deep recursion, no quadratic time.
  std::vector<double> big(1000000);
  // The values climb from 0 to 999 a thousand times over, which gives long rising runs and a
  // thousand copies of each value, both hard on a quicksort with a poor pivot.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i % 1000);
  QuickSortDoubles(big.data(), 0, static_cast<int>(big.size()) - 1);
  EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
}

TEST(CalibrationArithmetic, ImageMedian) {
  TDoubleImage nan(5, 5, std::nan(""));
  EXPECT_EQ(ImageMedian(nan), 0.0);
  EXPECT_EQ(ImageMedian(TDoubleImage()), 0.0);
  TDoubleImage small(4, 1);
  small[0][0] = 4;
  small[0][1] = std::numeric_limits<double>::infinity();
  small[0][2] = 1;
  small[0][3] = 2;
  // Infinity is left out, so the median is taken from 1, 2 and 4. If it counted as a value, the
  // result would be 3.
  EXPECT_EQ(ImageMedian(small), 2.0);
  small[0][1] = 3;
  EXPECT_EQ(ImageMedian(small), 2.5);
  // 2000 x 2000: every second row and column is sampled.
  TDoubleImage big(2000, 2000, 100.0);
  // Only a quarter of the pixels become 1, so the full median would still be 100. The expected 1
  // appears only if the even rows and columns alone are sampled.
  for (int y = 0; y < 2000; y += 2)
    for (int x = 0; x < 2000; x += 2) big[y][x] = 1.0;
  EXPECT_EQ(ImageMedian(big), 1.0);
  TDoubleImage under(999, 1000, 100.0);  // below a million pixels: all taken
  for (int y = 0; y < 1000; y += 2)
    for (int x = 0; x < 999; x += 2) under[y][x] = 1.0;
  EXPECT_EQ(ImageMedian(under), 100.0);
}

TEST(CalibrationArithmetic, DarkScaleFactor) {
  struct Case {
    double tD, tB, tI, k;
  };
  // The ordinary rows follow k = (tI - tB) / (tD - tB), as in (35 - 10) / (60 - 10) = 0.5. A
  // negative result becomes 0, and 0.985 is raised to 1 while 0.979 stays. Times that allow no
  // sensible ratio, such as zero, negative or NaN values or tB not below tD, give 1.
  const std::vector<Case> cases = {
      {60, 0, 30, 0.5},  {60, 0, 61, 1.0},    {60, 70, 30, 1.0},     {60, 0.001, 0.0005, 0.0},
      {0, 0, 30, 1.0},   {60, 0, 0, 1.0},     {60, -1, 30, 1.0},     {60, 60, 30, 1.0},
      {60, 10, 35, 0.5}, {100, 0, 98.5, 1.0}, {100, 0, 97.9, 0.979}, {60, 0, std::nan(""), 1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(DarkScaleFactor(c.tD, c.tB, c.tI), c.k) << c.tD << " " << c.tB << " " << c.tI;
}

TEST(CalibrationArithmetic, NormaliseFlat) {
  TDoubleImage flat(5, 5, 1000.0);
  flat[0][0] = 30;
  flat[0][1] = 50;
  flat[0][2] = std::nan("");
  flat[0][3] = std::numeric_limits<double>::infinity();
  flat[0][4] = 2000;
  TDoubleImage n;
  double level = 0;
  int low = 0;
  // The level is the median, 1000, and each pixel is divided by it. 30 would give 0.03, which is
  // too low, so it becomes a neutral 1 and is counted in low together with the NaN and the
  // infinity; 50 gives 0.05 and is still used.
  NormaliseFlat(n, flat, level, low);
  EXPECT_EQ(level, 1000.0);
  EXPECT_EQ(n[0][0], 1.0);
  EXPECT_EQ(n[0][1], 0.05);
  EXPECT_EQ(n[0][2], 1.0);
  EXPECT_EQ(n[0][3], 1.0);
  EXPECT_EQ(n[0][4], 2.0);
  EXPECT_EQ(n[3][3], 1.0);
  EXPECT_EQ(low, 3);
  TDoubleImage dark(3, 3, -5.0);
  try {
    NormaliseFlat(n, dark, level, low);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(),
                 "The flat level (median -5) is not positive - flat dark brighter than the flat, or an empty flat?");
  }
}

TEST(CalibrationArithmetic, ApplyCalibration) {
  TDoubleImage img(2, 1);
  img[0][0] = 100;
  img[0][1] = 50;
  TDoubleImage a(2, 1, 10.0), b(2, 1, 4.0), f(2, 1, 2.0), none;
  TDoubleImage x = img;
  // An empty image means that its step is skipped, so the factor 3 has nothing to scale and the
  // picture stays as it was.
  ApplyCalibration(x, none, none, 3, none);
  EXPECT_EQ(x, img);
  ApplyCalibration(x, none, none, 3, f);
  EXPECT_EQ(x[0][0], 50.0);
  EXPECT_EQ(x[0][1], 25.0);
  x = img;
  // Both images are subtracted, the second scaled by the factor, before the division: (100 - 10 -
  // 2) / 2 = 44 and (50 - 10 - 2) / 2 = 19.
  ApplyCalibration(x, a, b, 0.5, f);
  EXPECT_EQ(x[0][0], (100 - 10 - 0.5 * 4) / 2);
  EXPECT_EQ(x[0][1], (50 - 10 - 0.5 * 4) / 2);
  TDoubleImage wrong(3, 1, 1.0);
  x = img;
  EXPECT_THROW(ApplyCalibration(x, wrong, none, 1, none), EKelvoError);
  // The size mismatch must be found before the first pixel is changed, so the caller keeps an
  // intact image after the exception.
  EXPECT_EQ(x, img);
}
