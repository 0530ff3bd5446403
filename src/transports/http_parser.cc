#include "transports/http_parser.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "platform/unicode.h"

namespace zelk::http {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// The headers that may appear once: the transport reads one value of each. (Any Origin at all is
// refused, so two of them are no question.)
const std::set<std::string, std::less<>> kSingleHeaders = {
    "host", "authorization", "content-length", "transfer-encoding", "mcp-session-id"};

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer with an optional sign; nullopt-like -1 when it is not one, or too large.
long long contentLength(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(kMaxBodyBytes)) return -1;
  }
  return negative && value != 0 ? -1 : value;
}

// The bytes at the buffer's end that may begin a terminator still arriving.
size_t partialTerminator(std::string_view buffer) {
  for (size_t k = kHeadEnd.size() - 1; k > 0; --k) {
    if (buffer.size() >= k && buffer.substr(buffer.size() - k) == kHeadEnd.substr(0, k)) return k;
  }
  return 0;
}

}  // namespace

const std::string* Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

Parsed Parsed::bad(int status, std::string message) {
  Parsed parsed;
  parsed.kind = Kind::bad;
  parsed.status = status;
  parsed.message = std::move(message);
  return parsed;
}

void RequestParser::reset() {
  scanned_ = 0;
  headLength_ = kUnknown;
  bodyLength_ = 0;
  pending_ = Request();
}

Parsed RequestParser::parse(std::string& buffer) {
  if (headLength_ == kUnknown) {
    // Look again only at the new bytes, with three bytes of overlap for a split terminator, and
    // never past where a head within the limit must end, however much arrived in one read.
    std::string_view window(buffer.data(),
                            std::min(buffer.size(), kMaxHeadBytes + kHeadEnd.size()));
    size_t from = scanned_ >= kHeadEnd.size() - 1 ? scanned_ - (kHeadEnd.size() - 1) : 0;
    size_t end = from < window.size() ? window.find(kHeadEnd, from) : std::string_view::npos;
    if (end == std::string_view::npos) {
      scanned_ = window.size();
      if (window.size() - partialTerminator(window) > kMaxHeadBytes) {
        return Parsed::bad(431, "headers too large");
      }
      return Parsed::incomplete();
    }
    if (end > kMaxHeadBytes) return Parsed::bad(431, "headers too large");
    std::string_view head(buffer.data(), end);
    if (!platform::isValidUtf8(head)) return Parsed::bad(400, "bad request");

    Request request;
    size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
      size_t lineEnd = head.find("\r\n", lineStart);
      if (lineEnd == std::string_view::npos) lineEnd = head.size();
      std::string_view line = head.substr(lineStart, lineEnd - lineStart);
      if (first) {
        std::vector<std::string_view> words;
        size_t at = 0;
        while (at < line.size()) {
          size_t space = line.find(' ', at);
          if (space == std::string_view::npos) space = line.size();
          if (space > at) words.push_back(line.substr(at, space - at));
          at = space + 1;
        }
        if (words.size() < 2) return Parsed::bad(400, "bad request");
        request.method = std::string(words[0]);
        request.path = std::string(words[1]);
        first = false;
      } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name = lowerAscii(trimSpacesAndTabs(line.substr(0, colon)));
        std::string value(trimSpacesAndTabs(line.substr(colon + 1)));
        auto [it, added] = request.headers.try_emplace(std::move(name), std::move(value));
        // Two answers to a question the transport asks once (which host, which token, how long)
        // are ambiguous: whichever one it took, another reader could take the other.
        if (!added) {
          if (kSingleHeaders.count(it->first)) return Parsed::bad(400, "bad request");
          it->second = std::move(value);  // try_emplace left it in place
        }
      }
      lineStart = lineEnd + 2;
    }

    if (const std::string* encoding = request.header("transfer-encoding");
        encoding && lowerAscii(*encoding).find("chunked") != std::string::npos) {
      return Parsed::bad(411, "send a Content-Length");
    }
    long long length = 0;
    if (const std::string* value = request.header("content-length")) {
      length = contentLength(*value);
      if (length < 0) return Parsed::bad(413, "request too large");
    }
    pending_ = std::move(request);
    headLength_ = end + kHeadEnd.size();
    bodyLength_ = static_cast<size_t>(length);
  }

  if (buffer.size() - headLength_ < bodyLength_) return Parsed::incomplete();
  Parsed parsed;
  parsed.kind = Parsed::Kind::request;
  parsed.request = std::move(pending_);
  parsed.request.body.assign(buffer, headLength_, bodyLength_);
  buffer.erase(0, headLength_ + bodyLength_);
  reset();
  return parsed;
}

size_t RequestParser::discard(std::string& buffer) {
  if (headLength_ == kUnknown) return 0;
  size_t present = std::min(buffer.size() - headLength_, bodyLength_);
  size_t toCome = bodyLength_ - present;
  buffer.erase(0, headLength_ + present);
  reset();
  return toCome;
}

Parsed parse(std::string& buffer) { return RequestParser().parse(buffer); }

}  // namespace zelk::http
