/*
 * Reads text and CSV documents through the bounded file read and decodes their bytes. A CSV loses
 * its leading byte-order mark, and a file with the tsv extension is rebuilt as CSV. A file system
 * error becomes a parse failure, while the bounded read's own refusals pass through. Rows become
 * CSV lines through appendLine, which csvLine and rowsToCSV share: it trims cells, drops trailing
 * blank cells and blank rows, and quotes a cell only where needed.
 */
#include "documents/csv_parser.h"

#include <algorithm>
#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_format.h"
#include "documents/document_parser.h"
#include "documents/text_parser.h"
#include "documents/text_util.h"
#include "platform/unicode.h"

namespace zelk {

// A std::system_error from opening or reading becomes a parse failure; the refusal of a
// non-regular or too-large file propagates as thrown.
std::string TextParser::parse(const std::string& path) {
  std::string bytes;
  try {
    bytes = documents::readFileBounded(path);
  } catch (const std::system_error&) {
    throw DocumentParser::ParseError::parseFailure("Could not read file");
  }
  return documents::decodeText(bytes);
}

namespace CSVParser {
namespace {

// Splits at every line break; CR LF counts as one.
std::vector<std::string_view> splitLines(std::string_view text) {
  // Breaks are LF, VT, FF, CR, CR LF, and the UTF-8 forms of the next-line, line and paragraph
  // separators. The final segment is always added, so "a\n" gives "a" and an empty line, and empty
  // text gives one empty line; rowsToCSV later drops such empty rows.
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t breakLength = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C) {
      breakLength = 1;
    } else if (c == '\r') {
      breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength) {
      lines.push_back(text.substr(start, i - start));
      i += breakLength;
      start = i;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string unquote(std::string_view field) {
  // Only a field of at least two characters that opens and closes with a quote is unquoted, and
  // doubled quotes inside it collapse to one, so "a""b" gives a"b; a lone quote stays as it is.
  if (field.size() > 1 && field.front() == '"' && field.back() == '"') {
    std::string_view inner = field.substr(1, field.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  return std::string(field);
}

}  // namespace

bool appendLine(std::string& out, const std::vector<std::string>& row, bool separator) {
  // mark lets a dropped row take back everything it wrote, the separating line feed included, so
  // the caller's text is left as before.
  size_t mark = out.size();
  size_t last = row.size();
  while (last > 0 && documents::trimWhitespace(row[last - 1]).empty()) --last;
  if (separator) out.push_back('\n');
  size_t lineStart = out.size();
  for (size_t i = 0; i < last; ++i) {
    if (i) out.push_back(',');
    std::string_view cell = documents::trimWhitespace(row[i]);
    // Only a comma, a quote or a line feed forces quoting; a carriage return does not.
    if (std::none_of(cell.begin(), cell.end(),
                     [](char c) { return c == ',' || c == '"' || c == '\n'; })) {
      out.append(cell);
      continue;
    }
    out.push_back('"');
    for (char c : cell) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  // A line of nothing but commas and white space is left out.
  std::string_view line(out.data() + lineStart, out.size() - lineStart);
  size_t visible = 0;
  while (visible < line.size() &&
         (line[visible] == ',' || line[visible] == ' ' || line[visible] == '\t')) {
    ++visible;
  }
  bool keep;
  if (visible == line.size()) {
    keep = false;
  } else if (static_cast<unsigned char>(line[visible]) < 0x80) {
    keep = true;
  } else {
    std::string withoutCommas;
    for (char c : line) {
      if (c != ',') withoutCommas.push_back(c);
    }
    keep = !documents::trimWhitespace(withoutCommas).empty();
  }
  if (!keep) out.resize(mark);
  return keep;
}

std::optional<std::string> csvLine(const std::vector<std::string>& row) {
  std::string line;
  if (!appendLine(line, row, false)) return std::nullopt;
  return line;
}

std::string rowsToCSV(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  bool first = true;
  for (const auto& row : rows) {
    // first is cleared only once a line is kept, so dropped leading rows put no line feed before
    // the first kept line.
    if (appendLine(out, row, !first)) first = false;
  }
  return out;
}

std::string csvFromTSV(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  for (std::string_view line : splitLines(text)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      // Every tab splits the line, even one inside quotes; each field is unquoted afterwards.
      size_t tab = line.find('\t', start);
      fields.push_back(
          unquote(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rowsToCSV(rows);
}

std::string parse(const std::string& path) {
  std::string bytes;
  try {
    bytes = documents::readFileBounded(path);
  } catch (const std::system_error&) {
    throw DocumentParser::ParseError::parseFailure("Could not read CSV");
  }
  std::string text = documents::decodeText(bytes);
  // The mark is stripped after decoding, so it is matched in its UTF-8 form.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // The extension is compared in lower case, so .TSV converts too; any other CSV is returned as
  // decoded, not rebuilt.
  if (DocumentFormats::lowerExtension(path) == "tsv") return csvFromTSV(text);
  return text;
}

}  // namespace CSVParser
}  // namespace zelk
