// Fuzzes the cell path of the table readers with redaction: a delimited file is read by the
// table reader, each cell is judged as the table tools judge it (TableHidden::Cells), and the
// rows, written back as CSV text, are redacted as the file tools redact them. Checks that a
// hidden cell never shows the value found in it, that answers are valid UTF-8, and that a card,
// IBAN or social security number that stands alone in a cell is hidden from the text as well:
// both readers of a table must agree on it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "sensitive/sensitive_data.h"
#include "tables/table_hidden.h"
#include "tables/table_layout.h"

namespace {

std::string gPath[2];

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A cell as CSV: quoted when it holds a separator, a quote or a line break.
std::string csvCell(const std::string& cell) {
  if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Whether a cell holds nothing that ends a value inside it, so that the text path must see the
// whole cell as one value.
bool plainCell(const std::string& cell) {
  return cell.find_first_of(",;\t|\"':=()[]{}\n\r") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zelk-fuzz-table-redact-" + std::to_string(static_cast<long>(getpid())));
  std::filesystem::create_directories(dir);
  gPath[0] = (dir / "input.csv").string();
  gPath[1] = (dir / "input.tsv").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk;
  if (size == 0 || size > 32 * 1024) return 0;
  // The first byte picks the extension and the rules.
  const std::string& path = gPath[data[0] & 1];
  SensitiveRules rules = SensitiveRules::defaults();
  if (data[0] & 2) rules.actions[SensitiveCategory::email] = SensitiveAction::redact;
  if (data[0] & 4) rules.style = PlaceholderStyle::last4;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  try {
    TableReader reader(path);
    TableLayout::read(
        reader, nullptr, nullptr, [&](const std::vector<std::string>& h) { headers = h; },
        [&](int64_t, const std::vector<std::string>& cells) {
          rows.push_back(cells);
          return rows.size() < 200;
        });
  } catch (const std::exception&) {
    return 0;  // a refused file is an answer
  }

  std::string text;
  for (const std::string& h : headers) text += (text.empty() ? "" : ",") + csvCell(h);
  for (const auto& row : rows) {
    text += "\n";
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + csvCell(row[i]);
  }
  if (!platform::isValidUtf8(text)) std::abort();

  try {
    TableHidden::Cells cells(headers, rules);
    PlaceholderMap map;
    const std::string redacted = SensitiveData::redact(text, rules, map);
    if (!platform::isValidUtf8(redacted)) std::abort();
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string& cell = row[i];
        const std::string& header = i < headers.size() ? headers[i] : std::string();
        std::vector<SensitiveData::Finding> found = SensitiveData::detectCell(cell, header, rules);
        std::optional<std::string> hidden = cells.hidden(cell, i);
        if (found.empty() != !hidden.has_value()) std::abort();
        if (hidden && cells.hidden(cell, i) != hidden) std::abort();
        if (hidden && !platform::isValidUtf8(*hidden)) std::abort();
        // detectCell reads "|", tabs and line breaks as spaces, and so do its values.
        std::string flat = cell;
        for (char& c : flat) {
          if (c == '|' || c == '\t' || c == '\n' || c == '\r') c = ' ';
        }
        for (const SensitiveData::Finding& g : found) {
          if (g.value.size() >= 4 && occurrences(*hidden, g.value) >= occurrences(flat, g.value)) {
            std::abort();
          }
        }
        // A value standing alone in a cell, found by its own check whatever the header, is
        // hidden from the text too.
        if (!plainCell(cell)) continue;
        for (const SensitiveData::Finding& g : SensitiveData::detectCell(cell, "", rules)) {
          bool ownCheck = g.category == SensitiveCategory::card ||
                          g.category == SensitiveCategory::iban ||
                          g.category == SensitiveCategory::ssn;
          if (ownCheck && g.value.size() >= 9 &&
              occurrences(redacted, g.value) >= occurrences(text, g.value)) {
            std::abort();
          }
        }
      }
    }
  } catch (const SensitiveData::CheckTimedOut&) {
    // Refusing is allowed; returning unchecked text is not.
  }
  return 0;
}
