#include "transports/http_parser.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/unicode.h"

namespace zelk::http {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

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
    // Look again only at the new bytes, with three bytes of overlap for a split terminator.
    size_t from = scanned_ >= kHeadEnd.size() - 1 ? scanned_ - (kHeadEnd.size() - 1) : 0;
    size_t end = from < buffer.size() ? std::string_view(buffer).find(kHeadEnd, from)
                                      : std::string_view::npos;
    if (end == std::string_view::npos) {
      scanned_ = buffer.size();
      if (buffer.size() > kMaxHeadBytes) return Parsed::bad(431, "headers too large");
      return Parsed::incomplete();
    }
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
        request.headers[lowerAscii(trimSpacesAndTabs(line.substr(0, colon)))] =
            std::string(trimSpacesAndTabs(line.substr(colon + 1)));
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

Parsed parse(std::string& buffer) { return RequestParser().parse(buffer); }

}  // namespace zelk::http
