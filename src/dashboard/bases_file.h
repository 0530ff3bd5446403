// bases.json as the user's own program edits it: read strictly (an unreadable file is never
// overwritten), looked up by name, written atomically.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bases/base.h"
#include "dashboard/refusal.h"

namespace zelk::dashboard {

// <bases dir>/bases.json.
std::string basesFilePath();
// "~" and "~/..." with the home folder, a relative path from the working folder, then "." and
// ".." resolved: the absolute form bases.json keeps.
std::string absoluteUserPath(const std::string& text);

// The bases in file order; none when the file does not exist yet. A file that exists but can't
// be read or decoded is a Refusal naming the first problem and `zelk bases check`.
std::vector<Base> loadBases();
// Replaces bases.json atomically (mode 0600); a Refusal when it can't be written.
void saveBases(const std::vector<Base>& bases);

// Whether two base names are the same to the tools (full Unicode lower-casing of both).
bool sameBaseName(const std::string& a, const std::string& b);
// The position in `bases` of the first base named `name`, as the tools look it up.
std::optional<size_t> findBase(const std::vector<Base>& bases, const std::string& name);
// findBase, or a Refusal listing the names there are.
size_t requireBase(const std::vector<Base>& bases, const std::string& name);

// A base's name as given, trimmed of white space; a Refusal when nothing is left.
std::string checkedBaseName(const std::string& text);

// Appends a new base (fresh id, created now) of `paths` made absolute (absoluteUserPath), each
// once, and saves the file. Refused: a name taken in any case, a path that doesn't exist.
Base addBase(const std::string& name, const std::vector<std::string>& paths);
// Renames the base named `from` (as the tools match names); returns its old name.
std::string renameBase(const std::string& from, const std::string& to);
// Removes the base named `name` and deletes its index files unless another record has the same
// id. Refused while its index is being built.
struct RemovedBase {
  Base base;
  bool indexShared = false;  // another base has the same id, so the index stays
  bool indexDeleted = false;
};
RemovedBase removeBase(const std::string& name);

}  // namespace zelk::dashboard
