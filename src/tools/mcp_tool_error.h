// The errors tool handlers throw; what() is the exact text the AI app sees.
#pragma once

#include <stdexcept>
#include <string>

namespace zelk {

// The constructor is private, so every error comes from a factory that pairs a Kind with its text.
// Each factory puts a fixed label before its argument, while refused passes its message unchanged.
class MCPToolError : public std::runtime_error {
 public:
  // Lets callers tell failures apart without parsing what().
  enum class Kind { missingArgument, fileNotFound, unsupportedFormat, parseFailure, refused };

  static MCPToolError missingArgument(const std::string& name) {
    return {Kind::missingArgument, "Missing required argument: " + name};
  }
  static MCPToolError fileNotFound(const std::string& detail) {
    return {Kind::fileNotFound, "File not found: " + detail};
  }
  // The extension is given without its dot: "pdf" gives "Unsupported file format: .pdf".
  static MCPToolError unsupportedFormat(const std::string& ext) {
    return {Kind::unsupportedFormat, "Unsupported file format: ." + ext};
  }
  static MCPToolError parseFailure(const std::string& detail) {
    return {Kind::parseFailure, "Failed to read file: " + detail};
  }
  static MCPToolError refused(const std::string& message) { return {Kind::refused, message}; }

  Kind kind() const { return kind_; }

 private:
  MCPToolError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

}  // namespace zelk
