/*
 * Keeps the bases list in bases.json and finds bases in it by name. loadBases turns a missing file
 * into an empty list. For a file it can't read or decode, it throws a CommandError and never
 * returns a partial list, so a later save cannot overwrite what the user wrote. saveBases replaces
 * the whole file atomically. findBase and requireBase both compare names through sameBaseName, so
 * lookups ignore case in the same way everywhere.
 */
#include "companion/bases_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "companion/bases_check.h"
#include "companion/command_args.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace zelk::companion {
namespace {

// Far beyond any hand-made list of bases; the file is refused rather than read whole past this.
constexpr size_t kMaxBasesFileBytes = 64 << 20;

}  // namespace

std::string basesFilePath() { return platform::joinPath(platform::basesDir(), "bases.json"); }

// Only "~" and "~/…" are expanded. "~other/x" counts as relative and is joined to the working
// folder, and so is empty text. For example, "~/Docs" with home /Users/a gives /Users/a/Docs.
std::string absoluteUserPath(const std::string& text) {
  std::string path = text;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    std::string home = platform::homeDir();
    if (home.empty()) throw problem("can't tell where the home folder is to expand " + text);
    path = home + path.substr(1);
  } else if (path.empty() || path[0] != '/') {
    // getcwd fails when the working folder's path does not fit in 4096 bytes, and that failure
    // becomes a problem.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) throw problem("can't tell the working folder for " + text);
    path = platform::joinPath(cwd, path);
  }
  return platform::standardizedPath(path);
}

std::vector<Base> loadBases() {
  const std::string path = basesFilePath();
  struct stat st {};
  // Only ENOENT means "no bases yet"; any other stat failure, such as a permission error, is
  // reported with its errno text.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw problem("can't read " + path + ": " + std::strerror(errno));
  }
  std::optional<std::string> text = platform::readFile(path, kMaxBasesFileBytes);
  if (!text) throw problem("can't read " + path);
  // When decoding fails, the text is run through BasesCheck to name the first error-level finding.
  // The generic wording stays when no finding is an error.
  if (std::optional<std::vector<Base>> bases = Base::decodeFile(*text)) return *bases;
  std::string first = "it is not a list of bases";
  for (const BasesCheck::Finding& finding : BasesCheck::decode(*text).findings) {
    if (finding.severity == BasesCheck::Severity::error) {
      first = finding.where() + finding.text;
      break;
    }
  }
  throw problem(path + " can't be read, so it is left as it is: " + first +
                " (zelk bases check lists every problem)");
}

void saveBases(const std::vector<Base>& bases) {
  const std::string path = basesFilePath();
  platform::createDirectories(platform::parentPath(path));
  // The directory is created first because the atomic write needs its parent to exist; the errno
  // text comes from the failed write.
  if (!platform::writeFileAtomically(path, Base::encodeFile(bases) + "\n")) {
    throw problem("can't write " + path + ": " + std::strerror(errno));
  }
}

// Both names are lower-cased and then compared for canonical Unicode equivalence, so differently
// composed accents also match.
bool sameBaseName(const std::string& a, const std::string& b) {
  return platform::canonicallyEqual(platform::lowercased(a), platform::lowercased(b));
}

// Returns the first match, so a later base with an equal name is never found by name.
std::optional<size_t> findBase(const std::vector<Base>& bases, const std::string& name) {
  for (size_t i = 0; i < bases.size(); ++i) {
    if (sameBaseName(bases[i].name, name)) return i;
  }
  return std::nullopt;
}

// The error lists the names in file order, for example "A", "B".
size_t requireBase(const std::vector<Base>& bases, const std::string& name) {
  if (std::optional<size_t> found = findBase(bases, name)) return *found;
  if (bases.empty())
    throw problem("there are no bases yet; add one with: zelk bases add NAME FOLDER");
  std::string names;
  for (const Base& base : bases) names += (names.empty() ? "\"" : ", \"") + base.name + "\"";
  throw problem("no base is named \"" + name + "\"; the bases are " + names);
}

}  // namespace zelk::companion
