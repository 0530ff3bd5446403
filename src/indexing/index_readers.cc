/*
 * Turns JSON and HTML files into plain text for the index builder. JSON is parsed into a JSONValue
 * and walked by Flattener, which emits one "path: value" line per leaf and a "[path]" header per
 * nested object. It counts bytes as it goes, so the output stops at a limit derived from the input
 * size, and joinLines then joins the lines with line feeds. When the whole text is not JSON but is
 * valid UTF-8 that starts with a JSON value, that value is flattened and the rest is appended as a
 * last line. HTML comes from htmlFileText, and a missing result becomes a parse failure.
 */
#include "indexing/index_readers.h"

#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "documents/html_readers.h"
#include "documents/json_readers.h"
#include "documents/text_util.h"
#include "json/json_value.h"
#include "platform/unicode.h"

namespace zelk::IndexReaders {
namespace {

using DocumentParser::ParseError;

// Collects the lines of one walk. bytes_ counts each line plus one line feed, so the running total
// is the joined text's size plus one.
class Flattener {
 public:
  explicit Flattener(size_t maxBytes) : maxBytes_(maxBytes) {}

  // Depth is bounded by JSONValue::kMaxDepth, so recursion is safe.
  void visit(const JSONValue& value, const std::string& prefix) {
    switch (value.kind()) {
      case JSONValue::Kind::object: {
        // The root object has an empty prefix and gets no header. For example, {"a":{"b":1}} gives
        // "[a]" and then "a.b: 1".
        if (!prefix.empty()) add("[" + prefix + "]");
        for (const auto& [key, child] : *value.object()) {  // std::map: keys ascending
          // Top-level keys are used bare, so no line starts with a dot.
          visit(child, prefix.empty() ? key : prefix + "." + key);
        }
        break;
      }
      case JSONValue::Kind::array: {
        const auto& items = *value.array();
        for (size_t i = 0; i < items.size(); ++i) {
          // The index is appended with no dot: {"x":[true]} gives "x[0]: 1", and a top-level array
          // gives "[0]: ...". An empty array adds no line at all.
          visit(items[i], prefix + "[" + std::to_string(i) + "]");
        }
        break;
      }
      case JSONValue::Kind::string: {
        // A string made only of white space yields no line, just like null.
        std::string_view trimmed = documents::trimWhitespaceAndNewlines(*value.string());
        if (!trimmed.empty()) add(prefix + ": " + std::string(trimmed));
        break;
      }
      case JSONValue::Kind::number:
        add(prefix + ": " + encodeJSONNumber(*value.number()));
        break;
      case JSONValue::Kind::boolean:
        add(prefix + (*value.boolean() ? ": 1" : ": 0"));
        break;
      case JSONValue::Kind::null:
        break;
    }
  }

  // Moves the lines out, so call it once, after visit.
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  void add(std::string line) {
    // The +1 is the line feed joinLines will add. The check runs before the push, so a line that
    // would pass the limit is never stored.
    bytes_ += line.size() + 1;
    // Throwing abandons the whole walk, so the caller gets no partial list.
    if (bytes_ > maxBytes_) throw ParseError::parseFailure("JSON flattens to too much text");
    lines_.push_back(std::move(line));
  }

  size_t maxBytes_;
  size_t bytes_ = 0;
  std::vector<std::string> lines_;
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  size_t size = 0;
  // Reserves one byte more than needed, because the last line gets no line feed.
  for (const auto& l : lines) size += l.size() + 1;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A separator goes before every line but the first, so there is no trailing line feed, and an
    // empty list gives an empty string.
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> flatten(const JSONValue& value, size_t maxBytes) {
  Flattener f(maxBytes);
  f.visit(value, "");
  return f.take();
}

std::string jsonText(std::string_view bytes) {
  // For example, a 1,000-byte file may flatten to 10,000 + 1,048,576 bytes before flatten throws.
  size_t limit = bytes.size() * kFlattenGrowth + (size_t(1) << 20);
  std::optional<JSONValue> value;
  // A parse error is swallowed here so that the leading-value fallback below can be tried.
  try {
    value = JSONValue::parse(bytes);
  } catch (const JSONParseError&) {
  }
  if (value) return joinLines(flatten(*value, limit));
  // The fallback is tried only for text that is valid UTF-8; other bytes fall through to "Invalid
  // JSON".
  if (platform::isValidUtf8(bytes)) {
    if (auto split = JSONLeadingValue::split(bytes)) {
      try {
        value = JSONValue::parse(split->json);
      } catch (const JSONParseError&) {
      }
      if (value) {
        std::vector<std::string> lines = flatten(*value, limit);
        // The trailer is added as given, after flatten has checked the limit, so it is not counted
        // against it.
        lines.push_back(split->trailer);
        return joinLines(lines);
      }
    }
  }
  // Reached when neither the whole text nor a leading value parsed.
  throw ParseError::parseFailure("Invalid JSON");
}

std::string json(const std::string& path) { return jsonText(documents::readFileBounded(path)); }

std::string html(const std::string& path) {
  std::optional<std::string> text = documents::htmlFileText(path);
  if (!text) throw ParseError::parseFailure("Could not read HTML");
  return std::move(*text);
}

}  // namespace zelk::IndexReaders
