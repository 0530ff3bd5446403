/*
 * Implements how JSONValue is read and written. parse rejects NUL bytes and then drives nlohmann's
 * SAX parser into Builder. Builder keeps a stack of open containers, counts every value against a
 * cap, refuses nesting past kMaxDepth and non-finite numbers, and reports which limit stopped it.
 * parse uses that report to throw either JSONTooManyValues or JSONParseError. Writing goes through
 * encodeValue, which recurses over the tree and calls encodeJSONNumber and encodeJSONString for
 * leaves; those two are also called on their own, for example by the JSON-RPC encoder. find,
 * numberValue and operator== are helpers for reading values.
 */
#include "json/json_value.h"

#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/unicode.h"

namespace zelk {
namespace {

// Builds JSONValue trees straight from nlohmann's SAX events with an explicit stack, so deep
// input neither recurses nor builds an intermediate tree.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(size_t maxValues) : left_(maxValues) {}

  // count() runs before anything is built. With maxValues 3, three values are accepted and the
  // fourth makes the parse fail.
  bool null() override { return count() && add(JSONValue(nullptr)); }
  bool boolean(bool b) override { return count() && add(JSONValue(b)); }
  bool number_integer(number_integer_t n) override {
    // Integers are kept as doubles, so those past 2^53 lose precision.
    return count() && add(JSONValue(static_cast<double>(n)));
  }
  bool number_unsigned(number_unsigned_t n) override {
    return count() && add(JSONValue(static_cast<double>(n)));
  }
  bool number_float(number_float_t d, const string_t& text) override {
    // nlohmann turns overflowing literals into infinity; JSON has no such value.
    if (!std::isfinite(d)) {
      // The message is set before returning false, and parse_error only fills error_ when it is
      // empty, so this more specific message is kept.
      error_ = "number out of range: " + text;
      return false;
    }
    return count() && add(JSONValue(d));
  }
  bool string(string_t& s) override { return count() && add(JSONValue(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  // A container counts as one value when it opens. It stays on the stack and is added to its
  // parent only at the matching end event.
  bool start_object(std::size_t) override { return count() && push(JSONValue(JSONObject{})); }
  bool key(string_t& k) override {
    // The key waits on the current frame until the next value is added under it.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return count() && push(JSONValue(JSONArray{})); }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

  JSONValue take() { return std::move(result_); }
  const std::string& error() const { return error_; }
  bool tooMany() const { return tooMany_; }

 private:
  bool count() {
    if (left_ == 0) {
      // tooMany_ lets parse tell the value cap apart from other faults, which decode relies on to
      // start its id scan.
      tooMany_ = true;
      error_ = "too many JSON values";
      return false;
    }
    --left_;
    return true;
  }

  // key is the pending member name of an object frame; array frames never use it.
  struct Frame {
    JSONValue value;
    std::string key;
  };

  bool add(JSONValue v) {
    // An empty stack means the value is the whole document.
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* a = top.value.array()) {
      a->push_back(std::move(v));
    } else {
      (*top.value.object())[top.key] = std::move(v);  // a repeated key: the last one wins
    }
    return true;
  }
  bool push(JSONValue container) {
    // With kMaxDepth at 1000, opening the 1001st nested container fails.
    if (stack_.size() >= JSONValue::kMaxDepth) {
      error_ = "JSON nested too deeply";
      return false;
    }
    stack_.push_back({std::move(container), {}});
    return true;
  }
  // The finished container becomes an element or member of its parent, or becomes the result if it
  // was the outermost one.
  bool pop() {
    JSONValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> stack_;
  JSONValue result_;
  std::string error_;
  size_t left_;
  bool tooMany_ = false;
};

// The recursion goes as deep as the value is nested. indent 0 selects the compact form with no
// spaces or line breaks.
void encodeValue(const JSONValue& v, std::string& out, int indent, int depth,
                 JSONValue::Slashes slashes) {
  auto newline = [&](int level) {
    out.push_back('\n');
    // Each level is indented by level times indent spaces.
    out.append(static_cast<size_t>(level * indent), ' ');
  };
  switch (v.kind()) {
    case JSONValue::Kind::string:
      encodeJSONString(*v.string(), out, slashes);
      break;
    case JSONValue::Kind::number:
      out += encodeJSONNumber(*v.number());
      break;
    case JSONValue::Kind::boolean:
      out += *v.boolean() ? "true" : "false";
      break;
    case JSONValue::Kind::null:
      out += "null";
      break;
    case JSONValue::Kind::array: {
      const JSONArray& a = *v.array();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (indent) newline(depth + 1);
        encodeValue(a[i], out, indent, depth + 1, slashes);
      }
      // Empty containers stay "[]" and "{}" on one line even in the pretty form.
      if (indent && !a.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case JSONValue::Kind::object: {
      const JSONObject& o = *v.object();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        encodeJSONString(key, out, slashes);
        out += indent ? " : " : ":";
        encodeValue(member, out, indent, depth + 1, slashes);
      }
      if (indent && !o.empty()) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string encodeJSONNumber(double value) {
  // The check comes first, so no caller can write NaN or infinity, which JSON cannot express.
  if (!std::isfinite(value)) throw JSONEncodeError("Unable to encode a non-finite number");
  if (value == 0) return "0";  // negative zero too
  char buf[64];
  // Integral values below 2^53 are written as plain integers, with no exponent and no ".0".
  if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), static_cast<long long>(value));
    return std::string(buf, end);
  }
  // to_chars with no format gives the shortest text that reads back to the same double; for
  // example, 0.1 becomes "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, end);
}

void encodeJSONString(std::string_view text, std::string& out, JSONValue::Slashes slashes) {
  out.push_back('"');
  const char* s = text.data();
  const int64_t length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    // Runs of characters written as they are go out in one append: most of any text.
    int64_t run = i;
    while (run < length) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      // A run stops at any byte that needs handling: a control character, a non-ASCII byte, a
      // quote, a backslash or a slash.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '/') break;
      ++run;
    }
    if (run > i) {
      out.append(s + i, static_cast<size_t>(run - i));
      i = run;
      // Once a run reaches the end, there is no byte left to inspect.
      if (i == length) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Every text written is valid UTF-8 (file names need not be): each ill-formed sequence
      // becomes U+FFFD, as in platform::sanitizeUtf8.
      int64_t start = i;
      UChar32 scalar;
      // U8_NEXT moves i past one sequence, or past its ill-formed part, and sets scalar negative
      // when the bytes are not valid UTF-8.
      U8_NEXT(s, i, length, scalar);
      if (scalar < 0) {
        // The replacement character is written instead, and scanning resumes after the bad bytes.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s + start, static_cast<size_t>(i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += slashes == JSONValue::Slashes::escaped ? "\\/" : "/";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

const JSONValue* JSONValue::find(const std::string& key) const {
  const JSONObject* o = object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// A number is returned as it is. A string must parse whole: "+2.5" gives 2.5, "1e3" gives 1000,
// and " 2" or "2x" give nullopt.
std::optional<double> JSONValue::numberValue() const {
  if (const double* d = number()) return *d;
  const std::string* s = string();
  if (!s || s->empty()) return std::nullopt;
  const char* begin = s->data();
  const char* end = begin + s->size();
  // std::from_chars does not accept a plus sign, so it is skipped here. "++1" still fails.
  if (*begin == '+') ++begin;  // a leading plus reads as a sign, as in decimal notation
  double out = 0;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::string:
      // Strings compare by canonical equivalence, so composed and decomposed spellings of the same
      // text are equal.
      return platform::canonicallyEqual(*string(), *other.string());
    case Kind::number:
      return *number() == *other.number();
    case Kind::boolean:
      return *boolean() == *other.boolean();
    case Kind::null:
      return true;
    case Kind::array:
      // Vector equality calls this operator on each pair of elements.
      return *array() == *other.array();
    case Kind::object: {
      const JSONObject& a = *object();
      const JSONObject& b = *other.object();
      if (a.size() != b.size()) return false;
      // Both maps are sorted, so they can be walked in step. Keys are compared byte for byte,
      // while string values use canonical equality.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !(ia->second == ib->second)) return false;
      }
      return true;
    }
  }
  return false;
}

JSONValue JSONValue::parse(std::string_view text, size_t maxValues) {
  // The lexer takes a NUL byte for the end of input; JSON never holds one outside an escape.
  if (text.find('\0') != std::string_view::npos) throw JSONParseError("NUL byte in JSON");
  Builder builder(maxValues);
  // strict mode rejects anything after the value except white space, and comments are not allowed.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    // This is checked first, because the cap also sets error_.
    if (builder.tooMany()) throw JSONTooManyValues(builder.error());
    // The fallback message covers a failure that left error_ empty.
    throw JSONParseError(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return builder.take();
}

std::string JSONValue::encode(Slashes slashes) const {
  std::string out;
  encodeValue(*this, out, 0, 0, slashes);
  return out;
}

std::string JSONValue::encodePretty() const {
  std::string out;
  // The pretty form always escapes slashes.
  encodeValue(*this, out, 2, 0, Slashes::escaped);
  return out;
}

}  // namespace zelk
