// A tool's file argument to one file: a path that exists, or a document name looked up in the
// bases (by display name, then by path suffix).
#include "tools/resolve_file.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "platform/paths.h"
#include "tools/mcp_tool_error.h"

namespace zelk::MCPTools {

namespace {

// A document as a base lists it: the name the base tools show, and the path it is stored under.
struct Listed {
  std::string name;
  std::string path;
};

// The error_code overload keeps this from throwing, so a path that cannot be checked, for example
// for lack of permission, counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The index summary is preferred, and a file without a stored name falls back to the last
// component of its path. Only a base with no summary is listed through BaseManager::resolve.
std::vector<Listed> listFiles(const Base& base) {
  std::vector<Listed> out;
  if (std::optional<IndexSummary> summary = BaseIndexer::shared().summary(base.id)) {
    for (const IndexSummary::File& file : summary->files) {
      out.push_back({file.name ? *file.name : platform::lastPathComponent(file.path), file.path});
    }
    return out;
  }
  for (const auto& file : BaseManager::resolve(base).files) out.push_back({file.name, file.url});
  return out;
}

// Strips leading and trailing "/" and spaces, and a string made only of them gives "". Example: "
// /reports/q1.pdf/ " becomes "reports/q1.pdf".
std::string trimSlashesAndSpaces(const std::string& text) {
  size_t begin = text.find_first_not_of("/ ");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of("/ ");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Only "~" alone or "~/..." expands, so "~alice/x" stays as given. Every path stays unchanged when
// the home folder is unknown. Example: "~/a.pdf" with home "/Users/me" gives "/Users/me/a.pdf".
std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;
  std::string home = platform::homeDir();
  if (home.empty()) return path;
  return home + path.substr(1);
}

std::string resolveFile(const std::string& path, const std::optional<std::string>& baseName) {
  std::string expanded = expandTilde(path);
  // Only an absolute path that exists returns at once. A relative path goes to the name lookup
  // even if it exists.
  if (!expanded.empty() && expanded[0] == '/' && exists(expanded)) return expanded;

  BaseManager& manager = BaseManager::shared();
  manager.reload();
  std::vector<Base> bases;
  if (baseName) {
    std::optional<Base> base = manager.base(*baseName);
    if (!base) {
      throw MCPToolError::refused("No base named '" + *baseName + "'. Use list_bases to see them.");
    }
    bases.push_back(std::move(*base));
  } else {
    bases = manager.bases();
  }

  // The needle comes from the argument as given, not from its tilde-expanded form.
  const std::string needle = trimSlashesAndSpaces(path);
  const std::string suffix = "/" + needle;
  std::vector<std::pair<std::string, std::string>> candidates;  // (base name, file path)
  for (const Base& base : bases) {
    std::vector<Listed> files = listFiles(base);
    std::vector<const Listed*> matches;
    for (const Listed& file : files) {
      if (file.name == needle) matches.push_back(&file);
    }
    // Suffix matching runs only when no display name in this base matched. The leading "/" makes
    // "a.pdf" match ".../a.pdf" but not ".../data.pdf".
    if (matches.empty()) {
      for (const Listed& file : files) {
        if (file.path.size() >= suffix.size() &&
            file.path.compare(file.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
          matches.push_back(&file);
        }
      }
    }
    // A base with several matches, or whose one match is no longer on disk, adds nothing. So a
    // name that is ambiguous inside a single base ends in "File not found", not in the
    // several-bases message.
    if (matches.size() == 1 && exists(matches.front()->path)) {
      candidates.emplace_back(base.name, matches.front()->path);
    }
  }

  if (candidates.size() == 1) return candidates.front().second;
  if (candidates.size() > 1) {
    std::string names;
    for (const auto& [name, file] : candidates) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    throw MCPToolError::refused("'" + path + "' is in more than one base (" + names +
                                "). Pass base_name to say which.");
  }
  throw MCPToolError::refused("File not found: " + path +
                              ". Pass a full path, or the file's name as smart_select shows it "
                              "with its base as base_name.");
}

}  // namespace zelk::MCPTools
