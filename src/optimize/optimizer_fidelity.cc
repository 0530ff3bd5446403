// Significant numbers, the check's sets and the fidelity block. The three expressions of the
// number rule are written as loops with exactly their matches: the check reads every text of
// every tool call, so it must run at the speed of a byte scan.
#include "optimize/optimizer_fidelity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_set>

#include "optimize/internal/number_tally.h"
#include "optimize/internal/text_rules.h"
#include "sensitive/placeholder_map.h"

namespace zelk {

using namespace optimize_internal;

namespace {

// Length of the currency sign ($ € £ ¥) at i, or 0.
size_t currencyAt(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b == '$') return 1;
  if (b == 0xC2 && i + 1 < s.size()) {
    unsigned char t = static_cast<unsigned char>(s[i + 1]);
    if (t == 0xA3 || t == 0xA5) return 2;  // £ ¥
  }
  if (b == 0xE2 && s.compare(i, 3, "\xE2\x82\xAC") == 0) return 3;  // €
  return 0;
}

// Length of the decimal digit at i, or 0.
size_t digitAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= '0' && b <= '9') ? 1 : 0;
  size_t len;
  return isDigit(decodeAt(s, i, len)) ? len : 0;
}

// End of the run of digits starting at i, and how many digits it holds.
size_t digitRun(std::string_view s, size_t i, size_t* count) {
  size_t n = 0;
  while (size_t len = digitAt(s, i)) {
    i += len;
    ++n;
  }
  if (count) *count = n;
  return i;
}

// After the integer part: an optional ".digits" and an optional "%".
size_t fractionAndPercent(std::string_view s, size_t end) {
  if (end < s.size() && s[end] == '.' && digitAt(s, end + 1)) end = digitRun(s, end + 1, nullptr);
  if (end < s.size() && s[end] == '%') ++end;
  return end;
}

// The number expression at p, the first digit: grouped thousands first, then plain digits.
size_t numberBodyEnd(std::string_view s, size_t p) {
  size_t runDigits = 0;
  size_t runEnd = digitRun(s, p, &runDigits);
  if (runDigits <= 3 && runEnd < s.size() && s[runEnd] == ',') {
    std::vector<size_t> groupEnds;
    size_t q = runEnd;
    while (q < s.size() && s[q] == ',') {
      size_t r = q + 1;
      int k = 0;
      for (; k < 3; ++k) {
        size_t len = digitAt(s, r);
        if (!len) break;
        r += len;
      }
      if (k < 3) break;
      groupEnds.push_back(r);
      q = r;
    }
    // The groups must not be followed by a digit; give one back when they are.
    if (!groupEnds.empty() && digitAt(s, groupEnds.back())) groupEnds.pop_back();
    if (!groupEnds.empty()) return fractionAndPercent(s, groupEnds.back());
  }
  return fractionAndPercent(s, runEnd);
}

// Where found numbers go: added to a tally, or struck out of one (the occurrences still
// missing). The scratch texts are reused from number to number.
struct NumberSink {
  NumberTally* collect = nullptr;
  NumberTally* strike = nullptr;
  std::string normal, trimmed, cell;
  void add(std::string_view value) {
    if (collect) {
      collect->add(value);
    } else if (strike) {
      strike->strike(value);
    }
  }
};

// withoutTrailingZeros written into out.
void trailingZerosInto(std::string_view value, std::string& out);

// A number as written, without what only formats it: currency signs, blanks, thousands commas
// and the trailing zeros of a fraction ("$ 1,250.00" is "1250", "007" stays "007"). Every number
// counts, small ones too: a lost "3" is a lost figure.
void addNormalized(std::string_view m, NumberSink& out) {
  std::string& normal = out.normal;
  normal.clear();
  bool dot = false;
  for (size_t i = 0; i < m.size();) {
    if (size_t c = currencyAt(m, i)) {
      i += c;
      continue;
    }
    char b = m[i];
    if (b == '.') dot = true;
    // Tabs go with the spaces: a currency sign and its amount may be split by either.
    if (b != ' ' && b != '\t' && b != ',') normal.push_back(b);
    ++i;
  }
  if (dot) {
    trailingZerosInto(normal, out.trimmed);
    out.add(out.trimmed);
    return;
  }
  out.add(normal);
}

bool threeDigitsThenNone(std::string_view s, size_t r) {
  for (int k = 0; k < 3; ++k) {
    size_t len = digitAt(s, r);
    if (!len) return false;
    r += len;
  }
  return !digitAt(s, r);
}

// "\u" and four hex digits become one space; spaces before a thousands comma go. Nothing is
// copied when neither occurs.
std::string_view prepared(std::string_view text, std::string& buffer) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string_view s = text;
  if (text.find("\\u") != std::string_view::npos) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u' && hex(text[i + 2]) &&
          hex(text[i + 3]) && hex(text[i + 4]) && hex(text[i + 5])) {
        escaped.push_back(' ');
        i += 6;
      } else {
        escaped.push_back(text[i++]);
      }
    }
    buffer = std::move(escaped);
    s = buffer;
  }
  // Commas that follow a blank and precede exactly three digits.
  std::vector<std::pair<size_t, size_t>> cuts;  // [first blank, comma)
  for (size_t at = s.find(','); at != std::string_view::npos; at = s.find(',', at + 1)) {
    if (at == 0 || (s[at - 1] != ' ' && s[at - 1] != '\t')) continue;
    if (!threeDigitsThenNone(s, at + 1)) continue;
    size_t j = at;
    while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
    cuts.emplace_back(j, at);
  }
  if (cuts.empty()) return s;
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (auto [from, to] : cuts) {
    out.append(s.substr(copied, from - copied));
    copied = to;
  }
  out.append(s.substr(copied));
  buffer = std::move(out);
  return buffer;
}

void proseNumbers(std::string_view text, NumberSink& out) {
  std::string buffer;
  std::string_view s = prepared(text, buffer);
  size_t n = s.size();
  size_t i = 0;
  auto asciiDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (asciiDigit(b)) {
        // fall through to the match below
      } else if (b == ' ' || b == '\t') {
        unsigned char next = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (next < 0x80 && !asciiDigit(next)) {
          ++i;
          continue;
        }
      } else if (b != '$') {
        ++i;
        continue;
      }
    }
    size_t start = i;
    size_t p = i;
    if (size_t c = currencyAt(s, p)) p += c;
    if (p < n && (s[p] == ' ' || s[p] == '\t')) ++p;
    if (!digitAt(s, p)) {
      size_t len = 1;
      if (b >= 0x80) decodeAt(s, i, len);
      i += len;
      continue;
    }
    size_t end = numberBodyEnd(s, p);
    addNormalized(trimWhiteAndNewlines(s.substr(start, end - start)), out);
    i = end;
  }
}

void trailingZerosInto(std::string_view value, std::string& out) {
  bool percent = !value.empty() && value.back() == '%';
  if (percent) value.remove_suffix(1);
  out.assign(value);
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  if (percent) out.push_back('%');
}

// A decimal in plain or exponent notation ("-12.50", "1.7452406437283512E-2") written exactly
// in plain notation without sign, leading zeros of the whole part or trailing zeros of the
// fraction ("12.5", "0.017452406437283512"). False when the cell is not such a number.
bool exactDecimal(std::string_view t, std::string& out) {
  // An exponent past this writes more zeros than any figure holds; such a cell is read as prose.
  constexpr int kMaxShift = 400;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::string digits;
  int point = -1;  // digits before the point
  size_t start = i;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '.' && point < 0) {
      point = static_cast<int>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty() || i == start) return false;
  if (point < 0) point = static_cast<int>(digits.size());
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return false;
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    if (i == t.size()) return false;
    int exponent = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      exponent = exponent * 10 + (t[i] - '0');
      if (exponent > kMaxShift) return false;
    }
    point += negative ? -exponent : exponent;
  }
  if (point < 0) {
    digits.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  } else if (static_cast<size_t>(point) > digits.size()) {
    digits.append(static_cast<size_t>(point) - digits.size(), '0');
  }
  std::string_view whole(digits.data(), static_cast<size_t>(point));
  std::string_view fraction(digits.data() + point, digits.size() - static_cast<size_t>(point));
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  out.assign(whole.empty() ? std::string_view("0") : whole);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return true;
}

// numericCell without copies: a view of the cell itself or of scratch.
std::optional<std::string_view> numericValue(std::string_view cell, std::string& scratch) {
  std::string_view t = trimWhite(cell);
  if (t.empty()) return std::nullopt;
  bool allNumbers = true;
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    unsigned char b = static_cast<unsigned char>(t[i]);
    if (b < 0x80 ? !(b >= '0' && b <= '9') : !isNumberChar(decodeAt(t, i, len))) {
      allNumbers = false;
      break;
    }
    i += len;
  }
  // Digits alone are the value as written, leading zeros and all (a code such as 00123).
  if (allNumbers) return t;
  if (std::none_of(t.begin(), t.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
    return std::nullopt;
  }
  if (!exactDecimal(t, scratch)) return std::nullopt;
  return std::string_view(scratch);
}

}  // namespace

std::string OptimizerFidelity::withoutTrailingZeros(std::string_view value) {
  std::string out;
  trailingZerosInto(value, out);
  return out;
}

std::optional<std::string> OptimizerFidelity::numericCell(std::string_view cell) {
  std::string scratch;
  if (auto value = numericValue(cell, scratch)) return std::string(*value);
  return std::nullopt;
}

namespace {

// The cells of one record, as SpreadsheetOptimizer::parseCSVLine gives them, without copying
// cells that hold no quote.
template <typename F>
void forEachCell(std::string_view record, std::string& buffer, F&& take) {
  const char* data = record.data();
  const size_t n = record.size();
  size_t i = 0;
  while (true) {
    size_t stop = i;
    while (stop < n && data[stop] != ',' && data[stop] != '"') ++stop;
    if (stop == n || data[stop] == ',') {
      take(trimWhite(record.substr(i, stop - i)));
      if (stop == n) return;
      i = stop + 1;
      continue;
    }
    buffer.assign(record.substr(i, stop - i));
    bool inQuotes = false;
    size_t k = stop;
    for (; k < n; ++k) {
      char c = data[k];
      if (inQuotes) {
        if (c == '"') {
          if (k + 1 < n && data[k + 1] == '"') {
            buffer.push_back('"');
            ++k;
          } else {
            inQuotes = false;
          }
        } else {
          buffer.push_back(c);
        }
      } else if (c == '"') {
        inQuotes = true;
      } else if (c == ',') {
        break;
      } else {
        buffer.push_back(c);
      }
    }
    take(trimWhite(buffer));
    if (k >= n) return;
    i = k + 1;
  }
}

// The records of a text, as SpreadsheetOptimizer::records gives them, as views.
template <typename F>
void forEachRecord(std::string_view text, F&& take) {
  size_t start = 0;
  size_t quotes = 0;
  size_t lineStart = 0;
  while (true) {
    size_t end = text.find('\n', lineStart);
    std::string_view line = text.substr(
        lineStart, end == std::string_view::npos ? std::string_view::npos : end - lineStart);
    quotes += static_cast<size_t>(std::count(line.begin(), line.end(), '"'));
    if (end == std::string_view::npos) {
      take(text.substr(start));
      return;
    }
    if (quotes % 2 == 0) {
      take(text.substr(start, end - start));
      start = end + 1;
      quotes = 0;
    }
    lineStart = end + 1;
  }
}

bool isStructured(std::optional<DocumentFormat> format) {
  return format && (*format == DocumentFormat::json || DocumentFormats::isSpreadsheet(*format));
}

void documentNumbers(std::string_view text, std::optional<DocumentFormat> format,
                     NumberSink& sink) {
  if (!isStructured(format)) {
    proseNumbers(text, sink);
    return;
  }
  std::string buffer;
  forEachRecord(text, [&](std::string_view record) {
    if (!containsNumberChar(record)) return;
    if (record.size() >= 3 && record[0] == '#' && record[1] == '#' && record[2] == ' ') {
      proseNumbers(record, sink);
      return;
    }
    forEachCell(record, buffer, [&](std::string_view cell) {
      if (!containsNumberChar(cell)) return;
      if (auto value = numericValue(cell, sink.cell)) {
        sink.add(*value);
      } else {
        proseNumbers(cell, sink);
      }
    });
  });
}

NumberTally numberTally(std::string_view text, std::optional<DocumentFormat> format) {
  NumberTally out;
  NumberSink sink;
  sink.collect = &out;
  documentNumbers(text, format, sink);
  return out;
}

// The input's numbers that the optimizer may leave out on purpose, by kind.
struct OnPurposeNumbers {
  NumberTally pageNumbers, notices, links;
};

// The occurrences `from` holds beyond `to`, added to kind.
void addDifference(const NumberTally& from, const NumberTally& to, NumberTally& kind) {
  from.forEach([&](std::string_view value, int64_t n) { kind.add(value, n - to.count(value)); });
}

bool isSlideMarker(std::string_view line) {
  if (!line.starts_with("[Slide ") || !line.ends_with("]") || line.size() < 9) return false;
  std::string_view number = line.substr(7, line.size() - 8);
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The numbers of each kind in a text: what each stage of the on-purpose removals takes out.
OnPurposeNumbers kindsOf(std::string_view text, const NumberTally& all) {
  OnPurposeNumbers out;
  Optimizer::OnPurposeStages stages = Optimizer::onPurposeStages(text);
  // Each stage that changed nothing has the tally of the stage before it.
  std::optional<NumberTally> notices, pages;
  if (stages.withoutNotices != text) {
    notices = numberTally(stages.withoutNotices, std::nullopt);
    addDifference(all, *notices, out.notices);
  }
  const NumberTally& afterNotices = notices ? *notices : all;
  if (stages.withoutPageNumbers != stages.withoutNotices) {
    pages = numberTally(stages.withoutPageNumbers, std::nullopt);
    addDifference(afterNotices, *pages, out.pageNumbers);
  }
  const NumberTally& afterPages = pages ? *pages : afterNotices;
  if (stages.withoutLinks != stages.withoutPageNumbers) {
    addDifference(afterPages, numberTally(stages.withoutLinks, std::nullopt), out.links);
  }
  return out;
}

// Prose only: structured text loses nothing on purpose. `all` is the input's tally. A kind
// accounts only for what the output no longer holds of it: a page line the output kept excuses
// no loss elsewhere.
OnPurposeNumbers onPurposeNumbers(std::string_view before, std::string_view after,
                                  const NumberTally& all) {
  OnPurposeNumbers in = kindsOf(before, all);
  OnPurposeNumbers out;
  if (!in.pageNumbers.empty() || !in.notices.empty() || !in.links.empty()) {
    OnPurposeNumbers kept = kindsOf(after, numberTally(after, std::nullopt));
    addDifference(in.pageNumbers, kept.pageNumbers, out.pageNumbers);
    addDifference(in.notices, kept.notices, out.notices);
    addDifference(in.links, kept.links, out.links);
  }
  // The marker of a slide left out (a repeat, a title-only slide) carries its slide number.
  if (before.find("[Slide ") != std::string_view::npos) {
    std::unordered_set<std::string_view> kept;
    for (std::string_view line : splitLines(after)) {
      if (isSlideMarker(line)) kept.insert(line);
    }
    NumberSink sink;
    sink.collect = &out.pageNumbers;
    for (std::string_view line : splitLines(before)) {
      if (isSlideMarker(line) && !kept.contains(line)) proseNumbers(line, sink);
    }
  }
  return out;
}

// Moves the occurrences still missing that the kind accounts for out of left; returns how many.
int64_t settle(NumberTally& left, const NumberTally& kind) {
  int64_t settled = 0;
  kind.forEach([&](std::string_view value, int64_t n) {
    for (int64_t k = 0; k < n && left.strike(value); ++k) ++settled;
  });
  return settled;
}

constexpr std::string_view kPrefixMarkerStart = "[Common prefix '";
constexpr std::string_view kPrefixMarkerMiddle = "' removed from ";
constexpr std::string_view kPrefixMarkerEnd = " rows]";

// A marker line of the common-prefix step: the prefix and the number of rows that lost it.
std::optional<std::pair<std::string_view, int64_t>> prefixMarker(std::string_view line) {
  if (!line.starts_with(kPrefixMarkerStart) || !line.ends_with(kPrefixMarkerEnd)) {
    return std::nullopt;
  }
  size_t middle = line.rfind(kPrefixMarkerMiddle);
  if (middle == std::string_view::npos || middle < kPrefixMarkerStart.size()) return std::nullopt;
  std::string_view count = line.substr(middle + kPrefixMarkerMiddle.size());
  count.remove_suffix(kPrefixMarkerEnd.size());
  int64_t rows = 0;
  auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), rows);
  if (ec != std::errc() || ptr != count.data() + count.size() || rows < 1) return std::nullopt;
  return std::make_pair(line.substr(kPrefixMarkerStart.size(), middle - kPrefixMarkerStart.size()),
                        rows);
}

// The common-prefix step writes a prefix once for the rows that lost it: its numbers count once
// per row. Markers already present in the input are the document's own text and get no credit.
void strikePrefixMarkers(NumberTally& left, std::string_view before, std::string_view after) {
  if (after.find(kPrefixMarkerStart) == std::string_view::npos) return;
  std::vector<std::string_view> own;
  for (std::string_view line : splitLines(before)) {
    if (line.starts_with(kPrefixMarkerStart)) own.push_back(line);
  }
  NumberSink sink;
  sink.strike = &left;
  for (std::string_view line : splitLines(after)) {
    auto marker = prefixMarker(line);
    if (!marker || std::find(own.begin(), own.end(), line) != own.end()) continue;
    // The marker itself carries the prefix once; the plain pass strikes that.
    for (int64_t k = 1; k < marker->second && !left.empty(); ++k) {
      proseNumbers(marker->first, sink);
    }
  }
}

// Strikes the numbers of `after` out of left, occurrence by occurrence.
void strikeOut(NumberTally& left, std::string_view before, std::string_view after,
               std::optional<DocumentFormat> format) {
  if (left.empty()) return;
  NumberSink sink;
  sink.strike = &left;
  documentNumbers(after, format, sink);
  if (!isStructured(format)) strikePrefixMarkers(left, before, after);
}

std::vector<std::pair<std::string, int64_t>> sortedLost(const NumberTally& left) {
  std::vector<std::pair<std::string, int64_t>> lost = left.values();
  std::sort(lost.begin(), lost.end());
  return lost;
}

std::vector<std::string> firstValues(const std::vector<std::pair<std::string, int64_t>>& lost) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lost.size() && i < 25; ++i) out.push_back(lost[i].first);
  return out;
}

int clampedInt(int64_t n) {
  return static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max()));
}

}  // namespace

std::set<std::string> OptimizerFidelity::significantNumbers(std::string_view text) {
  return significantNumbers(text, std::nullopt);
}

std::set<std::string> OptimizerFidelity::significantNumbers(std::string_view text,
                                                            std::optional<DocumentFormat> format) {
  std::set<std::string> out;
  numberTally(text, format).forEach([&](std::string_view v, int64_t) { out.emplace(v); });
  return out;
}

std::map<std::string, int64_t> OptimizerFidelity::numberOccurrences(
    std::string_view text, std::optional<DocumentFormat> format) {
  std::map<std::string, int64_t> out;
  numberTally(text, format).forEach([&](std::string_view v, int64_t n) { out.emplace(v, n); });
  return out;
}

OptimizerFidelity::Check OptimizerFidelity::check(std::string_view before, std::string_view after,
                                                  std::optional<DocumentFormat> format) {
  NumberTally left = numberTally(before, format);
  Check result;
  result.numbersIn = clampedInt(left.total());
  if (before == after) return result;
  std::optional<OnPurposeNumbers> onPurpose;
  if (!isStructured(format)) onPurpose = onPurposeNumbers(before, after, left);
  strikeOut(left, before, after, format);
  if (onPurpose && !left.empty()) {
    result.removedOnPurpose.pageNumbers = settle(left, onPurpose->pageNumbers);
    result.removedOnPurpose.notices = settle(left, onPurpose->notices);
    result.removedOnPurpose.links = settle(left, onPurpose->links);
  }
  result.lost = sortedLost(left);
  result.missing = firstValues(result.lost);
  return result;
}

std::string OptimizerFidelity::contentOnly(std::string_view text,
                                           std::optional<DocumentFormat> format) {
  if (isStructured(format)) return std::string(text);
  return Optimizer::removedOnPurpose(text);
}

OptimizerFidelity OptimizerFidelity::compute(const std::vector<Part>& parts, int64_t tokensBefore,
                                             int64_t tokensAfter) {
  int64_t in = 0;
  std::map<std::string, int64_t> lostAll;
  RemovedOnPurpose removed;
  for (const Part& part : parts) {
    Check one = check(part.before, part.after, part.format);
    in += one.numbersIn;
    removed += one.removedOnPurpose;
    for (const auto& [value, n] : one.lost) lostAll[value] += n;
  }
  OptimizerFidelity record;
  record.removedOnPurpose = removed;
  record.tokensBefore = tokensBefore;
  record.tokensAfter = tokensAfter;
  record.reductionPercent = tokensBefore == 0 ? 0.0
                                              : static_cast<double>(tokensBefore - tokensAfter) /
                                                    static_cast<double>(tokensBefore) * 100.0;
  record.numericValuesIn = clampedInt(in);
  record.lost.assign(lostAll.begin(), lostAll.end());
  record.droppedNumericValues = firstValues(record.lost);
  return record;
}

namespace FidelityReport {

namespace {

// "page numbers 3, links 2": the kinds left out on purpose that occurred.
std::string removedKinds(const RemovedOnPurpose& removed) {
  std::string out;
  auto add = [&](std::string_view kind, int64_t n) {
    if (n <= 0) return;
    if (!out.empty()) out += ", ";
    out += std::string(kind) + " " + std::to_string(n);
  };
  add("page numbers", removed.pageNumbers);
  add("notices", removed.notices);
  add("links", removed.links);
  add("navigation", removed.navigation);
  return out;
}

}  // namespace

FidelityBlock build(int numbersIn, const std::vector<std::pair<std::string, int64_t>>& lost,
                    const RemovedOnPurpose& removed, bool sentAsWritten, int64_t tokensBefore,
                    int64_t tokensAfter, const HiddenFilter& filter) {
  FidelityBlock block;
  block.numbersIn = numbersIn;
  std::vector<std::string> values;
  values.reserve(lost.size());
  for (const auto& entry : lost) values.push_back(entry.first);
  std::vector<std::string> shown = filter ? filter(values) : values;
  // Every lost occurrence of a value that may be shown counts against the preserved figure; the
  // list names each such value once.
  int64_t lostShown = 0;
  for (const auto& [value, n] : lost) {
    if (std::binary_search(shown.begin(), shown.end(), value)) lostShown += n;
  }
  if (shown.size() > 25) shown.resize(25);
  block.reported = std::move(shown);
  double reduction = 0;
  if (tokensBefore != 0) {
    reduction = static_cast<double>((tokensBefore - tokensAfter) * 1000 / tokensBefore) / 10.0;
  }
  JSONArray dropped;
  for (const std::string& v : block.reported) dropped.emplace_back(v);
  JSONObject o;
  o["tokens_before"] = JSONValue(static_cast<double>(tokensBefore));
  o["tokens_after"] = JSONValue(static_cast<double>(tokensAfter));
  o["reduction_percent"] = JSONValue(reduction);
  o["numeric_values_in"] = JSONValue(numbersIn);
  const int64_t kept = std::max<int64_t>(0, numbersIn - lostShown - removed.total());
  o["numeric_values_preserved"] = JSONValue(static_cast<double>(kept));
  o["all_numeric_values_preserved"] = JSONValue(block.reported.empty() && removed.total() == 0);
  o["dropped_numeric_values"] = JSONValue(std::move(dropped));
  o["sent_as_written"] = JSONValue(sentAsWritten);
  JSONObject onPurpose;
  onPurpose["page_numbers"] = JSONValue(static_cast<double>(removed.pageNumbers));
  onPurpose["notices"] = JSONValue(static_cast<double>(removed.notices));
  onPurpose["links"] = JSONValue(static_cast<double>(removed.links));
  onPurpose["navigation"] = JSONValue(static_cast<double>(removed.navigation));
  o["removed_on_purpose"] = JSONValue(std::move(onPurpose));
  block.json = JSONValue(std::move(o));

  if (sentAsWritten) {
    block.sentence =
        "Sent as written: a shorter version would have dropped figures, so zelk sent the text it "
        "read from the file unchanged and every number in it is exact.";
  } else if (!block.reported.empty()) {
    size_t n = block.reported.size();
    std::string values;
    for (size_t i = 0; i < n; ++i) {
      if (i) values += ", ";
      values += block.reported[i];
    }
    block.sentence = "FIDELITY WARNING: " + std::to_string(n) + " numeric value" +
                     (n == 1 ? "" : "s") +
                     " present in the source are absent from the optimized text: " + values +
                     ". Verify figures against the original before relying on them.";
  } else if (removed.total() > 0) {
    block.sentence = "Fidelity: " + std::to_string(kept) + " of the " + std::to_string(numbersIn) +
                     " numbers in the text zelk read from the file are kept exactly; zelk left " +
                     "out " + std::to_string(removed.total()) + " on purpose (" +
                     removedKinds(removed) +
                     ") and otherwise shortened only prose and formatting. This checks zelk's "
                     "own changes, not whether the file's text was complete.";
  } else {
    block.sentence = "Fidelity: every number in the text zelk read from the file (" +
                     std::to_string(numbersIn) +
                     ") is kept; zelk shortened only prose and formatting. This checks zelk's own "
                     "changes, not whether the file's text was complete.";
  }
  return block;
}

HiddenFilter filterOf(const PlaceholderMap& map) {
  return [&map](const std::vector<std::string>& values) { return map.filterOutHidden(values); };
}

FidelityBlock forText(std::string_view asRead, std::optional<DocumentFormat> format,
                      std::string_view optimized, const OptimizationStats& stats,
                      int64_t tokensAfter, const PlaceholderMap& map) {
  auto checked = OptimizerFidelity::check(asRead, optimized, format);
  return build(checked.numbersIn, checked.lost, checked.removedOnPurpose,
               stats.sentAsWritten.has_value(), Optimizer::estimateTokens(asRead), tokensAfter,
               filterOf(map));
}

FidelityBlock forRecord(const OptimizerFidelity& record, bool sentAsWritten,
                        const PlaceholderMap& map) {
  return build(record.numericValuesIn, record.lost, record.removedOnPurpose, sentAsWritten,
               record.tokensBefore, record.tokensAfter, filterOf(map));
}

}  // namespace FidelityReport

}  // namespace zelk
