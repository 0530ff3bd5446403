// What `zelk bases check` finds in bases.json: a syntax error with its line and column, records
// zelk-mcp can't read (and so reads no base at all), ids two bases share, names that differ
// only in case, paths that are relative, unexpanded or missing, and files the listing skips.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/base.h"

namespace zelk::dashboard {

class BasesCheck {
 public:
  enum class Severity {
    error,    // the file can't be read: zelk-mcp sees no bases
    problem,  // read, but some base doesn't work as the user means it to
    note,     // worth knowing, nothing to fix
  };
  struct Finding {
    Severity severity = Severity::error;
    std::optional<int> line, column;  // 1-based; column in characters
    std::string text;
    // "line 3, column 5: " when the finding has a place in the file, else "".
    std::string where() const;
  };
  struct Decoded {
    std::vector<Finding> findings;
    std::vector<Base> bases;  // the records that decode, in file order
  };

  // The file's text: syntax, each record, shared ids and names.
  static Decoded decode(std::string_view text);
  // The paths of readable bases: relative or "~" paths, missing ones, what the listing skips.
  static std::vector<Finding> checkPaths(const std::vector<Base>& bases);
};

}  // namespace zelk::dashboard
