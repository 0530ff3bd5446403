/*
 * Keeps the bases read from bases.json as one immutable shared list. The list sits behind a mutex,
 * and reload() and save() replace it whole. It also turns a base's paths into the files to index.
 * resolve() stats each path. Folders go to walkFolder, which skips hidden entries, ignored folder
 * names and the program's own folders, and reports cloud-only Google files and excluded files;
 * each folder's files are then sorted in a file browser's order. Single files are taken as given.
 * One seen set, shared across all paths, keeps a file from being listed twice, and a final pass
 * gives each file a display name that no other file shares.
 */
#include "bases/base_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/coll.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <string_view>

#include "documents/document_format.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/wording.h"

namespace zelk {
namespace {

// bases.json is written by the desktop app; anything this large is not one.
constexpr size_t kMaxBasesFileBytes = 64 << 20;

// Google's cloud-only files by lower-case extension, with the word the skip message uses for each.
const std::map<std::string, std::string>& googleNative() {
  static const std::map<std::string, std::string> kinds = {{"gdoc", "Doc"},
                                                           {"gsheet", "Sheet"},
                                                           {"gslides", "Slides file"},
                                                           {"gdraw", "Drawing"},
                                                           {"gform", "Form"}};
  return kinds;
}

// url is the full path; relative is the path under the walked root, or the file name for a single
// file; source is the root's last component, or the file's parent folder name, used only when
// relative paths collide.
struct Triple {
  std::string url, relative, source;
};

struct Walk {
  std::vector<Triple> collected;
  std::vector<std::string> unopened;  // relative paths of folders that could not be listed
};

// This program's own folders (support, bases and indexes), by device and inode so that any name
// of them is known from the walk's own stat: a base that contains them must not index its own
// index files, which would grow with every build.
using FolderID = std::pair<dev_t, ino_t>;

// A directory that is empty-named or cannot be stat'ed is left out, so the set may hold fewer than
// three entries, or none.
std::set<FolderID> ownFolders() {
  std::set<FolderID> own;
  for (const std::string& dir :
       {platform::supportDir(), platform::basesDir(), platform::indexesDir()}) {
    struct stat st {};
    if (!dir.empty() && stat(dir.c_str(), &st) == 0) own.emplace(st.st_dev, st.st_ino);
  }
  return own;
}

bool isOwnFolder(const std::set<FolderID>& own, const struct stat& st) {
  return own.count({st.st_dev, st.st_ino}) > 0;
}

// Lists a folder depth-first with an explicit stack, so deep trees cannot exhaust the stack.
void walkFolder(const std::string& root, bool flat, const std::set<std::string>& exclusions,
                const std::set<FolderID>& own, std::set<std::string>& seen,
                BaseManager::Resolution& out, Walk& walk) {
  struct Pending {
    std::string path, relative;
  };
  // The root starts with an empty relative path, so an unopened root is recorded as "" and resolve
  // names it by the root's last component.
  std::vector<Pending> stack = {{root, ""}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    DIR* dir = opendir(folder.path.c_str());
    if (!dir) {
      walk.unopened.push_back(folder.relative);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;  // hidden entries, "." and ".."
      names.push_back(std::move(name));
    }
    closedir(dir);
    // Byte order only makes the visit order deterministic; resolve re-sorts each root's files with
    // sortInStandardOrder.
    std::sort(names.begin(), names.end());
    std::vector<Pending> subfolders;
    for (const std::string& name : names) {
      std::string path = platform::joinPath(folder.path, name);
      std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      struct stat st {};
      // lstat does not follow symbolic links: a link to a folder is never descended into, and a
      // link to a file fails the S_ISREG test below and is dropped.
      bool typed = lstat(path.c_str(), &st) == 0;
      if (typed && S_ISDIR(st.st_mode)) {
        // A flat root lists only its own files, because no subfolder is ever pushed.
        if (!flat && !BaseManager::ignoredFolders().count(name) && !isOwnFolder(own, st)) {
          subfolders.push_back({path, relative});
        }
        continue;
      }
      std::string ext = DocumentFormats::lowerExtension(name);
      if (auto kind = googleNative().find(ext); kind != googleNative().end()) {
        std::string key = platform::standardizedPath(path);
        // Reported once per standardized path, even when several roots reach the same file.
        if (seen.insert(key).second) {
          out.skipped.push_back(
              {relative,
               platform::localWording("a Google " + kind->second +
                                      ": it lives in Google's cloud, not as a file on this Mac (in "
                                      "Google, choose File \xE2\x86\x92 Download to include it)"),
               path, std::nullopt});
        }
        continue;
      }
      if (!DocumentFormats::from(name)) continue;
      if (!typed || !S_ISREG(st.st_mode)) continue;
      std::string key = platform::standardizedPath(path);
      // The file enters seen before the exclusion test, so an excluded file reached through a
      // second root is neither reported twice nor collected.
      if (!seen.insert(key).second) continue;
      if (exclusions.count(key)) {
        out.excluded.push_back(path);
        continue;
      }
      walk.collected.push_back({path, relative, platform::lastPathComponent(root)});
    }
    // Reverse so that the stack visits subfolders in name order.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

// Fills order with indices into keys, sorted without moving keys. The sort is stable, so equal
// keys keep walk order. Secondary strength ignores case but not accents, and numeric collation
// compares digit runs as numbers: keys {"b10", "B2", "a"} give order {2, 1, 0}. If no collator can
// be made, it falls back to plain byte order.
void sortInStandardOrder(std::vector<std::string>& keys, std::vector<size_t>& order) {
  order.resize(keys.size());
  std::iota(order.begin(), order.end(), 0);
  UErrorCode status = U_ZERO_ERROR;
  // The C and POSIX locales map to ICU's en_US_POSIX, whose collation orders by code point
  // (upper case first); a file browser's order is the root collation there.
  icu::Locale locale = icu::Locale::getDefault();
  if (std::string_view(locale.getName()).rfind("en_US_POSIX", 0) == 0)
    locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return;
  }
  collator->setStrength(icu::Collator::SECONDARY);  // letter case does not order
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  std::vector<icu::UnicodeString> texts;
  texts.reserve(keys.size());
  for (const auto& k : keys) texts.push_back(platform::toUnicode(k));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    UErrorCode s = U_ZERO_ERROR;
    return collator->compare(texts[a], texts[b], s) == UCOL_LESS;
  });
}

// Matched against a folder's exact name, with case counting.
const std::set<std::string>& BaseManager::ignoredFolders() {
  static const std::set<std::string> names = {"node_modules",  "bower_components", "DerivedData",
                                              "Pods",          "__pycache__",      "site-packages",
                                              "dist",          "dist-safari",      "build",
                                              "SourcePackages"};
  return names;
}

BaseManager& BaseManager::shared() {
  static BaseManager* manager = new BaseManager(platform::basesDir());  // lives for the process
  return *manager;
}

// bases_ starts as an empty list, so bases() has a list to copy even when the file is missing or
// invalid.
BaseManager::BaseManager(std::string directory)
    : storageURL_(platform::joinPath(directory, "bases.json")),
      bases_(std::make_shared<const std::vector<Base>>()) {
  platform::createDirectories(directory);
  reload();
}

// Returns a copy made under the lock, so callers never share the stored vector with a later save
// or reload.
std::vector<Base> BaseManager::bases() const {
  std::lock_guard lock(mutex_);
  return *bases_;
}

// A missing, oversized or undecodable file keeps the current list instead of emptying it. Decoding
// happens outside the lock; only the pointer swap is locked.
void BaseManager::reload() {
  auto text = platform::readFile(storageURL_, kMaxBasesFileBytes);
  if (!text) return;
  auto decoded = Base::decodeFile(*text);
  if (!decoded) return;
  auto list = std::make_shared<const std::vector<Base>>(std::move(*decoded));
  std::lock_guard lock(mutex_);
  bases_ = std::move(list);
}

// Lower-cases both names, then compares them by canonical equivalence; when names repeat, the
// first base in file order wins.
std::optional<Base> BaseManager::base(const std::string& named) const {
  std::string wanted = platform::lowercased(named);
  for (const Base& b : bases()) {
    if (platform::canonicallyEqual(platform::lowercased(b.name), wanted)) return b;
  }
  return std::nullopt;
}

// The in-memory list is replaced even when the write fails; the result reports only the write.
bool BaseManager::save(std::vector<Base> list) {
  bool ok = platform::writeFileAtomically(storageURL_, Base::encodeFile(list));
  auto shared = std::make_shared<const std::vector<Base>>(std::move(list));
  std::lock_guard lock(mutex_);
  bases_ = std::move(shared);
  return ok;
}

BaseManager::Resolution BaseManager::resolve(const Base& base) {
  std::set<std::string> flat, excluded;
  // Absent optionals become empty sets: nothing flat, nothing excluded.
  if (base.flatFolders) flat.insert(base.flatFolders->begin(), base.flatFolders->end());
  if (base.exclusions) excluded.insert(base.exclusions->begin(), base.exclusions->end());
  return resolve(base.paths, flat, excluded);
}

BaseManager::Resolution BaseManager::resolve(const std::vector<std::string>& paths,
                                             const std::set<std::string>& flatFolders,
                                             const std::set<std::string>& exclusions) {
  Resolution out;
  std::vector<Triple> toName;
  std::set<std::string> seen;
  std::set<std::string> standardExclusions;
  // Exclusions are compared in standardized form on both sides, while flatFolders are matched
  // against each path exactly as given.
  for (const auto& e : exclusions) standardExclusions.insert(platform::standardizedPath(e));
  const std::set<FolderID> own = ownFolders();

  for (const std::string& entry : paths) {
    struct stat st {};
    // stat follows links, so a top-level path that links to a folder is walked; a path that cannot
    // be stat'ed is reported by its last component.
    if (stat(entry.c_str(), &st) != 0) {
      out.skipped.push_back(
          {platform::lastPathComponent(entry), "not found (moved or deleted?)", {}, {}});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A base path that is itself one of the program's folders is dropped without a skip entry.
      if (isOwnFolder(own, st)) continue;
      Walk walk;
      walkFolder(entry, flatFolders.count(entry) > 0, standardExclusions, own, seen, out, walk);
      std::vector<std::string> keys;
      for (const auto& t : walk.collected) keys.push_back(t.relative);
      std::vector<size_t> order;
      // Sorting within each root keeps the roots in the order of paths.
      sortInStandardOrder(keys, order);
      for (size_t i : order) toName.push_back(walk.collected[i]);
      for (const auto& relative : walk.unopened) {
        out.skipped.push_back(
            {relative.empty() ? platform::lastPathComponent(entry) : relative + "/",
             "folder could not be opened (permissions?)",
             {},
             {}});
      }
      continue;
    }
    std::string key = platform::standardizedPath(entry);
    // Unlike the walk, a single file is tested for exclusion before it enters seen, and a file of
    // no known format is dropped silently.
    if (standardExclusions.count(key)) {
      out.excluded.push_back(entry);
      continue;
    }
    if (DocumentFormats::from(entry) && seen.insert(key).second) {
      toName.push_back({entry, platform::lastPathComponent(entry),
                        platform::lastPathComponent(platform::parentPath(entry))});
    }
  }

  // Two passes name each file. First, a relative path shared by several files gets its source
  // prefix. Second, a name that still repeats becomes the full path. Example: roots Work and Home,
  // each holding notes.txt, give "Work/notes.txt" and "Home/notes.txt". Two roots both named Docs
  // give "Docs/notes.txt" twice, so each becomes its full path, such as "~/a/Docs/notes.txt".
  std::map<std::string, int> relativeCount, nameCount;
  for (const auto& t : toName) ++relativeCount[t.relative];
  std::vector<std::string> names;
  for (const auto& t : toName) {
    names.push_back(relativeCount[t.relative] == 1 ? t.relative : t.source + "/" + t.relative);
    ++nameCount[names.back()];
  }
  std::string home = platform::homeDir();
  for (size_t i = 0; i < toName.size(); ++i) {
    std::string name = names[i];
    if (nameCount[name] > 1) {
      name = platform::standardizedPath(toName[i].url);
      // The check matches home itself or home followed by "/", so a home of /home/u does not
      // shorten /home/user2.
      if (!home.empty() && (name == home || name.rfind(home + "/", 0) == 0)) {
        name = "~" + name.substr(home.size());
      }
    }
    out.files.push_back({toName[i].url, std::move(name)});
  }
  return out;
}

}  // namespace zelk
