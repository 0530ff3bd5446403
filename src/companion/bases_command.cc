#include "companion/bases_command.h"

#include <sys/stat.h>

#include <iostream>

#include "bases/base_manager.h"
#include "companion/bases_check.h"
#include "companion/bases_file.h"
#include "companion/command_args.h"
#include "index/base_indexer.h"
#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace zelk::companion {
namespace {

constexpr const char* kHelp =
    "zelk bases: the bases zelk-mcp searches (named collections of folders and files)\n"
    "\n"
    "  zelk bases list [--json]          each base with its documents and index state\n"
    "  zelk bases add NAME PATH...       a new base of folders and files (~ is expanded)\n"
    "  zelk bases rename OLD NEW         give a base another name\n"
    "  zelk bases remove NAME            forget a base and delete its index\n"
    "  zelk bases check                  explain what is wrong with bases.json\n"
    "\n"
    "Names are matched ignoring case, as the AI apps' base_name is. After add, build the\n"
    "index with: zelk index NAME\n";

// Every file a base's index may leave behind, by suffix of its id.
constexpr const char* kIndexSuffixes[] = {".json",     ".vec",      ".place",   ".summary.json",
                                          ".indexing", ".json.new", ".vec.new", ".place.new"};

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

JSONObject recordOf(const Base& base) {
  JSONValue file = JSONValue::parse(Base::encodeFile({base}));
  return *(*file.array())[0].object();
}

int list(const CommandArgs& args) {
  args.expect(0, 0, "zelk bases list [--json]");
  std::vector<Base> bases = loadBases();
  BaseIndexer& indexer = BaseIndexer::shared();
  JSONArray out;
  for (const Base& base : bases) {
    BaseManager::Resolution listing = BaseManager::resolve(base);
    std::shared_ptr<const BaseIndex> index = indexer.load(base.id);
    size_t skipped =
        index ? (index->skippedFiles ? index->skippedFiles->size() : 0) : listing.skipped.size();
    std::optional<BaseIndexer::Status> building = indexer.indexingStatus(base.id);
    if (args.has("--json")) {
      JSONObject record = recordOf(base);
      record["indexed"] = index != nullptr;
      record["documents"] = listing.files.size();
      record["skipped"] = skipped;
      out.push_back(std::move(record));
      continue;
    }
    std::string state = index ? "indexed " + platform::iso8601(index->indexedAt) : "not indexed";
    if (building) {
      state += building->total > 0 ? ", building (" + std::to_string(building->done) + "/" +
                                         std::to_string(building->total) + " passages)"
                                   : ", building";
    }
    std::cout << base.name << "  (" << listing.files.size() << " document"
              << (listing.files.size() == 1 ? "" : "s") << ", " << skipped << " skipped, " << state
              << ")\n";
    for (const std::string& path : base.paths) std::cout << "    " << path << "\n";
  }
  if (args.has("--json")) {
    std::cout << JSONValue(std::move(out)).encode(JSONValue::Slashes::plain) << "\n";
  } else if (bases.empty()) {
    std::cout << "No bases yet. Add one with: zelk bases add NAME FOLDER\n";
  }
  return kExitOK;
}

std::string checkedName(const std::string& text) {
  std::string name = text;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  size_t start = 0;
  while (start < name.size() && std::isspace(static_cast<unsigned char>(name[start]))) ++start;
  name = name.substr(start);
  if (name.empty()) throw usageError("a base needs a name that is not only spaces");
  return name;
}

void refuseTakenName(const std::vector<Base>& bases, const std::string& name,
                     std::optional<size_t> except = std::nullopt) {
  std::optional<size_t> taken = findBase(bases, name);
  if (taken && taken != except) {
    throw problem("there is already a base named " + inQuotes(bases[*taken].name) +
                  (bases[*taken].name == name ? "" : " (names are matched ignoring case)") +
                  "; choose another name");
  }
}

int add(const CommandArgs& args) {
  args.expect(2, SIZE_MAX, "zelk bases add NAME PATH...");
  std::vector<Base> bases = loadBases();
  Base base;
  base.name = checkedName(args.positional()[0]);
  refuseTakenName(bases, base.name);
  for (size_t i = 1; i < args.positional().size(); ++i) {
    std::string path = absoluteUserPath(args.positional()[i]);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw problem(path + " does not exist; check the path (nothing was added)");
    }
    if (std::find(base.paths.begin(), base.paths.end(), path) == base.paths.end()) {
      base.paths.push_back(path);
    }
  }
  base.id = platform::randomUUID();
  base.createdAt = std::floor(platform::now());
  bases.push_back(base);
  saveBases(bases);
  size_t documents = BaseManager::resolve(base).files.size();
  std::cout << "Added base " << inQuotes(base.name) << " (" << documents << " document"
            << (documents == 1 ? "" : "s") << ", id " << base.id << ").\n"
            << "Build its index with: zelk index " << inQuotes(base.name) << "\n";
  return kExitOK;
}

int rename(const CommandArgs& args) {
  args.expect(2, 2, "zelk bases rename OLD NEW");
  std::vector<Base> bases = loadBases();
  size_t at = requireBase(bases, args.positional()[0]);
  std::string name = checkedName(args.positional()[1]);
  refuseTakenName(bases, name, at);
  std::string old = bases[at].name;
  bases[at].name = name;
  saveBases(bases);
  std::cout << "Renamed " << inQuotes(old) << " to " << inQuotes(name) << ".\n";
  return kExitOK;
}

int remove(const CommandArgs& args) {
  args.expect(1, 1, "zelk bases remove NAME");
  std::vector<Base> bases = loadBases();
  size_t at = requireBase(bases, args.positional()[0]);
  Base gone = bases[at];
  bases.erase(bases.begin() + ptrdiff_t(at));
  BaseIndexer& indexer = BaseIndexer::shared();
  if (indexer.indexingStatus(gone.id)) {
    throw problem("the index of " + inQuotes(gone.name) +
                  " is being built right now; stop that build, then remove the base");
  }
  saveBases(bases);
  // Another base with the same id (a hand-copied record) still uses these files.
  bool shared = std::any_of(bases.begin(), bases.end(),
                            [&](const Base& other) { return other.id == gone.id; });
  size_t deleted = 0;
  if (!shared) {
    indexer.evictCache(gone.id);
    for (const char* suffix : kIndexSuffixes) {
      deleted += ::unlink(indexer.fileURL(gone.id, suffix).c_str()) == 0;
    }
  }
  std::cout << "Removed base " << inQuotes(gone.name);
  if (shared) {
    std::cout << "; its index stays, because another base has the same id.\n";
  } else {
    std::cout << (deleted ? " and its index" : "") << ". Its documents are untouched.\n";
  }
  return kExitOK;
}

int check(const CommandArgs& args) {
  args.expect(0, 0, "zelk bases check");
  const std::string path = basesFilePath();
  std::optional<std::string> text = platform::readFile(path, size_t(64) << 20);
  if (!text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) throw problem("can't read " + path);
    std::cout << "No bases.json yet (" << path << "); zelk bases add NAME FOLDER makes one.\n";
    return kExitOK;
  }
  BasesCheck::Decoded decoded = BasesCheck::decode(*text);
  bool unreadable = false;
  for (const auto& f : decoded.findings) unreadable |= f.severity == BasesCheck::Severity::error;
  std::vector<BasesCheck::Finding> findings = decoded.findings;
  if (!unreadable) {
    std::vector<BasesCheck::Finding> paths = BasesCheck::checkPaths(decoded.bases);
    findings.insert(findings.end(), paths.begin(), paths.end());
  }
  bool problems = false;
  std::cout << path << "\n";
  for (const BasesCheck::Finding& finding : findings) {
    const char* word = "note";
    if (finding.severity != BasesCheck::Severity::note) {
      problems = true;
      word = finding.severity == BasesCheck::Severity::error ? "error" : "problem";
    }
    std::cout << "  " << word << ": " << finding.where() << finding.text << "\n";
  }
  if (unreadable) {
    std::cout << "zelk-mcp can't read this file, so the AI apps see no bases at all until it is "
                 "fixed.\n";
  } else if (!problems) {
    std::cout << "  " << decoded.bases.size() << " base" << (decoded.bases.size() == 1 ? "" : "s")
              << ", no problems.\n";
  }
  return problems ? kExitProblem : kExitOK;
}

}  // namespace

int basesCommand(const std::vector<std::string>& words) {
  if (words.empty()) {
    throw usageError(
        "zelk bases: say which: list, add, rename, remove or check (see zelk bases "
        "--help)");
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    std::cout << kHelp;
    return kExitOK;
  }
  const std::string sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string command = "zelk bases " + sub;
  using Handler = int (*)(const CommandArgs&);
  struct Entry {
    const char* name;
    Handler handler;
    std::set<std::string> flags;
  };
  static const Entry kEntries[] = {{"list", list, {"--json"}},
                                   {"add", add, {}},
                                   {"rename", rename, {}},
                                   {"remove", remove, {}},
                                   {"check", check, {}}};
  for (const Entry& entry : kEntries) {
    if (sub != entry.name) continue;
    CommandArgs args(rest, command, entry.flags);
    if (args.has("--help")) {
      std::cout << kHelp;
      return kExitOK;
    }
    return entry.handler(args);
  }
  throw usageError("zelk bases: no subcommand " + inQuotes(sub) +
                   "; use list, add, rename, remove or check (see zelk bases --help)");
}

}  // namespace zelk::companion
