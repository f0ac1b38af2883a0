// Number and text formatting with the program's own rules.
//
// Two number worlds: texts that other programs or later runs read (set files,
// result.ini, .mpd, .wft, CSV, PDF operators) always use '.'; texts for people
// (status bar, result texts, protocol.txt, provenance) use the display decimal
// separator, taken from the user's locale at start and settable by tests.
//
// Pattern semantics are those of the program's original number formatting, not
// C printf:
//   %d %s %x, %.Nf (N decimals), %.Ne (N significant digits, 'E', sign and at
//   least three exponent digits: "1.23457E-003"), %.Ng (the shorter of fixed and
//   scientific with at most N significant digits: "0.125", "1E-7"), %g (15
//   digits), width and '-' for left alignment ("%-38s", "%8d", "%12.2f"), %%.
//   Halves round away from zero on the exact decimal value of the double.
// Picture formatting (FormatFloat): '0' a digit always written, '#' an optional
// digit, '.' the decimal point, "E+00"/"E-00" exponents, ';' separating the
// sections for positive, negative and zero values, quoted text literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct TFormatArg {
  std::variant<long long, double, std::string> v;
  TFormatArg(int x) : v(static_cast<long long>(x)) {}
  TFormatArg(long x) : v(static_cast<long long>(x)) {}
  TFormatArg(long long x) : v(x) {}
  TFormatArg(unsigned x) : v(static_cast<long long>(x)) {}
  TFormatArg(unsigned long x) : v(static_cast<long long>(x)) {}
  TFormatArg(unsigned long long x) : v(static_cast<long long>(x)) {}
  TFormatArg(double x) : v(x) {}
  TFormatArg(float x) : v(static_cast<double>(x)) {}
  TFormatArg(const char* s) : v(std::string(s ? s : "")) {}
  TFormatArg(std::string s) : v(std::move(s)) {}
  TFormatArg(std::string_view s) : v(std::string(s)) {}
  TFormatArg(bool) = delete;  // say "True"/"False" explicitly
};

// The display decimal separator (on-screen and protocol texts).
char DisplayDecimalSeparator();
void SetDisplayDecimalSeparator(char sep);
// Reads the separator from the user's locale (LC_NUMERIC of the environment)
// without changing the C library's own numeric locale.
void InitDisplayDecimalSeparatorFromLocale();

// Formats with an explicit decimal separator. A pattern that does not match its
// arguments raises EKelvoError with a sentence naming the pattern.
std::string FormatWith(char decimalSep, std::string_view pattern, const std::vector<TFormatArg>& args);

// Human texts: display decimal separator.
template <class... A>
std::string Fmt(std::string_view pattern, A&&... args) {
  return FormatWith(DisplayDecimalSeparator(), pattern, std::vector<TFormatArg>{TFormatArg(std::forward<A>(args))...});
}
// Machine texts: '.' always.
template <class... A>
std::string FmtC(std::string_view pattern, A&&... args) {
  return FormatWith('.', pattern, std::vector<TFormatArg>{TFormatArg(std::forward<A>(args))...});
}

// Picture formatting ("0.000", "0.###", "+0.000;-0.000;0.000", "0.000E+00").
std::string FormatFloatWith(char decimalSep, std::string_view picture, double value);
inline std::string FormatFloat(std::string_view picture, double value) {
  return FormatFloatWith(DisplayDecimalSeparator(), picture, value);
}
inline std::string FormatFloatC(std::string_view picture, double value) { return FormatFloatWith('.', picture, value); }

// General format with at most `digits` significant digits (1..18): the shorter
// of fixed and scientific ("0.1", "1E-7", "1.23456789012346E17"); NaN and
// infinities as "Nan", "+Inf", "-Inf".
std::string FloatToStrG(double value, int digits, char decimalSep);
// Machine numbers: 15 significant digits, '.'.
inline std::string FloatToStrC(double value) { return FloatToStrG(value, 15, '.'); }
// Human numbers: 15 significant digits, display separator.
inline std::string FloatToStr(double value) { return FloatToStrG(value, 15, DisplayDecimalSeparator()); }

// Readers: surrounding blanks are ignored, ',' and '.' both mean the decimal
// point, an exponent is allowed; text that is no (finite) number gives false.
bool TryParseFloat(std::string_view text, double& value);
bool TryParseInt(std::string_view text, long long& value);
double ParseFloatDef(std::string_view text, double def);
int ParseIntDef(std::string_view text, int def);

// The local date and time as "yyyy-mm-dd hh:nn:ss" (logs, status files, reports).
std::string LocalDateTimeText();

// Small text helpers used by writers and readers everywhere.
std::string Trim(std::string_view s);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);             // ASCII case-insensitive
bool StartsWithText(std::string_view s, std::string_view prefix);  // case-insensitive
// Every CR LF pair, then every remaining CR or LF, replaced by `with`.
std::string ReplaceLineBreaks(std::string_view s, std::string_view with);
