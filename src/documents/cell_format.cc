/*
 * Turns a workbook's stored cell texts into display text under the kind of each cell's number
 * format. kind and kindOfCode classify a format id or a custom code. text reads the value as a
 * double and renders it as a date through dateText and the civil calendar, as a percentage, or as
 * a number. everyStoredDigit picks one of two number renderings: roundTrip's shortest round-trip
 * digits, or number's 15 significant digits. Both are written out plainly through plainWhenShort
 * where the magnitude allows, and hundredfold scales percentages without floating-point error.
 */
#include "documents/cell_format.h"

#include <unicode/utf8.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/civil_date.h"

namespace zelk {
namespace {

constexpr long long kEpoch1900 = -25569;  // 1899-12-30 in days since 1970-01-01
constexpr long long kEpoch1904 = -24107;  // 1904-01-01

// Reads a whole decimal floating-point text (no surrounding spaces).
std::optional<double> readDouble(std::string_view value) {
  // Leading space is refused here because strtod would skip it, and trailing text fails the end
  // check; the copy gives strtod a terminated string.
  if (value.empty() || std::isspace(static_cast<unsigned char>(value.front()))) return std::nullopt;
  std::string s(value);
  char* end = nullptr;
  double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return x;
}

// text shows these dash values as an empty cell.
bool isDashes(std::string_view v) { return v == "-" || v == "--" || v == "\u2014"; }

// Keeps a value as written unless it carries more digits than a double holds.
std::string trimmedNumber(std::string_view value, double x) {
  // Counts the significant digits of the mantissa only, skipping signs, points and leading zeros.
  // "0.1000000000000000055" has 19, which is over 15, so it is rewritten as number(x), "0.1". A
  // text with no point or exponent is kept however long, so "12345678901234567890" stays as
  // written.
  size_t e = value.find_first_of("Ee");
  std::string_view mantissa = value.substr(0, e);
  size_t digits = 0;
  bool leading = true;
  for (char c : mantissa) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  if (digits > 15 && value.find_first_of(".Ee") != std::string_view::npos) {
    return CellFormat::number(x);
  }
  return std::string(value);
}

}  // namespace

std::string_view toString(CellFormat::Kind kind) {
  switch (kind) {
    case CellFormat::Kind::plain:
      return "plain";
    case CellFormat::Kind::date:
      return "date";
    case CellFormat::Kind::dateTime:
      return "dateTime";
    case CellFormat::Kind::time:
      return "time";
    case CellFormat::Kind::percent:
      return "percent";
  }
  // Reached only for a value outside the enum's named members.
  return "";
}

namespace {

// "d.ddde±XX" with the same digits in plain notation when 1e-9 <= |x| < 1e15 (outside that
// range, or for text of another shape, unchanged).
std::string plainWhenShort(std::string s, double x) {
  double ax = std::fabs(x);
  size_t epos = s.find('e');
  // Examples: "1.25e-03" gives digits 125 and point -2, so "0.00125"; "1.5e+02" puts the point 3
  // places in, past the 2 digits, so "150"; "1.2345e+02" puts it after 3 digits, giving "123.45".
  if (epos == std::string::npos || ax < 1e-9 || ax >= 1e15) return s;
  bool negative = s[0] == '-';
  std::string mantissa = s.substr(negative ? 1 : 0, epos - (negative ? 1 : 0));
  int exponent = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Value = 0.digits × 10^(exponent + 1)
  int point = exponent + 1;
  std::string plain;
  if (point <= 0) {
    plain = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    plain = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    plain = digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
  }
  return (negative ? "-" : "") + plain;
}

}  // namespace

std::string CellFormat::number(double x) {
  char buffer[64];
  // %.15g keeps 15 significant digits, which rounds 0.30000000000000004 to "0.3". It falls back to
  // exponent form for small and large magnitudes, and plainWhenShort then writes those out plainly
  // where the range allows.
  std::snprintf(buffer, sizeof buffer, "%.15g", x);
  std::string s = plainWhenShort(buffer, x);
  if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string CellFormat::roundTrip(double x) {
  // The shortest digits in exponent form, then written out plainly: fixed notation would print a
  // large double's exact binary value (4.89290024005183e+17 as 489290024005182976), digits the
  // stored text never had.
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  if (ec != std::errc()) return number(x);
  // The shortest form keeps exactly what the double holds: 0.1 gives "1e-01" and then "0.1", while
  // 0.30000000000000004 stays "0.30000000000000004".
  return plainWhenShort(std::string(buffer, end), x);
}

namespace {

// A plain decimal text times 100, exactly: the point moves two places ("0.125" -> "12.5").
std::string hundredfold(std::string_view s) {
  // Examples: "0.125" moves "12" into the whole part and leaves "5", giving "12.5"; "3" pads to
  // "300"; "-0.001" gives "-0.1"; a zero result drops its minus, so "-0" gives "0".
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string whole(s.substr(0, dot));
  std::string fraction(dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1));
  fraction.append(fraction.size() < 2 ? 2 - fraction.size() : 0, '0');
  whole += fraction.substr(0, 2);
  fraction.erase(0, 2);
  size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? "0" : whole.substr(first);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out = negative && (whole != "0" || !fraction.empty()) ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace

CellFormat::Kind CellFormat::kindOfCode(std::string_view code) {
  // Only the first section, up to the first semicolon, decides the kind.
  code = code.substr(0, code.find(';'));
  // Drop quoted literals, bracketed sections, escapes and the padding and fill markers.
  std::string rest;
  const char* s = code.data();
  int32_t length = static_cast<int32_t>(code.size());
  int32_t i = 0;
  auto skipOne = [&](int32_t at) -> int32_t {  // index after the code point at `at`, or -1
    if (at >= length) return -1;
    int32_t next = at;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
        c == 0x2029) {
      return -1;  // "." does not match a line terminator
    }
    return next;
  };
  while (i < length) {
    char c = s[i];
    if (c == '"') {
      size_t close = code.find('"', static_cast<size_t>(i) + 1);
      // An unclosed quote or bracket is not skipped; its character is kept as an ordinary one.
      if (close != std::string_view::npos) {
        i = static_cast<int32_t>(close) + 1;
        continue;
      }
    } else if (c == '[') {
      size_t close = code.find(']', static_cast<size_t>(i) + 1);
      if (close != std::string_view::npos) {
        i = static_cast<int32_t>(close) + 1;
        continue;
      }
    } else if (c == '\\' || c == '_' || c == '*') {
      // The escaped, padding or fill character may take several bytes, so U8_NEXT steps over one
      // whole code point. At the end of the code, or before a line terminator, nothing is skipped
      // and the marker itself is kept.
      int32_t next = skipOne(i + 1);
      if (next >= 0) {
        i = next;
        continue;
      }
    }
    rest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    ++i;
  }
  // An hour or second marker makes a time, or a date-time when a day or year marker is also
  // present; an "m" alone decides nothing. So "mm:ss" is a time, "yyyy-mm-dd hh:mm" a date-time,
  // "0.00%" a percent and "General" plain.
  bool d = rest.find_first_of("dy") != std::string::npos;
  if (rest.find('h') != std::string::npos) return d ? Kind::dateTime : Kind::time;
  if (rest.find('s') != std::string::npos) return d ? Kind::dateTime : Kind::time;
  if (d) return Kind::date;
  if (rest.find('%') != std::string::npos) return Kind::percent;
  return Kind::plain;
}

CellFormat::Kind CellFormat::kind(int formatId, const std::map<int, std::string>& custom) {
  // Built-in ids take a fixed kind; any other id is looked up among the custom codes, and an id
  // with no code is plain.
  switch (formatId) {
    case 9:
    case 10:
      return Kind::percent;
    case 14:
    case 15:
    case 16:
    case 17:
      return Kind::date;
    case 22:
      return Kind::dateTime;
    case 18:
    case 19:
    case 20:
    case 21:
    case 45:
    case 47:
      return Kind::time;
    default:
      break;
  }
  auto it = custom.find(formatId);
  if (it == custom.end()) return Kind::plain;
  return kindOfCode(it->second);
}

std::optional<std::string> CellFormat::dateText(Kind kind, bool date1904, double x) {
  // Written as a negated test so that NaN is refused too.
  if (!(x >= 0 && x < 2958466)) return std::nullopt;
  if (!date1904 && kind != Kind::time && x == 60) return std::nullopt;
  // Rounding to whole seconds first lets a value just under a day boundary carry into the next
  // day. For 45000.5, seconds is 3888043200, days is 45000 and s is 43200, so the time is "12:00";
  // seconds are printed only when they are not zero.
  long long seconds = std::llround(x * 86400);
  long long days = seconds / 86400;
  long long s = seconds % 86400;
  char time[32];
  if (s % 60 != 0) {
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(time, sizeof time, "%02lld:%02lld", s / 3600, (s / 60) % 60);
  }
  if (kind == Kind::time) return std::string(time);
  // In the 1900 system, serials below 60 take one extra day: 1 gives -25569 + 1 + 1 = -25567,
  // which is 1900-01-01, while 61 gives -25508, which is 1900-03-01.
  long long day = (date1904 ? kEpoch1904 : kEpoch1900) + days + (!date1904 && x < 60 ? 1 : 0);
  platform::CivilDate c = platform::civilFromDays(day);
  char date[48];
  std::snprintf(date, sizeof date, "%04lld-%02lld-%02lld", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day));
  if (kind == Kind::date) return std::string(date);
  return std::string(date) + " " + time;
}

std::string CellFormat::text(std::string_view value, long long style) const {
  if (isDashes(value)) return "";
  std::optional<double> x = readDouble(value);
  // Texts such as inf or nan, which strtod accepts, are returned as written.
  if (!x || !std::isfinite(*x)) return std::string(value);
  // A style number outside the table applies no kind and falls through to the plain rules below.
  if (style >= 0 && static_cast<size_t>(style) < styles.size()) {
    Kind k = styles[static_cast<size_t>(style)];
    if (k == Kind::date || k == Kind::dateTime || k == Kind::time) {
      // A serial outside the date range falls through to the plain number rules.
      if (auto t = dateText(k, date1904, *x)) return *t;
    } else if (k == Kind::percent) {
      if (everyStoredDigit) {
        // Moving the point in the shortest text avoids the binary noise of x * 100. Where that
        // text is in exponent form, or everyStoredDigit is off, number(x * 100) rounds to 15
        // digits instead, so 0.07 gives "7%" either way.
        std::string digits = roundTrip(*x);
        if (digits.find_first_of("eE") == std::string::npos) return hundredfold(digits) + "%";
      }
      return number(*x * 100) + "%";
    }
  }
  // A decimal is the stored double's shortest text; digits without a point stay as written
  // (a long integer code would lose its tail to a double).
  if (everyStoredDigit && value.find_first_of(".Ee") != std::string_view::npos) {
    return roundTrip(*x);
  }
  // Any other text is kept as written, leading zeros included, unless trimmedNumber finds more
  // digits than a double holds.
  return trimmedNumber(value, *x);
}

}  // namespace zelk
