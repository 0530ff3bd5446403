/*
 * Decides, for each column of a table, whether its values fall under the sensitive-data rules, and
 * swaps detected values in example texts and single cells for placeholders. layout reads the table
 * once and keeps a bounded random sample of rows. It then takes per-column verdicts from a JSON
 * cache file or, failing that, judges the sample and writes the verdicts back. Cache entries are
 * found by path and sheet, and are accepted only while a stamp matches: file time and size,
 * redacted categories, headers and detection version. Cells serves redaction cell by cell,
 * remembering each column's answers and collecting the distinct redacted texts it produced.
 */
#include "tables/table_hidden.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/file_state.h"
#include "platform/iso_date.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/unicode.h"
#include "sensitive/check_timed_out.h"
#include "sensitive/sensitive_data.h"
#include "tables/table_cell.h"

namespace zelk {

namespace {

// Byte limit handed to readFile for the cache (64 << 20, 64 MiB); when readFile yields nothing,
// readCache treats the cache as empty.
constexpr size_t kMaxCacheBytes = 64u << 20;

using platform::fileState;
using platform::FileState;

std::string standardized(const std::filesystem::path& url) {
  return platform::standardizedPath(url.string());
}

// When some text category is redacted, every non-blank cell must go through detection, not only
// cells holding digits; worthChecking relies on this answer.
bool redactsTextCategory(const SensitiveRules& rules) {
  for (SensitiveCategory c : allSensitiveCategories())
    if (isTextCategory(c) && rules.actionFor(c) == SensitiveAction::redact) return true;
  return false;
}

// Replaces the findings (UTF-16 ranges, sorted by start) by their placeholders, last first.
std::string replaceFindings(const std::string& text,
                            const std::vector<SensitiveData::Finding>& findings,
                            PlaceholderMap& map, PlaceholderStyle style) {
  icu::UnicodeString u = platform::toUnicode(text);
  // Placeholders are drawn first to last so that numbering follows reading order.
  std::vector<std::pair<const SensitiveData::Finding*, std::string>> parts;
  // cursor is the UTF-16 end of the last accepted finding. A finding that starts before it (an
  // overlap), has no length or runs past the text is dropped. For example, with [0,5) and [3,8)
  // only [0,5) is replaced.
  int32_t cursor = 0;
  for (const auto& f : findings) {
    if (f.start < cursor || f.length <= 0 || f.end() > u.length()) continue;
    parts.emplace_back(&f, map.placeholder(f.category, f.value, style));
    cursor = f.end();
  }
  // Replacing from the last finding backwards keeps the earlier findings' start offsets valid,
  // since each replacement changes the length only after its own start.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    u.replace(it->first->start, it->first->length, platform::toUnicode(it->second));
  }
  return platform::toUtf8(u);
}

// A plain number too short to be an identifier on its own: every value that detection finds
// without a column or label (a card, a routing number, a long number near banking words) has at
// least eight digits, so only such short numbers may skip it.
bool isShortPlainNumber(std::string_view t) {
  // "." and "," may appear anywhere, and a sign only as the first character. "1,234,567" has 7
  // digits and passes. "12345678" fails at its eighth digit, and "-" alone fails because it holds
  // no digit.
  bool digit = false;
  int digits = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      if (++digits >= 8) return false;
      digit = true;
    } else if (c == '.' || c == ',') {
    } else if ((c == '+' || c == '-') && i == 0) {
    } else {
      return false;
    }
  }
  return digit;
}

using Entries = std::map<std::string, TableHidden::Entry>;

// Returns no entries when the file can't be read, doesn't parse or isn't an object. An entry
// lacking a string stamp, a verdicts array or a numeric used, or holding one malformed verdict, is
// skipped alone while the rest are kept.
Entries readCache(const std::string& path) {
  Entries out;
  std::optional<std::string> bytes = platform::readFile(path, kMaxCacheBytes);
  if (!bytes) return out;
  JSONValue root;
  try {
    root = JSONValue::parse(*bytes);
  } catch (const std::exception&) {
    return out;
  }
  const JSONObject* object = root.object();
  if (!object) return out;
  for (const auto& [key, value] : *object) {
    const JSONValue* stamp = value.find("stamp");
    const JSONValue* verdicts = value.find("verdicts");
    const JSONValue* used = value.find("used");
    if (!stamp || !stamp->string() || !verdicts || !verdicts->array() || !used || !used->number()) {
      continue;
    }
    TableHidden::Entry entry{*stamp->string(), {}, *used->number()};
    bool good = true;
    for (const JSONValue& v : *verdicts->array()) {
      const JSONValue* some = v.find("someHidden");
      const JSONValue* by = v.find("hiddenBy");
      // Each verdict needs a boolean someHidden; hiddenBy may be absent, null or a string, and
      // anything else rejects the entry.
      if (!some || !some->boolean() || (by && !by->string() && !by->isNull())) {
        good = false;
        break;
      }
      TableHidden::Verdict verdict;
      verdict.someHidden = *some->boolean();
      if (by && by->string()) verdict.hiddenBy = *by->string();
      entry.verdicts.push_back(std::move(verdict));
    }
    if (good) out.emplace(key, std::move(entry));
  }
  return out;
}

}  // namespace

// Each cell is cut to kSampleCellBytes, and the whole row stops once kSampleRowBytes would be
// passed. A kept row can therefore be shorter than the table row, and judge then skips the missing
// columns.
std::vector<std::string> TableHidden::Sample::kept(const std::vector<std::string>& row) {
  std::vector<std::string> out;
  size_t bytes = 0;
  for (const std::string& cell : row) {
    size_t n = std::min(cell.size(), kSampleCellBytes);
    // Cut at a character boundary.
    while (n < cell.size() && n > 0 && (static_cast<unsigned char>(cell[n]) & 0xC0) == 0x80) --n;
    if (bytes + n > kSampleRowBytes) break;
    bytes += n;
    out.emplace_back(cell, 0, n);
  }
  return out;
}

// Reservoir sampling. The first kSampleRows rows are kept as they come. After that, row number
// seen replaces a random slot with chance kSampleRows/seen, so every row seen so far is equally
// likely to be in the sample.
void TableHidden::Sample::add(const std::vector<std::string>& row) {
  ++seen;
  if (rows.size() < kSampleRows) {
    rows.push_back(kept(row));
    return;
  }
  // One step of a 64-bit linear congruential generator. The high bits (>> 33) are used because the
  // low bits of such a generator repeat with short periods.
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  uint64_t j = (state >> 33) % static_cast<uint64_t>(seen);
  if (j < kSampleRows) rows[static_cast<size_t>(j)] = kept(row);
}

// The table is read in a single pass, with the header callback doing nothing and each data row
// going to the sample.
TableLayout TableHidden::layout(TableReader& reader, const TableReader::Sheet* sheet,
                                const SensitiveRules& rules) {
  Sample sample;
  TableLayout layout = TableLayout::read(
      reader, sheet, nullptr, [](const std::vector<std::string>&) {},
      [&](int64_t, const std::vector<std::string>& cells) {
        sample.add(cells);
        return true;
      });
  std::vector<std::string> headers;
  headers.reserve(layout.columns.size());
  // Headers are padded with empty strings to the column count, so judge makes one verdict per
  // column and stored's size check can match.
  for (size_t i = 0; i < layout.columns.size(); ++i)
    headers.push_back(i < layout.headers.size() ? layout.headers[i] : std::string());

  const std::string sheetName = sheet ? sheet->name : std::string();
  std::vector<Verdict> verdicts;
  if (auto cached = stored(reader.url(), sheetName, headers, rules)) {
    verdicts = std::move(*cached);
  } else {
    verdicts = judge(sample.rows, headers, rules);
    store(verdicts, reader.url(), sheetName, headers, rules);
  }

  PlaceholderMap map;
  // Columns beyond the verdicts are left as read.
  for (size_t i = 0; i < layout.columns.size() && i < verdicts.size(); ++i) {
    TableColumn& column = layout.columns[i];
    const Verdict& verdict = verdicts[i];
    // A column hidden as a whole loses all its examples, not only the ones with findings.
    if (verdict.hiddenBy) {
      column.hiddenBy = verdict.hiddenBy;
      column.examples.clear();
      column.notes.push_back("hidden by your rules (" + hiddenRuleLabel(*verdict.hiddenBy) +
                             "): it can be counted, never grouped by, filtered on, measured or "
                             "shown");
      continue;
    }
    std::vector<std::string> examples;
    // Each example is checked alone. All columns in this call share one PlaceholderMap when
    // drawing placeholders.
    for (const std::string& example : column.examples) {
      try {
        auto findings = SensitiveData::detectCell(example, headers[i], rules);
        examples.push_back(findings.empty() ? example
                                            : replaceFindings(example, findings, map, rules.style));
      } catch (const SensitiveData::CheckTimedOut&) {
        // An example that could not be checked is not shown.
      }
    }
    column.examples = std::move(examples);
    if (verdict.someHidden) {
      column.someHidden = true;
      column.notes.push_back(
          "some values are hidden by your rules and show as placeholders; filters never match "
          "them");
    }
  }
  return layout;
}

// For each column, filled counts the sampled non-blank cells, including those worthChecking skips.
// counts holds, per category, the number of cells where that category was found; a cell counts
// once per category even with several findings.
std::vector<TableHidden::Verdict> TableHidden::judge(
    const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& headers,
    const SensitiveRules& rules) {
  std::vector<Verdict> verdicts;
  verdicts.reserve(headers.size());
  const bool textCategories = redactsTextCategory(rules);
  for (size_t i = 0; i < headers.size(); ++i) {
    int64_t filled = 0;
    bool hit = false;
    std::map<SensitiveCategory, int64_t> counts;
    for (const auto& row : rows) {
      if (i >= row.size() || TableCell::isBlank(row[i])) continue;
      ++filled;
      if (!worthChecking(row[i], textCategories)) continue;
      try {
        std::set<SensitiveCategory> found;
        for (const auto& f : SensitiveData::detectCell(row[i], headers[i], rules))
          found.insert(f.category);
        if (!found.empty()) hit = true;
        for (SensitiveCategory c : found) ++counts[c];
      } catch (const SensitiveData::CheckTimedOut&) {
        // Unchecked: it may hold a protected value, so the column shows placeholders.
        hit = true;
      }
    }
    Verdict verdict;
    verdict.someHidden = hit;
    std::optional<std::pair<int64_t, std::string>> best;
    for (const auto& [category, count] : counts) {
      // A category hides the whole column only when it was found in at least kHideShare of the
      // filled cells. Among those that qualify, the highest count wins, and a tie goes to the name
      // that sorts first.
      if (static_cast<double>(count) < static_cast<double>(filled) * kHideShare) continue;
      std::string raw(toString(category));
      if (!best || count > best->first || (count == best->first && raw < best->second))
        best = std::make_pair(count, raw);
    }
    if (best) verdict.hiddenBy = best->second;
    verdicts.push_back(std::move(verdict));
  }
  return verdicts;
}

std::string TableHidden::secondsText(double seconds) {
  char buffer[400];  // fixed notation of any double fits
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string s(buffer, result.ptr);
  // Whole values gain ".0" (1700000000 becomes "1700000000.0"), the same form as the "0.0" that
  // keys uses when the time is unknown.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string TableHidden::redactedCategories(const SensitiveRules& rules) {
  std::string out;
  for (SensitiveCategory c : allSensitiveCategories()) {
    if (rules.actionFor(c) != SensitiveAction::redact) continue;
    if (!out.empty()) out += ',';
    out += toString(c);
  }
  return out;
}

std::string TableHidden::hash(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts are joined with the unit separator 0x1F, so ["ab","c"] and ["a","bc"] hash
    // differently.
    if (i > 0) joined += "\x1F";
    joined += parts[i];
  }
  return platform::sha256Hex(joined);
}

std::pair<std::string, std::string> TableHidden::keys(const std::filesystem::path& url,
                                                      const std::string& sheet,
                                                      const std::vector<std::string>& headers,
                                                      const SensitiveRules& rules) {
  // The first hash finds the table's entry. The second, the stamp, changes with the file's
  // modification time or size, the redacted categories, the header count and names, or the
  // detection version. An unknown time or size enters as "0.0" or "-1".
  FileState state = fileState(url);
  std::vector<std::string> parts = {state.modified ? secondsText(*state.modified) : "0.0",
                                    std::to_string(state.size.value_or(-1)),
                                    redactedCategories(rules), std::to_string(headers.size())};
  parts.insert(parts.end(), headers.begin(), headers.end());
  // Verdicts judged by another version of the detectors may miss what this one finds.
  parts.push_back(std::string("detection ") + SensitiveData::kDetectionVersion);
  return {hash({standardized(url), sheet}), hash(parts)};
}

std::string TableHidden::cachePath() {
  // When ZELK_PREFS_PATH is set and non-empty, the cache lives in the same directory as that file;
  // otherwise it goes in the support directory.
  const char* prefs = platform::env("ZELK_PREFS_PATH");
  if (prefs && *prefs) {
    return platform::joinPath(platform::parentPath(prefs), kCacheFile);
  }
  return platform::joinPath(platform::supportDir(), kCacheFile);
}

std::optional<std::vector<TableHidden::Verdict>> TableHidden::stored(
    const std::filesystem::path& url, const std::string& sheet,
    const std::vector<std::string>& headers, const SensitiveRules& rules) {
  auto [key, stamp] = keys(url, sheet, headers, rules);
  Entries entries = readCache(cachePath());
  auto it = entries.find(key);
  // A verdict count that differs from the header count is treated like a miss.
  if (it == entries.end() || it->second.stamp != stamp ||
      it->second.verdicts.size() != headers.size()) {
    return std::nullopt;
  }
  return std::move(it->second.verdicts);
}

void TableHidden::store(const std::vector<Verdict>& verdicts, const std::filesystem::path& url,
                        const std::string& sheet, const std::vector<std::string>& headers,
                        const SensitiveRules& rules) {
  // Read, change and rewrite the whole file. used is set only here, when an entry is written; a
  // hit in stored doesn't refresh it.
  auto [key, stamp] = keys(url, sheet, headers, rules);
  const std::string path = cachePath();
  Entries entries = readCache(path);
  entries[key] = Entry{stamp, verdicts, platform::now()};
  // Entries with the smallest used are evicted one at a time, each by a linear scan, until at most
  // kMaxEntries are left.
  while (entries.size() > kMaxEntries) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    entries.erase(oldest);
  }
  JSONObject root;
  for (const auto& [k, entry] : entries) {
    JSONArray list;
    for (const Verdict& v : entry.verdicts) {
      JSONObject o;
      if (v.hiddenBy) o["hiddenBy"] = *v.hiddenBy;
      o["someHidden"] = v.someHidden;
      list.push_back(std::move(o));
    }
    JSONObject e;
    e["stamp"] = entry.stamp;
    e["verdicts"] = std::move(list);
    e["used"] = entry.used;
    root[k] = std::move(e);
  }
  std::string dir = platform::parentPath(path);
  // The parent directory is created first, since the cache directory may not exist yet.
  if (!dir.empty()) platform::createDirectories(dir);
  try {
    platform::writeFileAtomically(path, JSONValue(std::move(root)).encode());
  } catch (const std::exception&) {
    // The verdicts still serve this call; the next one judges again.
  }
}

bool TableHidden::worthChecking(std::string_view text, const SensitiveRules& rules) {
  return worthChecking(text, redactsTextCategory(rules));
}

bool TableHidden::worthChecking(std::string_view text, bool textCategories) {
  // With no text category redacted, only texts holding an ASCII digit or containing "<<" go to
  // detection.
  if (textCategories) return true;
  if (text.find("<<") != std::string_view::npos) return true;
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string TableHidden::label(SensitiveCategory category) {
  return std::string(placeholderLabel(category));
}

TableHidden::Cells::Cells(std::vector<std::string> headers, SensitiveRules rules)
    : rules_(std::move(rules)),
      headers_(std::move(headers)),
      shapeOnly_(!redactsTextCategory(rules_)) {}

// The answer is remembered per column. Plain numbers count as safe only when the column's header
// maps to no category, and a column past the headers is judged by an empty header.
bool TableHidden::Cells::plainNumbersSafe(size_t column) {
  auto it = plainNumbersSafe_.find(column);
  if (it != plainNumbersSafe_.end()) return it->second;
  const std::string& header = column < headers_.size() ? headers_[column] : std::string();
  bool safe = !SensitiveData::headerCategory(header).has_value();
  plainNumbersSafe_.emplace(column, safe);
  return safe;
}

std::optional<std::string> TableHidden::Cells::hidden(const std::string& text, size_t column) {
  // Cheap exits come before detection. A short plain number is skipped only when digit-based
  // categories alone matter and its column's header names no category.
  if (!worthChecking(text, !shapeOnly_)) return std::nullopt;
  if (shapeOnly_ && isShortPlainNumber(text) && plainNumbersSafe(column)) return std::nullopt;
  auto& byText = seen_[column];
  if (auto it = byText.find(text); it != byText.end()) {
    // An empty remembered string means detection found nothing for this text in this column.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  static const std::string kEmpty;
  const std::string& header = column < headers_.size() ? headers_[column] : kEmpty;
  // A CheckTimedOut from detectCell isn't caught here: it reaches the caller, and nothing is
  // remembered for that text.
  auto findings = SensitiveData::detectCell(text, header, rules_);
  std::optional<std::string> result;
  if (!findings.empty()) result = replaceFindings(text, findings, map_, rules_.style);
  // At kMaxRemembered the whole memory is dropped at once, in every column, rather than entry by
  // entry.
  if (remembered_ >= kMaxRemembered) {
    seen_.clear();
    remembered_ = 0;
  }
  // Long texts are rarely repeated; remembering them would let a few cells hold much memory.
  if (text.size() <= kRememberedTextBytes) {
    seen_[column].emplace(text, result.value_or(std::string()));
    ++remembered_;
  }
  // placeholders_ lists each distinct redacted text once, in the order it was first produced.
  if (result && producedSet_.insert(*result).second) placeholders_.push_back(*result);
  return result;
}

}  // namespace zelk
