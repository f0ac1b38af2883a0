/*
 * Turns numbers into text and back without relying on the C library's numeric locale. FixedDigits
 * and SciDigits produce plain digit strings rounded from long decimal expansions; the fixed,
 * scientific and general writers and the picture renderer place sign, separator and exponent
 * around them. FormatWith walks a percent pattern and FormatFloatWith a picture of up to three
 * sections, both taking the separator as an argument. The display separator is the one piece of
 * shared state. The readers accept comma or point and leave the output value alone on failure.
 */
#include "imaging/TextFormat.h"

#include <langinfo.h>
#include <locale.h>
#include <atomic>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>

#include "imaging/KelvoErrors.h"

namespace {

// Holds '.' or ',' and nothing else, since the setter maps other characters to '.'. No other data
// depends on it, so relaxed access is enough.
std::atomic<char> gDisplaySep{'.'};

// Digits of |value| in fixed notation with `decimals` decimals, rounded half away
// from zero on the exact binary value. Returns integer digits and fraction digits.
struct TFixedDigits {
  // At least one digit, with no leading zeros except a lone "0".
  std::string intPart;
  // Exactly `decimals` digits, trailing zeros included; empty for 0 decimals.
  std::string frac;
};

// Adds one unit in the last place of a digit string; returns true on carry out.
bool IncrementDigits(std::string& d) {
  // Works from the last digit to the left: "129" becomes "130" and returns false, "999" becomes
  // "000" and returns true, and the caller then puts the '1' in front.
  for (int i = static_cast<int>(d.size()) - 1; i >= 0; --i) {
    if (d[i] == '9') {
      d[i] = '0';
    } else {
      ++d[i];
      return false;
    }
  }
  return true;
}

// Extra digits looked at beyond the cut: a true tie shows as 5 followed by zeros.
constexpr int kGuardDigits = 30;

TFixedDigits FixedDigits(double absValue, int decimals) {
  // The largest double has 309 digits before the point, so 400 plus the decimals leaves room for
  // every finite value.
  std::string buf(400 + decimals + kGuardDigits, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), absValue, std::chars_format::fixed, decimals + kGuardDigits);
  std::string s(buf.data(), r.ptr);
  std::string::size_type dot = s.find('.');
  std::string ip = dot == std::string::npos ? s : s.substr(0, dot);
  std::string fp = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  // The point is taken out so that a carry can run from the decimals into the integer digits.
  // 9.996 with 2 decimals: "9996..." is cut to "999", the next digit 6 rounds up to "000" with a
  // carry, the '1' in front makes "1000", and intLen 2 splits it into "10" and "00".
  std::string all = ip + fp;
  std::size_t keep = ip.size() + static_cast<std::size_t>(decimals);
  // One digit decides, because the expansion shows the stored binary value: 0.125 is an exact tie
  // and gives 0.13, while 1.005 is stored slightly below and gives 1.00.
  bool up = all.size() > keep && all[keep] >= '5';
  all.resize(keep);
  std::size_t intLen = ip.size();
  if (up && IncrementDigits(all)) {
    all.insert(all.begin(), '1');
    ++intLen;
  }
  TFixedDigits out;
  out.intPart = all.substr(0, intLen);
  out.frac = all.substr(intLen);
  // Strip leading zeros of the integer part but keep one digit.
  std::size_t nz = out.intPart.find_first_not_of('0');
  if (nz == std::string::npos)
    out.intPart = "0";
  else
    out.intPart.erase(0, nz);
  return out;
}

// `sig` significant digits of |value| (> 0) and the decimal exponent of the first.
struct TSciDigits {
  std::string digits;
  int exponent = 0;
};

// The digit string has exactly `sig` characters, also for zero, which gets exponent 0. Callers
// must keep sig at 1 or more and small enough for the fixed buffer; those here limit it to 18.
TSciDigits SciDigits(double absValue, int sig) {
  TSciDigits out;
  if (absValue == 0) {
    out.digits.assign(static_cast<std::size_t>(sig), '0');
    return out;
  }
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, absValue, std::chars_format::scientific, sig - 1 + kGuardDigits);
  std::string s(buf, r.ptr);
  std::string::size_type e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp10 = std::atoi(s.c_str() + e + 1);
  std::string all;
  for (char c : mant)
    if (c != '.') all += c;
  bool up = static_cast<int>(all.size()) > sig && all[static_cast<std::size_t>(sig)] >= '5';
  all.resize(static_cast<std::size_t>(sig));
  // A carry out means all kept digits were 9. 9.996 to 3 digits: "999" turns into "000", then
  // "1000", loses its last zero to stay at 3 digits, and the exponent rises from 0 to 1.
  if (up && IncrementDigits(all)) {
    all.insert(all.begin(), '1');
    all.pop_back();
    ++exp10;
  }
  out.digits = all;
  out.exponent = exp10;
  return out;
}

// An empty string counts as all zero, which the callers need when there are no decimals.
bool AllZero(const std::string& d) { return d.find_first_not_of('0') == std::string::npos; }

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "Nan";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string FormatFixed(double v, int decimals, char sep) {
  if (!std::isfinite(v)) return NonFiniteText(v);
  TFixedDigits d = FixedDigits(std::fabs(v), decimals);
  std::string out;
  // The sign follows the rounded digits, not the value: with 2 decimals -0.004 gives "0.00" and
  // -0.006 gives "-0.01".
  if (std::signbit(v) && !(AllZero(d.intPart) && AllZero(d.frac))) out += '-';
  out += d.intPart;
  if (decimals > 0) {
    out += sep;
    out += d.frac;
  }
  return out;
}

// Zeros go between sign and digits: 5 with a forced sign and 3 digits gives "+005", -12 with 1
// digit gives "-12".
std::string ExponentText(int e, bool forceSign, int minDigits) {
  std::string out;
  if (e < 0)
    out += '-';
  else if (forceSign)
    out += '+';
  std::string digits = std::to_string(e < 0 ? -e : e);
  while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), '0');
  return out + digits;
}

std::string FormatScientific(double v, int sig, char sep) {
  if (!std::isfinite(v)) return NonFiniteText(v);
  if (sig < 1) sig = 1;
  if (sig > 18) sig = 18;
  TSciDigits d = SciDigits(std::fabs(v), sig);
  std::string out;
  if (std::signbit(v) && !AllZero(d.digits)) out += '-';
  out += d.digits[0];
  if (sig > 1) {
    out += sep;
    out += d.digits.substr(1);
  }
  out += 'E';
  out += ExponentText(d.exponent, true, 3);
  return out;
}

std::string FormatGeneral(double v, int sig, char sep) {
  if (!std::isfinite(v)) return NonFiniteText(v);
  // Unlike the scientific writer, a count out of range is not clamped but replaced by 15.
  if (sig < 1 || sig > 18) sig = 15;
  // Also catches negative zero, which thus loses its sign.
  if (v == 0) return "0";
  TSciDigits d = SciDigits(std::fabs(v), sig);
  std::string digits = d.digits;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = std::signbit(v) ? "-" : "";
  int x = d.exponent;
  // The exponent after rounding chooses the form. With 15 digits 0.00001 (x = -5) is written out
  // and 0.000001 becomes "1E-6"; with 4 digits 1234567 has x = 6 and becomes "1.235E6".
  if (x >= sig || x < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += sep;
      out += digits.substr(1);
    }
    out += 'E';
    out += ExponentText(x, false, 1);
    return out;
  }
  if (x < 0) {
    out += '0';
    out += sep;
    // 0.00123 has x = -3 and digits "123", so two zeros follow the separator.
    out.append(static_cast<std::size_t>(-x - 1), '0');
    out += digits;
    return out;
  }
  std::size_t intLen = static_cast<std::size_t>(x) + 1;
  // The stripped zeros come back where they hold a place: 1200 has digits "12" and intLen 4, so
  // "00" is appended. 12.5 has digits "125" and intLen 2, so the separator goes after "12".
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += sep;
    out += digits.substr(intLen);
  }
  return out;
}

// Text is read as a number; text that does not parse becomes NaN and so shows up as "Nan" in the
// result.
double ArgAsDouble(const TFormatArg& a) {
  if (auto p = std::get_if<double>(&a.v)) return *p;
  if (auto p = std::get_if<long long>(&a.v)) return static_cast<double>(*p);
  double d = 0;
  if (TryParseFloat(std::get<std::string>(a.v), d)) return d;
  return std::nan("");
}

long long ArgAsInt(const TFormatArg& a) {
  if (auto p = std::get_if<long long>(&a.v)) return *p;
  if (auto p = std::get_if<double>(&a.v)) {
    // A double given for %d: truncated like a Pascal Trunc, NaN as 0.
    if (!std::isfinite(*p)) return 0;
    // Converting a double beyond the range of long long is undefined, so the value is held at
    // 9.2e18, just inside the limit of about 9.223e18.
    if (*p > 9.2e18) return 9200000000000000000LL;
    if (*p < -9.2e18) return -9200000000000000000LL;
    return static_cast<long long>(*p);
  }
  // Stays 0 when the text is no whole number, since TryParseInt writes only on success.
  long long n = 0;
  TryParseInt(std::get<std::string>(a.v), n);
  return n;
}

std::string ArgAsString(const TFormatArg& a, char sep) {
  if (auto p = std::get_if<std::string>(&a.v)) return *p;
  if (auto p = std::get_if<long long>(&a.v)) return std::to_string(*p);
  return FloatToStrG(std::get<double>(a.v), 15, sep);
}

}  // namespace

char DisplayDecimalSeparator() { return gDisplaySep.load(std::memory_order_relaxed); }

void SetDisplayDecimalSeparator(char sep) { gDisplaySep.store(sep == ',' ? ',' : '.', std::memory_order_relaxed); }

void InitDisplayDecimalSeparatorFromLocale() {
  // A private locale object, so the C library's numeric locale stays "C".
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  // Without a locale object the separator keeps its present value.
  if (loc == static_cast<locale_t>(0)) return;
  // The text belongs to the locale object, so it is examined before freelocale.
  const char* dp = nl_langinfo_l(RADIXCHAR, loc);
  if (dp && dp[0] == ',')
    SetDisplayDecimalSeparator(',');
  else
    SetDisplayDecimalSeparator('.');
  freelocale(loc);
}

// A conversion is %, an optional '-', width, '.' with precision, then a letter in either case.
// Each conversion except %% takes the next value; too few values raise, surplus ones are ignored.
std::string FormatWith(char sep, std::string_view pattern, const std::vector<TFormatArg>& args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  std::size_t argIndex = 0;
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    char c = pattern[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < n && pattern[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool left = false;
    if (i < n && pattern[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1;
    while (i < n && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
      width = (width < 0 ? 0 : width * 10) + (pattern[i] - '0');
      ++i;
    }
    // -1 means no precision was given, which differs from 0: "%f" writes 2 decimals, "%.f" none.
    int prec = -1;
    if (i < n && pattern[i] == '.') {
      ++i;
      prec = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
        prec = prec * 10 + (pattern[i] - '0');
        ++i;
      }
    }
    if (i >= n) throw EKelvoError("The format pattern \"" + std::string(pattern) + "\" ends inside a conversion.");
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[i])));
    ++i;
    if (argIndex >= args.size())
      throw EKelvoError("The format pattern \"" + std::string(pattern) + "\" has more conversions than values.");
    const TFormatArg& a = args[argIndex++];
    std::string item;
    switch (type) {
      case 'd':
      case 'u': {
        long long v = ArgAsInt(a);
        // Negated as unsigned, because the magnitude of the smallest long long does not fit the
        // signed type.
        unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        std::string digits = std::to_string(mag);
        if (prec > 0)
          while (static_cast<int>(digits.size()) < prec) digits.insert(digits.begin(), '0');
        // The sign is added after the zero padding, so -7 under "%.3d" gives "-007". 'u' takes the
        // same path and keeps the minus too.
        item = (v < 0 ? "-" : "") + digits;
        break;
      }
      case 'x': {
        long long v = ArgAsInt(a);
        char buf[32];
        // A negative value appears as its 64-bit pattern: -1 gives sixteen F.
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(v), 16);
        item.assign(buf, r.ptr);
        for (auto& ch : item) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (prec > 0)
          while (static_cast<int>(item.size()) < prec) item.insert(item.begin(), '0');
        break;
      }
      case 'f':
      case 'n':  // fixed with thousands separators; the program writes none, so like 'f'
        item = FormatFixed(ArgAsDouble(a), prec < 0 ? 2 : prec, sep);
        break;
      // The precision of 'e' and 'g' counts significant digits, not decimals as in C's %e.
      case 'e': item = FormatScientific(ArgAsDouble(a), prec < 0 ? 15 : prec, sep); break;
      case 'g': item = FormatGeneral(ArgAsDouble(a), prec < 0 ? 15 : prec, sep); break;
      case 's':
        item = ArgAsString(a, sep);
        // For text the precision is an upper limit in bytes.
        if (prec >= 0 && static_cast<int>(item.size()) > prec) item.resize(static_cast<std::size_t>(prec));
        break;
      default: throw EKelvoError("The format pattern \"" + std::string(pattern) + "\" has an unknown conversion.");
    }
    // Width only pads with spaces and does not cut: 42 under "%5d" gets three in front, under
    // "%-5d" three behind.
    if (width > 0 && static_cast<int>(item.size()) < width) {
      std::string pad(static_cast<std::size_t>(width) - item.size(), ' ');
      item.insert(left ? item.size() : 0, pad);
    }
    out += item;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Picture formatting

namespace {

// Cuts a picture at semicolons outside quotes. The quote marks stay in the sections, because the
// later passes need them to tell literals from placeholders. An empty picture gives one empty
// section.
std::vector<std::string> SplitSections(std::string_view picture) {
  std::vector<std::string> sections(1);
  char quote = 0;
  for (char c : picture) {
    if (quote) {
      sections.back() += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      sections.back() += c;
      continue;
    }
    if (c == ';') {
      sections.emplace_back();
      continue;
    }
    sections.back() += c;
  }
  return sections;
}

// The digit layout of one section, gathered in a first pass because the number must be rounded
// before any of it is written. "#,##0.0#" gives intDigits 4, intZeros 1, fracMax 2 and fracMin 1.
struct TPictureInfo {
  int intZeros = 0;   // '0' before the point
  int intDigits = 0;  // '0' or '#' before the point
  int fracMin = 0;    // '0' after the point
  int fracMax = 0;    // '0' or '#' after the point
  bool hasPoint = false;
  bool sci = false;
  bool sciForceSign = false;
  int expDigits = 0;
  bool hasDigits = false;
};

TPictureInfo AnalysePicture(const std::string& s) {
  TPictureInfo info;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // Past the exponent mark nothing counts as a digit place, including the exponent's own zeros;
    // quotes are still followed above.
    if (info.sci) continue;
    // An E without a sign behind it is ordinary text.
    if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      info.sci = true;
      info.sciForceSign = s[i + 1] == '+';
      std::size_t j = i + 2;
      while (j < s.size() && s[j] == '0') {
        ++info.expDigits;
        ++j;
      }
      continue;
    }
    if (c == '.') {
      if (!info.hasPoint) info.hasPoint = true;
      continue;
    }
    if (c == '0' || c == '#') {
      info.hasDigits = true;
      if (info.hasPoint) {
        ++info.fracMax;
        // The last '0' sets the minimum, so a '#' before it is forced as well: "0.#0" always shows
        // two decimals.
        if (c == '0') info.fracMin = info.fracMax;
      } else {
        ++info.intDigits;
        if (c == '0') ++info.intZeros;
      }
    }
  }
  return info;
}

// Writes one section for the non-negative value |v| (already chosen).
std::string RenderSection(const std::string& s, double absV, char sep) {
  TPictureInfo info = AnalysePicture(s);
  std::string intPart;
  std::string frac;
  std::string expText;
  if (info.sci) {
    // All integer places are filled, and the exponent is lowered to match. 12345 under "00.0E+00":
    // 3 digits "123" with exponent 4 split into "12" and "3", the exponent becomes 4 - 1 = 3, and
    // the result is "12.3E+03".
    int sig = std::max(1, info.intDigits) + info.fracMax;
    if (sig > 18) sig = 18;
    TSciDigits d = SciDigits(absV, sig);
    int lead = std::max(1, info.intDigits);
    intPart = d.digits.substr(0, static_cast<std::size_t>(lead));
    frac = d.digits.substr(static_cast<std::size_t>(lead));
    // Zero is kept at exponent 0; the shift for extra integer places would make it negative.
    int e = absV == 0 ? 0 : d.exponent - (lead - 1);
    expText = ExponentText(e, info.sciForceSign, info.expDigits);
  } else {
    TFixedDigits d = FixedDigits(absV, info.fracMax);
    // A lone zero is dropped so that only the picture's '0' places bring it back: 0.5 gives ".5"
    // under "#.##" and "0.5" under "0.##".
    intPart = d.intPart == "0" ? std::string() : d.intPart;
    frac = d.frac;
  }
  while (static_cast<int>(frac.size()) > info.fracMin && !frac.empty() && frac.back() == '0') frac.pop_back();
  while (static_cast<int>(intPart.size()) < info.intZeros) intPart.insert(intPart.begin(), '0');

  std::string out;
  bool numberWritten = false;
  char quote = 0;
  bool inExp = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        out += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (inExp) {
      // The exponent's zeros were already turned into the padding of expText.
      if (c == '0') continue;
      inExp = false;
    }
    if (c == '0' || c == '#' || c == '.' || c == ',') {
      // The whole number goes out at the first placeholder and later ones are swallowed. The
      // separator depends on remaining decimals, so 3 under "0.##" gives "3" with no trailing
      // point.
      if (!numberWritten) {
        numberWritten = true;
        out += intPart;
        if (!frac.empty()) {
          out += sep;
          out += frac;
        }
      }
      continue;
    }
    if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      out += c;
      out += expText;
      // Steps over the sign in the picture, since expText carries its own.
      ++i;
      inExp = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Sections stand for positive, negative and zero values; further ones are dropped. A single empty
// section means general format with 15 digits.
std::string FormatFloatWith(char sep, std::string_view picture, double value) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  std::vector<std::string> sections = SplitSections(picture);
  if (sections.size() > 3) sections.resize(3);
  if (sections.size() == 1 && sections[0].empty()) return FloatToStrG(value, 15, sep);

  // The value as the positive section would round it decides about the zero section.
  TPictureInfo first = AnalysePicture(sections[0]);
  bool roundsToZero;
  if (first.sci) {
    // Significant digits scale with the value, so under an exponent picture only an exact zero
    // counts as zero.
    roundsToZero = value == 0;
  } else {
    TFixedDigits d = FixedDigits(std::fabs(value), first.fracMax);
    roundsToZero = AllZero(d.intPart) && AllZero(d.frac);
  }
  if (roundsToZero) {
    // A missing or empty zero section falls back to the first one. No minus is written here, so
    // -0.004 under "0.00" gives "0.00".
    if (sections.size() >= 3 && !sections[2].empty()) return RenderSection(sections[2], 0.0, sep);
    return RenderSection(sections[0], 0.0, sep);
  }
  if (value < 0) {
    // A negative section gets the magnitude and must show the sign itself: -2.5 under "0.0;(0.0)"
    // gives "(2.5)". Without one, a minus goes before the first section, ahead of its literals.
    if (sections.size() >= 2 && !sections[1].empty()) return RenderSection(sections[1], -value, sep);
    return "-" + RenderSection(sections[0], -value, sep);
  }
  return RenderSection(sections[0], value, sep);
}

std::string FloatToStrG(double value, int digits, char sep) { return FormatGeneral(value, digits, sep); }

// ---------------------------------------------------------------------------
// Readers and text helpers

std::string LocalDateTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the local structure, so threads do not share the C library's static one.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string Trim(std::string_view s) {
  // Everything up to the space character is cut, control characters included. The unsigned casts
  // keep bytes above 127 from comparing as negative and being trimmed. Text of blanks alone gives
  // an empty string.
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool TryParseFloat(std::string_view text, double& value) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  for (auto& c : t) {
    // Both separators are read whatever the display uses, so "1,234" is 1.234, not a thousand.
    // "1.234,5" ends up with two points and is refused.
    if (c == ',') c = '.';
    unsigned char u = static_cast<unsigned char>(c);
    // This filter also keeps out "inf" and "nan", which from_chars would accept.
    if (!(std::isdigit(u) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return false;
  }
  const char* b = t.c_str();
  const char* e = b + t.size();
  // from_chars does not take a leading plus.
  if (*b == '+') ++b;
  if (b == e) return false;
  double v = 0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  // The whole text must be used up, and a number too large for a double fails too.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
  value = v;
  return true;
}

bool TryParseInt(std::string_view text, long long& value) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.c_str();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  long long v = 0;
  auto r = std::from_chars(b, e, v, 10);
  // Trailing characters and overflow both fail, so "12.5" is refused, not cut to 12.
  if (r.ec != std::errc() || r.ptr != e) return false;
  value = v;
  return true;
}

double ParseFloatDef(std::string_view text, double def) {
  double v = 0;
  return TryParseFloat(text, v) ? v : def;
}

int ParseIntDef(std::string_view text, int def) {
  long long v = 0;
  // Read as 64 bits first, so that "3000000000" yields the default and does not wrap into a wrong
  // int.
  if (!TryParseInt(text, v) || v < -2147483648LL || v > 2147483647LL) return def;
  return static_cast<int>(v);
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  // Works byte by byte; the unsigned cast is needed because tolower is undefined for negative
  // values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // Lengths are compared in bytes, which also keeps the index within b.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  // The length test comes first; a text shorter than the prefix cannot match.
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

std::string ReplaceLineBreaks(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // CR LF counts as one break, so the LF is skipped; a lone CR or LF is a break of its own.
    // "a\r\n\nb" therefore gets two replacements.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += with;
      ++i;
    } else if (c == '\r' || c == '\n') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}
