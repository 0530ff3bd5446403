// The HTTP/1.1 subset the loopback transport speaks: one request at a time from the front of a
// connection's byte buffer, with the head and body limits that keep a hostile client cheap.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace zelk::http {

// The largest request head (request line and header lines, before the blank line), however it
// arrives: a real client's head is a few hundred bytes.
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
  // The current request's method, path and headers once its head is read (its body is not in
  // it), so that they can be checked before the body is waited for.
  const Request& head() const { return pending_; }
  // Gives up the current request whose head is read: removes the head and the part of its body
  // that is in the buffer, and returns how many body bytes are still to come (which the caller
  // drops as they arrive). 0 and nothing removed when no head has been read.
  size_t discard(std::string& buffer);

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
