// The HTTP/1.1 subset the loopback transport speaks: one request at a time from the front of a
// connection's byte buffer, with the head and body limits that keep a hostile client cheap.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace zelk::http {

// The request head may take this much buffer while its end has not been seen.
inline constexpr size_t kMaxHeadBytes = 65536;
// The largest body accepted (64 MiB).
inline constexpr size_t kMaxBodyBytes = 67108864;

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased name to value
  std::string body;

  // The header's value, or nullptr.
  const std::string* header(const std::string& lowerName) const;
};

// What the bytes received so far amount to.
struct Parsed {
  enum class Kind { bad, request, incomplete };
  Kind kind = Kind::incomplete;
  int status = 0;       // bad: the status to answer
  std::string message;  // bad: the text/plain body
  Request request;      // request: the complete request

  static Parsed bad(int status, std::string message);
  static Parsed incomplete() { return {}; }
};

// Parses one connection's stream. It remembers how far it has looked for the end of the head and,
// once the head is read, the body length, so that a head arriving a byte at a time costs linear
// time rather than a rescan per byte. One parser per connection; not thread-safe.
class RequestParser {
 public:
  // Takes the buffer in and out: a complete request is removed from its front (pipelined bytes
  // after it stay), an incomplete one leaves it unchanged, a bad one leaves it as it is (the
  // connection is closed after the answer).
  Parsed parse(std::string& buffer);

  // Whether the current request's head has been read (its body may still be arriving).
  bool headComplete() const { return headLength_ != kUnknown; }
  // The current request's body length; 0 until its head is read.
  size_t bodyLength() const { return bodyLength_; }

 private:
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  void reset();

  size_t scanned_ = 0;            // bytes of the buffer already searched for the head's end
  size_t headLength_ = kUnknown;  // the head with its blank line, once found
  size_t bodyLength_ = 0;
  Request pending_;  // the head's fields while the body arrives
};

// The stateless form: a fresh parser over the buffer.
Parsed parse(std::string& buffer);

}  // namespace zelk::http
