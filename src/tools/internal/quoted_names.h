// The lists of names that notices and refusals show.
#pragma once

#include <string>
#include <vector>

namespace zelk::tools_internal {

// The names in double quotes, joined by ", ": "a.pdf", "b.pdf".
inline std::string quotedNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

}  // namespace zelk::tools_internal
