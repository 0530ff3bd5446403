/*
 * Pulls JSON values one at a time from a string view: callers open objects and arrays, step
 * through members and elements, and read or skip each value, so nothing is built but the caller's
 * own records. The first failure clears ok_ for good, and because peek then answers 0, every check
 * that starts with peek fails as well. Strings are copied in runs between escapes, numbers are
 * checked against JSON's grammar before conversion, and skipValue walks unknown values with an
 * explicit stack.
 */
#include "index/index_json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/unicode.h"

namespace zelk::index_json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a plain run inside a string: the quote, the backslash and control characters.
struct StopTable {
  bool stop[256] = {};
  StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[uint8_t('"')] = true;
    stop[uint8_t('\\')] = true;
  }
};
// Built once, so the scan in readString costs one table lookup per byte.
const StopTable kStops;

}  // namespace

void Reader::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

char Reader::peek() {
  if (!ok_) return 0;
  skipSpace();
  return pos_ < text_.size() ? text_[pos_] : 0;
}

bool Reader::atEnd() {
  skipSpace();
  return pos_ == text_.size();
}

// Matches at pos_ exactly, without skipping white space. substr clamps at the end, so a truncated
// "tru" fails.
bool Reader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool Reader::beginObject() {
  if (peek() != '{') return fail();
  ++pos_;
  return true;
}

// Answers true with the key read and the ':' consumed, leaving the value to the caller. Only
// members after the first need a leading comma, so "{,"a":1}" fails, and a trailing comma fails
// because '}' is not a quote.
bool Reader::nextMember(bool& first, std::string& key) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') return fail();
    ++pos_;
    c = peek();
  }
  first = false;
  if (c != '"' || !readString(key)) return fail();
  if (peek() != ':') return fail();
  ++pos_;
  return true;
}

bool Reader::beginArray() {
  if (peek() != '[') return fail();
  ++pos_;
  return true;
}

bool Reader::nextElement(bool& first) {
  char c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') return fail();
    ++pos_;
    if (peek() == ']') return fail();  // no trailing comma
  }
  first = false;
  return ok_ && pos_ < text_.size();
}

bool Reader::readString(std::string& out) {
  out.clear();
  if (peek() != '"') return fail();
  ++pos_;
  const char* data = text_.data();
  const size_t size = text_.size();
  while (true) {
    size_t start = pos_;
    while (pos_ < size && !kStops.stop[uint8_t(data[pos_])]) ++pos_;
    out.append(data + start, pos_ - start);
    if (pos_ >= size) return fail();
    char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail();  // raw control character
    if (++pos_ >= size) return fail();
    char e = data[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto unit = [&](uint32_t& value) {
          if (pos_ + 4 > size) return false;
          value = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hexValue(data[pos_ + size_t(i)]);
            if (h < 0) return false;
            value = value * 16 + uint32_t(h);
          }
          pos_ += 4;
          return true;
        };
        uint32_t cp;
        if (!unit(cp)) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          size_t mark = pos_;
          if (pos_ + 1 < size && data[pos_] == '\\' && data[pos_ + 1] == 'u') {
            pos_ += 2;
            if (!unit(low)) return fail();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              cp = 0xFFFD;
              pos_ = mark;  // the second escape is read on its own
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        platform::appendUtf8(cp, out);
        break;
      }
      default:
        return fail();
    }
  }
}

bool Reader::skipString() {
  // Reused across calls on this thread so that skipping strings does not allocate each time. It is
  // dropped once it grows past 1 MiB, so one huge string does not keep its memory.
  static thread_local std::string scratch;
  bool done = readString(scratch);
  if (scratch.capacity() > (size_t(1) << 20)) std::string().swap(scratch);
  return done;
}

bool Reader::readNumber(double& out) {
  char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail();
  // JSON's grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  size_t p = pos_;
  const size_t size = text_.size();
  auto digits = [&] {
    size_t from = p;
    while (p < size && text_[p] >= '0' && text_[p] <= '9') ++p;
    return p > from;
  };
  if (text_[p] == '-') ++p;
  // A leading zero stands alone. For "01" only "0" is converted, and the "1" is left for the
  // caller's next check to reject.
  if (p < size && text_[p] == '0') {
    ++p;
  } else if (!digits()) {
    return fail();
  }
  if (p < size && text_[p] == '.') {
    ++p;
    if (!digits()) return fail();
  }
  if (p < size && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < size && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digits()) return fail();
  }
  // from_chars must consume exactly the scanned span and give a finite value, so an overflow such
  // as 1e999 fails the text.
  auto result = std::from_chars(text_.data() + pos_, text_.data() + p, out);
  if (result.ec != std::errc() || result.ptr != text_.data() + p || !std::isfinite(out)) {
    return fail();
  }
  pos_ = p;
  return true;
}

bool Reader::readInteger(int64_t& out, int64_t min, int64_t max) {
  double value;
  if (!readNumber(value)) return false;
  // The value must be whole and inside the range. 1e3 reads as 1000, while 2.5, or anything above
  // max, fails.
  if (value != std::floor(value) || value < double(min) || value > double(max)) return fail();
  out = int64_t(value);
  return true;
}

bool Reader::readBool(bool& out) {
  char c = peek();
  if (c == 't') {
    out = true;
    return literal("true");
  }
  if (c == 'f') {
    out = false;
    return literal("false");
  }
  return fail();
}

bool Reader::readNull() {
  // Any other first character leaves the reader untouched, but a broken word that begins with 'n'
  // fails the text.
  if (peek() != 'n') return false;
  return literal("null");
}

// Returns with pos_ just past the value. An object's first key is read when the object opens and
// each later key after its comma, so the top of the loop always faces a value.
bool Reader::skipValue() {
  // Iterative, so that deep nesting in an unknown member cannot exhaust the stack.
  std::string open;  // '{' or '[' per enclosing container
  std::string key;
  while (true) {
    char c = peek();
    if (c == '{' || c == '[') {
      if (open.size() >= size_t(kMaxDepth)) return fail();
      ++pos_;
      char close = c == '{' ? '}' : ']';
      // An empty container is consumed whole and counts as one finished value.
      if (peek() == close) {
        ++pos_;
      } else {
        open += c;
        if (c == '{') {
          if (peek() != '"' || !readString(key) || peek() != ':') return fail();
          ++pos_;
        }
        continue;  // the first member's or element's value follows
      }
    } else if (c == '"') {
      if (!skipString()) return false;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else {
      double ignored;
      if (!readNumber(ignored)) return false;
    }
    // A value is complete: close containers, or move on to the next member or element.
    while (true) {
      // For {"a":[1,2]}: after 1, the comma is taken and the loop reads 2; after 2, ']' and then
      // '}' are popped, and the empty stack ends the skip.
      if (open.empty()) return true;
      char next = peek();
      char close = open.back() == '{' ? '}' : ']';
      if (next == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      // A trailing comma is caught at the top of the loop, where ']' or '}' does not parse as a
      // value.
      if (next != ',') return fail();
      ++pos_;
      if (open.back() == '{') {
        if (peek() != '"' || !readString(key) || peek() != ':') return fail();
        ++pos_;
      }
      break;
    }
  }
}

}  // namespace zelk::index_json
