/*
 * Checks whether a value found for a sensitive category has the form of a real identifier of that
 * kind. Each validator takes a string of ASCII digits or letters and applies length and prefix
 * rules plus, where the kind has one, its check-digit arithmetic. plausible picks the check by
 * category and first derives the form that check needs, such as the value's digits alone or the
 * value without white space. Names, addresses, phone numbers and e-mail addresses get no check and
 * are always accepted.
 */
#include "sensitive/identifier_checks.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "platform/regex_cache.h"
#include "platform/unicode.h"
#include "sensitive/internal/pattern_search.h"
#include "sensitive/internal/text_units.h"

namespace zelk::SensitiveData {
namespace {

using sensitive_internal::digitsOf;
using sensitive_internal::isWhite;

bool allAsciiDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Value of an all-digit piece; -1 when it is not one.
long number(const std::string& s) {
  // Pieces longer than 18 digits give -1, so the running value cannot overflow a 64-bit long.
  if (!allAsciiDigits(s) || s.size() > 18) return -1;
  long n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool inAny(long v, std::initializer_list<std::pair<long, long>> ranges) {
  for (auto [lo, hi] : ranges) {
    if (v >= lo && v <= hi) return true;
  }
  return false;
}

// A string shorter than width never matches; hasPrefixIn("5123", 2, 51, 55) reads 51 and holds.
bool hasPrefixIn(const std::string& d, size_t width, long lo, long hi) {
  if (d.size() < width) return false;
  long v = number(d.substr(0, width));
  return v >= lo && v <= hi;
}

}  // namespace

bool ssnValid(const std::string& digits) {
  if (digits.size() != 9 || !allAsciiDigits(digits)) return false;
  // The nine digits split 3-2-4: "123456789" gives area 123, group 45 and serial 6789.
  long area = number(digits.substr(0, 3)), group = number(digits.substr(3, 2)),
       serial = number(digits.substr(5, 4));
  if (area == 0 || area == 666 || group == 0 || serial == 0) return false;
  // Areas of 900 and above are accepted only with a group in the listed ranges.
  if (area >= 900) return inAny(group, {{50, 65}, {70, 88}, {90, 92}, {94, 99}});
  return true;
}

bool einPrefixValid(const std::string& digits) {
  if (digits.size() < 2) return false;
  // Only the first two digits are checked, against the listed ranges.
  long p = number(digits.substr(0, 2));
  if (p < 0) return false;
  return inAny(
      p, {{1, 6}, {10, 16}, {20, 27}, {30, 48}, {50, 68}, {71, 77}, {80, 88}, {90, 95}, {98, 99}});
}

// From the right, every second digit is doubled and has 9 taken off when it exceeds 9, and the
// total must end in 0: "59" gives 9, then 5 doubled to 10 and reduced to 1, a total of 10, so it
// is valid.
bool luhn(const std::string& digits) {
  if (digits.size() < 2 || !allAsciiDigits(digits)) return false;
  int sum = 0;
  bool doubleIt = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (doubleIt) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubleIt = !doubleIt;
  }
  return sum % 10 == 0;
}

bool cardValid(const std::string& digits) {
  size_t n = digits.size();
  // After the Luhn test, the leading digits decide which lengths are allowed; a prefix not listed
  // fails.
  if (n < 13 || n > 19 || !luhn(digits)) return false;
  if (digits[0] == '4') return n == 13 || n == 16 || n == 19;
  if (hasPrefixIn(digits, 2, 51, 55) || hasPrefixIn(digits, 4, 2221, 2720)) return n == 16;
  if (hasPrefixIn(digits, 2, 34, 34) || hasPrefixIn(digits, 2, 37, 37)) return n == 15;
  if (hasPrefixIn(digits, 4, 6011, 6011) || hasPrefixIn(digits, 2, 65, 65) ||
      hasPrefixIn(digits, 3, 644, 649) || hasPrefixIn(digits, 4, 3528, 3589)) {
    return n >= 16 && n <= 19;
  }
  if (hasPrefixIn(digits, 2, 36, 36) || hasPrefixIn(digits, 2, 38, 38) ||
      hasPrefixIn(digits, 3, 300, 305)) {
    return n >= 14 && n <= 19;
  }
  return false;
}

bool abaValid(const std::string& text) {
  std::string d;
  // Non-ASCII text is decoded so that other scripts' decimal digits count by their digit value;
  // everything else is dropped.
  if (platform::isAscii(text)) {
    for (char c : text) {
      if (c >= '0' && c <= '9') d.push_back(c);
    }
  } else {
    icu::UnicodeString u = platform::toUnicode(text);
    for (int32_t i = 0; i < u.length();) {
      UChar32 c = u.char32At(i);
      if (u_isdigit(c)) d.push_back(static_cast<char>('0' + u_charDigitValue(c)));
      i += U16_LENGTH(c);
    }
  }
  if (d.size() != 9) return false;
  long prefix = number(d.substr(0, 2));
  if (!inAny(prefix, {{0, 12}, {21, 32}, {61, 72}, {80, 80}})) return false;
  auto v = [&](int i) { return d[i] - '0'; };
  // Weights 3, 7, 1 repeat over the nine digits: "021000005" gives 3·0 + 7·2 + (1 + 5) = 20, so it
  // is valid.
  int sum = 3 * (v(0) + v(3) + v(6)) + 7 * (v(1) + v(4) + v(7)) + (v(2) + v(5) + v(8));
  return sum % 10 == 0;
}

bool ibanValid(const std::string& text) {
  // Without spaces, and no longer than the longest IBAN.
  char s[34];
  size_t n = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // More than 34 non-space characters fails at once, which also keeps writes inside s.
    if (n == sizeof s) return false;
    s[n++] = c;
  }
  if (n < 15) return false;
  static const std::array<std::pair<const char*, size_t>, 18> kLengths{{
      {"AT", 20},
      {"BE", 16},
      {"CH", 21},
      {"CZ", 24},
      {"DE", 22},
      {"DK", 18},
      {"ES", 24},
      {"FI", 18},
      {"FR", 27},
      {"GB", 22},
      {"IE", 22},
      {"IT", 27},
      {"LU", 20},
      {"NL", 18},
      {"NO", 15},
      {"PL", 28},
      {"PT", 25},
      {"SE", 24},
  }};
  // Countries in the table must have exactly their length; any other two-letter start passes with
  // 15 to 34 characters.
  for (const auto& [code, length] : kLengths) {
    if (s[0] == code[0] && s[1] == code[1] && n != length) return false;
  }
  // The country and check digits move to the end.
  int r = 0;
  // Reading from index 4 and wrapping around computes the remainder of the rearranged number digit
  // by digit, without a big integer. Letters count as two digits, A as 10 through Z as 35, and
  // lower-case letters or punctuation fail. The remainder must be 1.
  for (size_t i = 0; i < n; ++i) {
    char c = s[(i + 4) % n];
    if (c >= '0' && c <= '9') {
      r = (r * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      r = (r * 100 + (c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return r == 1;
}

// Only 8- or 9-digit values from 10,000,000 to 150,000,000 are accepted, and 8 digits get a
// leading zero.
bool irdValid(const std::string& digits) {
  if ((digits.size() != 8 && digits.size() != 9) || !allAsciiDigits(digits)) return false;
  long value = number(digits);
  if (value < 10'000'000 || value > 150'000'000) return false;
  std::string d = digits.size() == 8 ? "0" + digits : digits;
  // The check is the weighted sum of the first eight digits modulo 11: a remainder of 0 gives 0,
  // any other gives 11 minus it. "10000009" becomes "010000009", the sum is 1·2 = 2 and the check
  // is 9, which matches the last digit.
  auto check = [&](const std::array<int, 8>& weights) {
    int sum = 0;
    for (int i = 0; i < 8; ++i) sum += (d[i] - '0') * weights[i];
    int r = sum % 11;
    return r == 0 ? 0 : 11 - r;
  };
  int c = check({3, 2, 7, 6, 5, 4, 3, 2});
  // A check of 10 retries with the second weights; 10 again rejects the number.
  if (c == 10) {
    c = check({7, 4, 3, 2, 5, 2, 7, 6});
    if (c == 10) return false;
  }
  return c == d[8] - '0';
}

bool tfnValid(const std::string& digits) {
  if (!allAsciiDigits(digits)) return false;
  static const std::array<int, 9> k9{1, 4, 3, 7, 5, 8, 6, 9, 10};
  static const std::array<int, 8> k8{10, 7, 8, 4, 6, 3, 5, 1};
  int sum = 0;
  // Nine- and eight-digit numbers use their own weights, and the weighted sum must be divisible by
  // 11.
  if (digits.size() == 9) {
    for (int i = 0; i < 9; ++i) sum += (digits[i] - '0') * k9[i];
  } else if (digits.size() == 8) {
    for (int i = 0; i < 8; ++i) sum += (digits[i] - '0') * k8[i];
  } else {
    return false;
  }
  return sum % 11 == 0;
}

bool sinValid(const std::string& digits) {
  return luhn(digits) && digits[0] != '0' && digits[0] != '8';
}

// Digits count at face value, '<' as 0 and A through Z as 10 through 35, weighted 7, 3, 1 in turn:
// "AB<" gives 70 + 33 + 0 = 103, so the check digit is 3. Any other character returns -1, which
// matches no check digit.
int mrzCheckDigit(const std::string& field) {
  static const std::array<int, 3> kWeights{7, 3, 1};
  int sum = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c == '<')
      v = 0;
    else if (c >= 'A' && c <= 'Z')
      v = c - 'A' + 10;
    else
      return -1;
    sum += v * kWeights[i % 3];
  }
  return sum % 10;
}

int mrzLine2ChecksPassed(const std::string& line) {
  if (line.size() != 44) return 0;
  // Each field's check digit sits at the given position: characters 0–8 are checked at 9, 13–18 at
  // 19 and 21–26 at 27. A non-digit at a check position fails that field.
  auto holds = [&](size_t from, size_t length, size_t at) {
    char check = line[at];
    if (check < '0' || check > '9') return false;
    return mrzCheckDigit(line.substr(from, length)) == check - '0';
  };
  return int(holds(0, 9, 9)) + int(holds(13, 6, 19)) + int(holds(21, 6, 27));
}

// Two of the three checks are enough.
bool mrzLine2Valid(const std::string& line) { return mrzLine2ChecksPassed(line) >= 2; }

bool plausible(const std::string& value, SensitiveCategory category) {
  using sensitive_internal::searchFinds;
  // Each category needs only some of these forms: they are made on demand.
  auto digits = [&] { return digitsOf(value); };
  auto compact = [&] {
    icu::UnicodeString text = platform::toUnicode(value);
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
      UChar32 c = text.char32At(i);
      if (!isWhite(c)) out.append(c);
      i += U16_LENGTH(c);
    }
    return out;
  };
  switch (category) {
    case SensitiveCategory::ssn: {
      std::string d = digits();
      return d.size() == 9 && ssnValid(d);
    }
    case SensitiveCategory::ein: {
      std::string d = digits();
      return d.size() == 9 && einPrefixValid(d);
    }
    case SensitiveCategory::card:
      return cardValid(digits());
    // The value is upper-cased first, since ibanValid accepts only capitals; ASCII text takes the
    // byte-wise path and other text ICU's root-locale mapping.
    case SensitiveCategory::iban: {
      bool ascii = true;
      for (char c : value) ascii = ascii && (c & 0x80) == 0;
      if (ascii) {
        std::string upper = value;
        for (char& c : upper) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return ibanValid(upper);
      }
      icu::UnicodeString upper = platform::toUnicode(value);
      upper.toUpper(icu::Locale::getRoot());
      return ibanValid(platform::toUtf8(upper));
    }
    case SensitiveCategory::routing: {
      std::string d = digits();
      return d.size() == 9 && abaValid(d);
    }
    case SensitiveCategory::passportMRZ:
      return false;
    case SensitiveCategory::canadaSIN: {
      std::string d = digits();
      return d.size() == 9 && luhn(d);
    }
    case SensitiveCategory::nzIRD:
      return irdValid(digits());
    case SensitiveCategory::ukNINO: {
      icu::UnicodeString upper = compact();
      upper.toUpper(icu::Locale::getRoot());
      // With white space removed and the letters upper-cased, the value must be two letters, six
      // digits, then A to D, so "ab 12 34 56 c" passes.
      return searchFinds("^[A-Z]{2}\\d{6}[A-D]$", upper);
    }
    case SensitiveCategory::auTFN:
      return tfnValid(digits());
    case SensitiveCategory::passport:
      // Six to nine capitals or digits, with at least one digit; white space is removed but lower
      // case is not raised, so lower-case letters fail.
      return searchFinds("^(?=[A-Z0-9]*\\d)[A-Z0-9]{6,9}$", compact());
    case SensitiveCategory::driversLicense:
      return searchFinds("^(?=[A-Z0-9-]*\\d)[A-Z0-9-]{5,15}$", compact());
    case SensitiveCategory::bankAccount: {
      std::string d = digits();
      if (d.size() < 6 || d.size() > 17) return false;
      // An amount under an "Account" header ("1,200.50") is a figure, not an account number.
      if (searchFinds("^\\s*[-+]?[$\u20AC\u00A3]?\\s*[\\d,. ]*\\d[.,]\\d{2}\\s*$",
                      platform::toUnicode(value))) {
        return false;
      }
      icu::UnicodeString c = compact();
      int others = 0;
      for (int32_t i = 0; i < c.length();) {
        UChar32 ch = c.char32At(i);
        if (!sensitive_internal::isNumeric(ch)) ++others;
        i += U16_LENGTH(ch);
      }
      // At most two characters that isNumeric rejects may remain, so "12-34-5678" passes with two
      // hyphens and "AB12345678X" fails with three letters.
      return others <= 2;
    }
    case SensitiveCategory::dateOfBirth:
      // Numeric dates such as "3/14/1990" or "1990-03-14", or a month word before or after the day
      // with a four-digit year, with only white space around them.
      return searchFinds(
          "^\\s*(\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}|\\d{4}-\\d{2}-\\d{2}|\\d{1,2} [A-Za-z]{3,9},? "
          "\\d{4}|[A-Za-z]{3,9} \\d{1,2},? \\d{4})\\s*$",
          platform::toUnicode(value));
    case SensitiveCategory::name:
    case SensitiveCategory::address:
    case SensitiveCategory::phone:
    case SensitiveCategory::email:
      // These categories have no structural check and are always accepted.
      return true;
  }
  return false;
}

}  // namespace zelk::SensitiveData
