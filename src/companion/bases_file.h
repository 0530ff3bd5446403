// bases.json as the user's own program edits it: read strictly (an unreadable file is never
// overwritten), looked up by name, written atomically.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bases/base.h"

namespace zelk::companion {

// <bases dir>/bases.json.
std::string basesFilePath();
// "~" and "~/..." with the home folder, a relative path from the working folder, then "." and
// ".." resolved: the absolute form bases.json keeps.
std::string absoluteUserPath(const std::string& text);

// The bases in file order; none when the file does not exist yet. A file that exists but can't
// be read or decoded is a CommandError naming the first problem and `zelk bases check`.
std::vector<Base> loadBases();
// Replaces bases.json atomically (mode 0600); a CommandError when it can't be written.
void saveBases(const std::vector<Base>& bases);

// Whether two base names are the same to the tools (full Unicode lower-casing of both).
bool sameBaseName(const std::string& a, const std::string& b);
// The position in `bases` of the first base named `name`, as the tools look it up.
std::optional<size_t> findBase(const std::vector<Base>& bases, const std::string& name);
// findBase, or a CommandError listing the names there are.
size_t requireBase(const std::vector<Base>& bases, const std::string& name);

}  // namespace zelk::companion
