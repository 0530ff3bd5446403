// The JSON path: a table of objects becomes CSV for the spreadsheet optimizer; anything else is
// written compactly with sorted keys and unescaped slashes.
#include <algorithm>
#include <map>

#include "documents/csv_parser.h"
#include "documents/json_readers.h"
#include "json/json_value.h"
#include "optimize/internal/text_rules.h"
#include "optimize/optimizer.h"

namespace zelk {

using namespace optimize_internal;

namespace {

// nullopt when a number can't be written (never for parsed input, whose numbers are finite).
std::optional<std::string> compact(const JSONValue& v) {
  // A number JSON can't represent raises JSONEncodeError; it becomes nullopt, so cellText gives an
  // empty cell and optimizeJSON falls back to a shorter form or to the trimmed input.
  try {
    // Keys come out sorted because objects keep them sorted.
    return v.encode(JSONValue::Slashes::plain);
  } catch (const JSONEncodeError&) {
    return std::nullopt;
  }
}

// One CSV cell per JSON value: null is empty, a string goes in without JSON quotes, booleans are
// spelled out, and numbers, arrays and objects are written as compact JSON, e.g. {"b":1,"a":[2]}
// becomes {"a":[2],"b":1}.
std::string cellText(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::null:
      return "";
    case JSONValue::Kind::string:
      return *v.string();
    case JSONValue::Kind::boolean:
      return *v.boolean() ? "true" : "false";
    case JSONValue::Kind::number: {
      auto s = compact(v);
      return s ? *s : "";
    }
    case JSONValue::Kind::array:
    case JSONValue::Kind::object: {
      auto s = compact(v);
      return s ? *s : "";
    }
  }
  return "";
}

std::string tidyCSV(std::string_view csv) {
  SpreadsheetOptimizer::Removed removed;
  std::string out = SpreadsheetOptimizer::optimize(csv, removed);
  return std::string(trimWhiteAndNewlines(collapseNewlines(out)));
}

}  // namespace

// The table is the value itself when it is an array; for an object it is the member array with the
// most elements, and key names that member so the caller can label the CSV.
std::optional<Optimizer::TabularCSV> Optimizer::tabularCSV(const JSONValue& value) {
  const JSONArray* candidate = nullptr;
  std::optional<std::string> key;
  if (const JSONArray* a = value.array()) {
    candidate = a;
  } else if (const JSONObject* o = value.object()) {
    // Most elements wins; keys are visited in text order, so a tie keeps the smaller key.
    for (const auto& [k, member] : *o) {
      const JSONArray* a = member.array();
      if (a && (!candidate || a->size() > candidate->size())) {
        candidate = a;
        key = k;
      }
    }
  }
  // A table needs at least two elements.
  if (!candidate || candidate->size() < 2) return std::nullopt;
  std::vector<const JSONObject*> rows;
  for (const JSONValue& e : *candidate) {
    if (const JSONObject* o = e.object()) rows.push_back(o);
  }
  // At least 80% of the elements must be objects, and the others are dropped: of 10 elements, 8
  // objects pass and 7 don't.
  if (static_cast<double>(rows.size()) < 0.8 * static_cast<double>(candidate->size())) {
    return std::nullopt;
  }
  std::map<std::string, size_t> keyCounts;
  size_t present = 0, nested = 0;
  for (const JSONObject* row : rows) {
    for (const auto& [k, v] : *row) {
      ++keyCounts[k];
      ++present;
      if (v.isArray() || v.isObject()) ++nested;
    }
  }
  if (keyCounts.empty() || present == 0) return std::nullopt;
  // Rejected when more than a fifth of all key occurrences hold arrays or objects, which would
  // become JSON text inside cells.
  if (static_cast<double>(nested) > 0.2 * static_cast<double>(present)) return std::nullopt;
  std::vector<std::pair<std::string, size_t>> columns(keyCounts.begin(), keyCounts.end());
  // Columns are ordered by how many rows have the key, most first. The map already sorted the keys
  // by name, and the stable sort keeps that order among equal counts: id 5, name 5, note 2 stay in
  // that order.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<std::vector<std::string>> table;
  table.reserve(rows.size() + 1);
  std::vector<std::string> header;
  for (const auto& c : columns) header.push_back(c.first);
  table.push_back(std::move(header));
  for (const JSONObject* row : rows) {
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    for (const auto& c : columns) {
      auto it = row->find(c.first);
      // A row without a column's key gets an empty cell.
      cells.push_back(it == row->end() ? std::string() : cellText(it->second));
    }
    table.push_back(std::move(cells));
  }
  return TabularCSV{CSVParser::rowsToCSV(table), key};
}

std::optional<std::string> Optimizer::optimizeJSON(std::string_view text) {
  JSONValue value;
  try {
    value = JSONValue::parse(text);
  } catch (const JSONParseError&) {
    // Text that isn't one JSON value may still start with one; that value is optimized, and the
    // rest follows after a blank line.
    auto split = JSONLeadingValue::split(text);
    if (!split) return std::nullopt;
    auto head = optimizeJSON(split->json);
    if (!head) return std::nullopt;
    return *head + "\n\n" + split->trailer;
  }
  if (auto table = tabularCSV(value)) {
    std::string csv = tidyCSV(table->csv);
    // A table that tidies to nothing falls through to compact writing.
    if (!csv.empty()) {
      if (!table->key) return csv;
      // key is set only in the object branch, so value.object() is non-null here; the other
      // members are written compactly above the labelled CSV.
      JSONObject rest = *value.object();
      rest.erase(*table->key);
      if (!rest.empty()) {
        if (auto written = compact(JSONValue(std::move(rest)))) {
          return *written + "\n\n" + *table->key + ":\n" + csv;
        }
      }
      return *table->key + ":\n" + csv;
    }
  }
  if (value.isObject() || value.isArray()) {
    if (auto written = compact(value)) return written;
  }
  // A lone scalar, or a value that can't be written, is kept as the trimmed input.
  return std::string(trimWhiteAndNewlines(text));
}

}  // namespace zelk
