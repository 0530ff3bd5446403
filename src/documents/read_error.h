// The errors of the whole-file read path that reach the AI app as they stand: what() is the exact
// text it sees.
#pragma once

#include <stdexcept>
#include <string>

namespace zelk {

class ReadError : public std::runtime_error {
 public:
  enum class Kind { parseFailure, refused };

  // "Failed to read file: {detail}"
  static ReadError parseFailure(const std::string& detail) {
    return {Kind::parseFailure, "Failed to read file: " + detail};
  }
  // A refusal that says why and what to do; the text is the whole message.
  static ReadError refused(const std::string& message) { return {Kind::refused, message}; }

  Kind kind() const { return kind_; }

 private:
  ReadError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

}  // namespace zelk
