// Every format pattern and picture the program uses, pinned to its text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of a table, used both for percent patterns and for digit pictures; integer literals in
// the value column become doubles.
struct TPatternCase {
  const char* pattern;
  double value;
  const char* expected;
};

TEST(FormatPatterns, FloatConversions) {
  // The rules differ from C's printf in several places. The precision of %e counts significant
  // digits, so %.6e writes 1.23457 and not 1.234570, with a capital E and at least three exponent
  // digits. A bare %f means two decimals. %g drops trailing zeros and pads no exponent, as in
  // 1.23E3, and turns to an exponent at 1E-6 but not yet at 0.00001. A negative value that rounds
  // to zero loses its sign: -0.001 gives 0.00.
  const TPatternCase cases[] = {
      {"%.0f", 2.5, "3"},  // halves round away from zero
      {"%.0f", -2.5, "-3"},
      {"%.0f", 1234.4, "1234"},
      {"%.1f", 0.25, "0.3"},
      {"%.2f", 0.125, "0.13"},
      {"%.2f", 1.005, "1.00"},  // 1.005 is below the tie in binary
      {"%.2f", -0.001, "0.00"},
      {"%.3f", 3.14159, "3.142"},
      {"%.3f", 1e6, "1000000.000"},
      {"%.4f", 0.00016, "0.0002"},
      {"%.5f", 1.0 / 3, "0.33333"},
      {"%.6f", 2.0 / 3, "0.666667"},
      {"%.8f", 1.5e-7, "0.00000015"},
      {"%8.3f", 3.5, "   3.500"},
      {"%9.3f", -12.25, "  -12.250"},
      {"%12.2f", 1234.5, "     1234.50"},
      {"%6.1f%%", 12.34, "  12.3%"},
      {"%f", 1.0, "1.00"},
      {"%.6e", 0.00123457, "1.23457E-003"},
      {"%.6e", 123456789.0, "1.23457E+008"},
      {"%.6e", 0.0, "0.00000E+000"},
      {"%.6e", -1.0, "-1.00000E+000"},
      {"%.6e", 9.999996, "1.00000E+001"},  // carry into the exponent
      {"%.2e", 1234.5, "1.2E+003"},
      {"%.2e", 1e-120, "1.0E-120"},
      {"%.3g", 0.125, "0.125"},
      {"%.3g", 2.0, "2"},
      {"%.3g", 1234.0, "1.23E3"},
      {"%.4g", 0.5, "0.5"},
      {"%.4g", 1234.5, "1235"},
      {"%.4g", 12345.0, "1.235E4"},
      {"%.4g", 0.000123456, "0.0001235"},
      {"%.4g", -0.25, "-0.25"},
      {"%.6g", 1.0 / 3, "0.333333"},
      {"%.8g", 2.349952, "2.349952"},
      {"%.8g", -2.35, "-2.35"},
      {"%g", 0.0, "0"},
      {"%g", 1e-5, "0.00001"},
      {"%g", 1e-6, "1E-6"},
      {"%g", 1e15, "1E15"},
      {"%g", 1234567.0, "1234567"},
      {"%g", 0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FmtC(c.pattern, c.value), c.expected) << c.pattern << " " << c.value;
}

TEST(FormatPatterns, IntegersStringsAndWidths) {
  EXPECT_EQ(FmtC("%d", 42), "42");
  EXPECT_EQ(FmtC("%d", -7), "-7");
  // The bar after the field makes the padding visible in a failure message and marks where the
  // field ends.
  EXPECT_EQ(FmtC("%8d|", 2500), "    2500|");
  EXPECT_EQ(FmtC("%20d|", 12LL), "                  12|");
  // A precision on an integer is a least digit count, filled with zeros on the left.
  EXPECT_EQ(FmtC("%.3d", 7), "007");
  EXPECT_EQ(FmtC("%x", 255), "FF");
  // The smallest 64-bit value has no positive counterpart, so code that negates first would
  // overflow. It is written as -max - 1 because the literal 9223372036854775808 does not fit a
  // long long.
  EXPECT_EQ(FmtC("%d", static_cast<long long>(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(FmtC("%s and %s", "INTRA", std::string("EXTRA")), "INTRA and EXTRA");
  EXPECT_EQ(FmtC("%8s|%7s|%9s|%11s|%12s|", "Count", "Self %", "a", "b", "c"),
            "   Count| Self %|        a|          b|           c|");
  EXPECT_EQ(FmtC("%-38s|", "Phase"), "Phase                                 |");
  // Each column is the text plus its padding: 1 + 23 = 24 for c, 1 + 39 = 40 for d and 1 + 61 = 62
  // for e.
  EXPECT_EQ(FmtC("%-6s|%-8s|%-24s|%-40s|%-62s|", "a", "b", "c", "d", "e"),
            std::string("a     |b       |c") + std::string(23, ' ') + "|d" + std::string(39, ' ') + "|e" +
                std::string(61, ' ') + "|");
  EXPECT_EQ(FmtC("%s", "longer than the width"), "longer than the width");
  // On a string the precision is an upper limit and cuts the text.
  EXPECT_EQ(FmtC("%.3s", "abcdef"), "abc");
  EXPECT_EQ(FmtC("100%% done"), "100% done");
  EXPECT_EQ(FmtC("%d x %d px", 640, 480), "640 x 480 px");
}

TEST(FormatPatterns, NonFiniteValuesAndSeparators) {
  // Precision and conversion letter play no part for non-finite values, and positive infinity
  // carries an explicit plus sign.
  EXPECT_EQ(FmtC("%.3f", kNaN), "Nan");
  EXPECT_EQ(FmtC("%.3f", kInf), "+Inf");
  EXPECT_EQ(FmtC("%.6e", -kInf), "-Inf");
  EXPECT_EQ(FmtC("%g", kNaN), "Nan");

  // The separator outlives this call and changes what Fmt, FormatFloat and FloatToStr return,
  // while the variants ending in C ignore it. It must be set back to '.' before the test ends, or
  // later display texts would have commas. The EXPECT checks in between do not leave the function
  // on failure, so the reset is still reached.
  SetDisplayDecimalSeparator(',');
  EXPECT_EQ(Fmt("%.2f nm", 1.5), "1,50 nm");
  EXPECT_EQ(Fmt("%.6e", 0.00123457), "1,23457E-003");
  EXPECT_EQ(Fmt("%.3g", 0.125), "0,125");
  EXPECT_EQ(FormatFloat("0.00", 1.5), "1,50");
  EXPECT_EQ(FloatToStr(2.5), "2,5");
  EXPECT_EQ(FmtC("%.2f", 1.5), "1.50");  // machine texts keep '.'
  EXPECT_EQ(FormatFloatC("0.00", 1.5), "1.50");
  SetDisplayDecimalSeparator('.');
  EXPECT_EQ(Fmt("%.2f", 1.5), "1.50");
}

TEST(FormatPatterns, MismatchedPatternsRaise) {
  // Three ways to raise: fewer arguments than conversions, a pattern that ends before its
  // conversion letter, and an unknown letter.
  EXPECT_THROW(FmtC("%d and %d", 1), EKelvoError);
  EXPECT_THROW(FmtC("%.2", 1.0), EKelvoError);
  EXPECT_THROW(FmtC("%q", 1), EKelvoError);
}

TEST(FormatPictures, EveryPictureOfTheProgram) {
  // In a picture 0 is a digit that is always written and # one that is dropped when it is a
  // trailing zero: 2.0 under 0.# gives 2, with the point gone too, but 1.0 under 0.0# gives 1.0.
  // Sections split by semicolons serve positive, negative and zero values. A value that rounds to
  // zero takes the zero section, so 0.01 gives 0.0 and not +0.0; with only two sections zero uses
  // the first. E+00 sets at least two exponent digits: 9.9996e99 rounds up to 1.000E+100.
  const TPatternCase cases[] = {
      {"0", 2.5, "3"},
      {"0", -0.4, "0"},
      {"00", 5, "05"},
      {"00", 123, "123"},
      {"#", 12.6, "13"},
      {"#", 0, ""},
      {"0.0", 0.25, "0.3"},
      {"0.0", -0.04, "0.0"},
      {"0.0", -0.06, "-0.1"},
      {"0.00", 3.14159, "3.14"},
      {"0.000", 1.23456, "1.235"},
      {"0.000", -2, "-2.000"},
      {"0.0000", 0.5, "0.5000"},
      {"0.00000", 1.0 / 3, "0.33333"},
      {"0.000000", 2.0 / 3, "0.666667"},
      {"0.#", 2.0, "2"},
      {"0.#", 2.25, "2.3"},
      {"0.##", 2.5, "2.5"},
      {"0.###", 2.0, "2"},
      {"0.###", 0.1234, "0.123"},
      {"0.###", 2.5, "2.5"},
      {"0.0#", 1.0, "1.0"},
      {"0.0#", 1.234, "1.23"},
      {"0.0##", 1.2, "1.2"},
      {"0.0###", 1.23456, "1.2346"},
      {"+0.0;-0.0;0.0", 0.26, "+0.3"},
      {"+0.0;-0.0;0.0", -0.26, "-0.3"},
      {"+0.0;-0.0;0.0", 0.01, "0.0"},
      {"+0.00;-0.00;0.00", -1.234, "-1.23"},
      {"+0.000;-0.000;0.000", 1.5, "+1.500"},
      {"+0.000;-0.000;0.000", -1.5, "-1.500"},
      {"+0.000;-0.000;0.000", 0, "0.000"},
      {"+0.000;-0.000;0.000", -0.0001, "0.000"},
      {"+0.000;-0.000", 0, "+0.000"},
      {"+0.000;-0.000", -0.25, "-0.250"},
      {"+0.0000;-0.0000;0.0000", 12.5, "+12.5000"},
      {"+0.0000;-0.0000", -3, "-3.0000"},
      {"+0.00000;-0.00000;0.00000", 0.000004, "0.00000"},
      {"+0.000000;-0.000000", 1e-6, "+0.000001"},
      {"0.000E+00", 12345.0, "1.235E+04"},
      {"0.000E+00", 0.000123456, "1.235E-04"},
      {"0.000E+00", 0.0, "0.000E+00"},
      {"0.000E+00", -2.5e-7, "-2.500E-07"},
      {"0.0000E+00", 1.0, "1.0000E+00"},
      {"0.##E+00", 1500.0, "1.5E+03"},
      {"0.###E+00", 1e-10, "1E-10"},
      {"0.000E+00", 9.9996e99, "1.000E+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatC(c.pattern, c.value), c.expected) << c.pattern << " " << c.value;
  EXPECT_EQ(FormatFloatC("0.00", kNaN), "Nan");
  // Text in single quotes is copied as it stands, without the quotes.
  EXPECT_EQ(FormatFloatC("0.00 'nm'", 1.0), "1.00 nm");
}

TEST(FloatToStr, GeneralFormat) {
  EXPECT_EQ(FloatToStrC(0.1), "0.1");
  EXPECT_EQ(FloatToStrC(100), "100");
  EXPECT_EQ(FloatToStrC(-2.5), "-2.5");
  EXPECT_EQ(FloatToStrC(1e-7), "1E-7");
  EXPECT_EQ(FloatToStrC(1.0 / 3), "0.333333333333333");
  // At 15 significant digits the tail 678 of this number is rounded away, which turns ...345 into
  // ...346.
  EXPECT_EQ(FloatToStrC(123456789012345678.0), "1.23456789012346E17");
  EXPECT_EQ(FloatToStrC(3.008), "3.008");
  EXPECT_EQ(FloatToStrG(1.0 / 3, 10, '.'), "0.3333333333");
  // The number has 13 digits before the point, more than the 10 allowed, so it gets an exponent;
  // the tenth digit is a zero and is dropped.
  EXPECT_EQ(FloatToStrG(1234567890123.0, 10, '.'), "1.23456789E12");
  EXPECT_EQ(FloatToStrC(kNaN), "Nan");
  // 15 significant digits read back to the same text.
  double v = 0;
  // The sum is slightly above 0.3 in binary, but 15 digits print it as 0.3. So the text survives
  // the round trip although v need not be the same double. ASSERT stops here if nothing was read
  // into v.
  ASSERT_TRUE(TryParseFloat(FloatToStrC(0.1 + 0.2), v));
  EXPECT_EQ(FloatToStrC(v), FloatToStrC(0.1 + 0.2));
}

TEST(NumberReaders, AcceptCommaOrPointAndRejectGarbage) {
  struct TCase {
    const char* text;
    bool ok;
    double value;
  };
  const TCase cases[] = {
      {"1.5", true, 1.5},    {"1,5", true, 1.5}, {"  -2.25  ", true, -2.25}, {"+3", true, 3},   {"1e-6", true, 1e-6},
      {"10E-6", true, 1e-5}, {"", false, 0},     {"   ", false, 0},          {"abc", false, 0}, {"1.5x", false, 0},
      {"nan", false, 0},     {"inf", false, 0},  {"1.2.3", false, 0},        {"-", false, 0},   {"1e999", false, 0},
      {".5", true, 0.5},
  };
  for (const auto& c : cases) {
    // -99 equals none of the expected values, so a reader that reports success without storing a
    // number is caught.
    double v = -99;
    EXPECT_EQ(TryParseFloat(c.text, v), c.ok) << c.text;
    // What a failed read leaves in v is not pinned; only ParseFloatDef promises a value then, its
    // fallback.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
    EXPECT_DOUBLE_EQ(ParseFloatDef(c.text, -99), c.ok ? c.value : -99) << c.text;
  }
  EXPECT_EQ(ParseIntDef("42", 0), 42);
  EXPECT_EQ(ParseIntDef(" -7 ", 0), -7);
  EXPECT_EQ(ParseIntDef("+8", 0), 8);
  // A fraction is refused rather than cut to 4, and 99999999999, too large for a 32-bit int, gives
  // the fallback instead of a wrapped number.
  EXPECT_EQ(ParseIntDef("4.5", 9), 9);
  EXPECT_EQ(ParseIntDef("x", 9), 9);
  EXPECT_EQ(ParseIntDef("99999999999", 9), 9);
}

TEST(TextHelpers, LineBreaksCaseAndTrim) {
  // The pair \r\n counts as one break; taken as two it would give two separators between a and b.
  EXPECT_EQ(ReplaceLineBreaks("a\r\nb\nc\rd", " | "), "a | b | c | d");
  EXPECT_EQ(Trim("  x y \t\r\n"), "x y");
  EXPECT_TRUE(SameText("Skelvane", "SKELVANE"));
  EXPECT_FALSE(SameText("Skelvane", "Skelvan"));
  // The text comes first and the prefix second, and letter case is ignored.
  EXPECT_TRUE(StartsWithText("RODDIER_TEST_GUI", "roddier_test_"));
}

}  // namespace
