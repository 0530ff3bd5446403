/*
 * Reads, looks up and rewrites the list of bases in bases.json for the command line and the
 * dashboard. Each editing call (addBase, renameBase, removeBase) loads the whole file with
 * loadBases, changes the vector in memory, runs every check that can refuse, and only then writes
 * the whole file back with saveBases. A Refusal thrown along the way therefore leaves the file as
 * it was. loadBases throws rather than return a partial list, so a file it can't decode is never
 * overwritten. Names are compared through sameBaseName, which ignores case.
 */
#include "dashboard/bases_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "dashboard/bases_check.h"
#include "index/base_indexer.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/uuid.h"

namespace zelk::dashboard {
namespace {

// Far beyond any hand-made list of bases; the file is refused rather than read whole past this.
constexpr size_t kMaxBasesFileBytes = 64 << 20;

// Every file a base's index may leave behind, by suffix of its id.
constexpr const char* kIndexSuffixes[] = {".json",     ".vec",      ".place",   ".summary.json",
                                          ".indexing", ".json.new", ".vec.new", ".place.new"};

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// `except` is the position of the base being renamed, so a base may take its own name in a
// different case without being refused. The note about case is added only when the stored name
// differs byte for byte from the one asked for.
void refuseTakenName(const std::vector<Base>& bases, const std::string& name,
                     std::optional<size_t> except = std::nullopt) {
  std::optional<size_t> taken = findBase(bases, name);
  if (taken && taken != except) {
    throw Refusal("there is already a base named " + inQuotes(bases[*taken].name) +
                  (bases[*taken].name == name ? "" : " (names are matched ignoring case)") +
                  "; choose another name");
  }
}

}  // namespace

std::string basesFilePath() { return platform::joinPath(platform::basesDir(), "bases.json"); }

// Only "~" alone or a leading "~/" is expanded; "~user" is treated as a relative path and joined
// to the working folder. For example, "~/docs" with home "/home/a" becomes "/home/a/docs".
std::string absoluteUserPath(const std::string& text) {
  std::string path = text;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    std::string home = platform::homeDir();
    if (home.empty()) throw Refusal("can't tell where the home folder is to expand " + text);
    path = home + path.substr(1);
  } else if (path.empty() || path[0] != '/') {
    // A working folder longer than this buffer makes getcwd fail, which becomes a Refusal instead
    // of a truncated path.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) throw Refusal("can't tell the working folder for " + text);
    path = platform::joinPath(cwd, path);
  }
  return platform::standardizedPath(path);
}

std::vector<Base> loadBases() {
  const std::string path = basesFilePath();
  struct stat st {};
  // A missing file means no bases have been added yet. Any other stat failure is refused, so a
  // file that exists but can't be seen is never treated as empty.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw Refusal("can't read " + path + ": " + std::strerror(errno));
  }
  std::optional<std::string> text = platform::readFile(path, kMaxBasesFileBytes);
  if (!text) throw Refusal("can't read " + path);
  if (std::optional<std::vector<Base>> bases = Base::decodeFile(*text)) return *bases;
  // Fallback text for the case where the strict decoder rejects the file but BasesCheck reports no
  // finding of error severity.
  std::string first = "it is not a list of bases";
  for (const BasesCheck::Finding& finding : BasesCheck::decode(*text).findings) {
    if (finding.severity == BasesCheck::Severity::error) {
      first = finding.where() + finding.text;
      break;
    }
  }
  throw Refusal(path + " can't be read, so it is left as it is: " + first +
                " (zelk bases check lists every problem)");
}

void saveBases(const std::vector<Base>& bases) {
  const std::string path = basesFilePath();
  platform::createDirectories(platform::parentPath(path));
  if (!platform::writeFileAtomically(path, Base::encodeFile(bases) + "\n")) {
    throw Refusal("can't write " + path + ": " + std::strerror(errno));
  }
}

bool sameBaseName(const std::string& a, const std::string& b) {
  return platform::canonicallyEqual(platform::lowercased(a), platform::lowercased(b));
}

std::optional<size_t> findBase(const std::vector<Base>& bases, const std::string& name) {
  for (size_t i = 0; i < bases.size(); ++i) {
    if (sameBaseName(bases[i].name, name)) return i;
  }
  return std::nullopt;
}

size_t requireBase(const std::vector<Base>& bases, const std::string& name) {
  if (std::optional<size_t> found = findBase(bases, name)) return *found;
  if (bases.empty())
    throw Refusal("there are no bases yet; add one with: zelk bases add NAME FOLDER");
  std::string names;
  for (const Base& base : bases) names += (names.empty() ? "\"" : ", \"") + base.name + "\"";
  throw Refusal("no base is named \"" + name + "\"; the bases are " + names);
}

std::string checkedBaseName(const std::string& text) {
  std::string name = text;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  size_t start = 0;
  while (start < name.size() && std::isspace(static_cast<unsigned char>(name[start]))) ++start;
  name = name.substr(start);
  if (name.empty()) throw Refusal("a base needs a name that is not only spaces");
  return name;
}

Base addBase(const std::string& name, const std::vector<std::string>& paths) {
  std::vector<Base> bases = loadBases();
  Base base;
  base.name = checkedBaseName(name);
  refuseTakenName(bases, base.name);
  // Every path is made absolute and checked before anything is saved, so one missing path refuses
  // the whole add. Paths that become the same after expansion, such as "docs" and "./docs", are
  // kept once.
  for (const std::string& given : paths) {
    std::string path = absoluteUserPath(given);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw Refusal(path + " does not exist; check the path (nothing was added)");
    }
    if (std::find(base.paths.begin(), base.paths.end(), path) == base.paths.end()) {
      base.paths.push_back(path);
    }
  }
  if (base.paths.empty()) throw Refusal("a base needs at least one folder or file");
  base.id = platform::randomUUID();
  // createdAt is stored in whole seconds.
  base.createdAt = std::floor(platform::now());
  bases.push_back(base);
  saveBases(bases);
  return base;
}

std::string renameBase(const std::string& from, const std::string& to) {
  std::vector<Base> bases = loadBases();
  size_t at = requireBase(bases, from);
  std::string name = checkedBaseName(to);
  refuseTakenName(bases, name, at);
  std::string old = bases[at].name;
  bases[at].name = name;
  saveBases(bases);
  return old;
}

RemovedBase removeBase(const std::string& name) {
  std::vector<Base> bases = loadBases();
  size_t at = requireBase(bases, name);
  RemovedBase removed;
  removed.base = bases[at];
  // The erase only changes the copy in memory. The check on a running build below can still refuse
  // before saveBases, which leaves the file untouched.
  bases.erase(bases.begin() + ptrdiff_t(at));
  BaseIndexer& indexer = BaseIndexer::shared();
  if (indexer.indexingStatus(removed.base.id)) {
    throw Refusal("the index of " + inQuotes(removed.base.name) +
                  " is being built right now; stop that build, then remove the base");
  }
  saveBases(bases);
  // Another base with the same id (a hand-copied record) still uses these files.
  removed.indexShared = std::any_of(bases.begin(), bases.end(),
                                    [&](const Base& other) { return other.id == removed.base.id; });
  if (!removed.indexShared) {
    indexer.evictCache(removed.base.id);
    for (const char* suffix : kIndexSuffixes) {
      // indexDeleted becomes true as soon as any one of the suffixed files is unlinked. Files that
      // were never written simply fail to unlink.
      removed.indexDeleted |= ::unlink(indexer.fileURL(removed.base.id, suffix).c_str()) == 0;
    }
  }
  return removed;
}

}  // namespace zelk::dashboard
