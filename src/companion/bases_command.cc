/*
 * Implements the `zelk bases` subcommands on top of the dashboard helpers that load, edit and save
 * bases.json. basesCommand looks the first word up in a fixed table, builds CommandArgs with only
 * that entry's flags allowed, and calls its handler. Each handler checks its count of positional
 * arguments with expect before doing any work. list joins three views of each base: the files it
 * resolves to now, the index stored by BaseIndexer, and any build in progress. add, rename and
 * remove leave the edit to dashboard functions and only report on it, while check reads the file
 * itself so that it can list every finding.
 */
#include "companion/bases_command.h"

#include <sys/stat.h>

#include <iostream>

#include "bases/base_manager.h"
#include "companion/command_args.h"
#include "dashboard/bases_check.h"
#include "dashboard/bases_file.h"
#include "index/base_indexer.h"
#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "platform/paths.h"

namespace zelk::companion {

using dashboard::BasesCheck;
using dashboard::basesFilePath;
using dashboard::loadBases;

namespace {

// Printed both for `zelk bases --help` and for --help given after any subcommand, so it covers
// every subcommand at once.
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

// Adds double quotes around the text without escaping anything inside it.
std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// Encodes a one-base file and takes its first element, so each --json record carries the same
// fields that bases.json stores for the base, plus whatever list adds to it.
JSONObject recordOf(const Base& base) {
  JSONValue file = JSONValue::parse(Base::encodeFile({base}));
  return *(*file.array())[0].object();
}

// Prints one line per base plus its paths, or with --json a single array printed only after the
// loop.
int list(const CommandArgs& args) {
  args.expect(0, 0, "zelk bases list [--json]");
  std::vector<Base> bases = loadBases();
  BaseIndexer& indexer = BaseIndexer::shared();
  JSONArray out;
  for (const Base& base : bases) {
    BaseManager::Resolution listing = BaseManager::resolve(base);
    std::shared_ptr<const BaseIndex> index = indexer.load(base.id);
    // An indexed base reports the files skipped by its last build (0 when that build recorded
    // none). An unindexed base reports what resolving skips right now.
    size_t skipped =
        index ? (index->skippedFiles ? index->skippedFiles->size() : 0) : listing.skipped.size();
    // Has a value only while a build of this base is running, and that build may belong to another
    // process.
    std::optional<BaseIndexer::Status> building = indexer.indexingStatus(base.id);
    if (args.has("--json")) {
      JSONObject record = recordOf(base);
      record["indexed"] = index != nullptr;
      record["documents"] = listing.files.size();
      record["skipped"] = skipped;
      out.push_back(std::move(record));
      continue;
    }
    // For example "indexed 2024-…" followed by ", building (120/400 passages)", or just ",
    // building" while the total is still 0.
    std::string state = index ? "indexed " + platform::iso8601(index->indexedAt) : "not indexed";
    if (building) {
      state += building->total > 0 ? ", building (" + std::to_string(building->done) + "/" +
                                         std::to_string(building->total) + " passages)"
                                   : ", building";
    }
    // For example "Notes  (1 document, 0 skipped, not indexed)"; the plural "s" is dropped only
    // for exactly one document.
    std::cout << base.name << "  (" << listing.files.size() << " document"
              << (listing.files.size() == 1 ? "" : "s") << ", " << skipped << " skipped, " << state
              << ")\n";
    for (const std::string& path : base.paths) std::cout << "    " << path << "\n";
  }
  // With --json the array is printed even when it is empty; the hint about adding a base appears
  // only in plain output.
  if (args.has("--json")) {
    std::cout << JSONValue(std::move(out)).encode(JSONValue::Slashes::plain) << "\n";
  } else if (bases.empty()) {
    std::cout << "No bases yet. Add one with: zelk bases add NAME FOLDER\n";
  }
  return kExitOK;
}

// Turns the dashboard's refusal of a name into a usage error, so a bad name exits with status 2
// and not 1.
std::string checkedName(const std::string& text) {
  try {
    return dashboard::checkedBaseName(text);
  } catch (const dashboard::Refusal& error) {
    throw usageError(error.what());
  }
}

// Needs a name and at least one path. The name is checked before anything is written, and the
// document count comes from resolving the base after it was added.
int add(const CommandArgs& args) {
  args.expect(2, SIZE_MAX, "zelk bases add NAME PATH...");
  std::string name = checkedName(args.positional()[0]);
  std::vector<std::string> paths(args.positional().begin() + 1, args.positional().end());
  Base base = dashboard::addBase(name, paths);
  size_t documents = BaseManager::resolve(base).files.size();
  std::cout << "Added base " << inQuotes(base.name) << " (" << documents << " document"
            << (documents == 1 ? "" : "s") << ", id " << base.id << ").\n"
            << "Build its index with: zelk index " << inQuotes(base.name) << "\n";
  return kExitOK;
}

// Only the new name is checked here; the old one is looked up by renameBase, which returns the
// stored spelling that gets printed.
int rename(const CommandArgs& args) {
  args.expect(2, 2, "zelk bases rename OLD NEW");
  std::string name = checkedName(args.positional()[1]);
  std::string old = dashboard::renameBase(args.positional()[0], name);
  std::cout << "Renamed " << inQuotes(old) << " to " << inQuotes(name) << ".\n";
  return kExitOK;
}

// There are three outcomes: the index is kept because another base shares the id, the index is
// deleted along with the base, or there was no index to delete.
int remove(const CommandArgs& args) {
  args.expect(1, 1, "zelk bases remove NAME");
  dashboard::RemovedBase removed = dashboard::removeBase(args.positional()[0]);
  std::cout << "Removed base " << inQuotes(removed.base.name);
  if (removed.indexShared) {
    std::cout << "; its index stays, because another base has the same id.\n";
  } else {
    std::cout << (removed.indexDeleted ? " and its index" : "")
              << ". Its documents are untouched.\n";
  }
  return kExitOK;
}

// Reads the file directly instead of through loadBases, which throws on the first decoding error,
// because this command must report every finding.
int check(const CommandArgs& args) {
  args.expect(0, 0, "zelk bases check");
  const std::string path = basesFilePath();
  // Reads at most 64 MiB (64 << 20 bytes), the same cap the loader uses.
  std::optional<std::string> text = platform::readFile(path, size_t(64) << 20);
  // readFile gives nullopt both for a missing file and for one that can't be read; stat tells them
  // apart, and only the second counts as a problem.
  if (!text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) throw problem("can't read " + path);
    std::cout << "No bases.json yet (" << path << "); zelk bases add NAME FOLDER makes one.\n";
    return kExitOK;
  }
  BasesCheck::Decoded decoded = BasesCheck::decode(*text);
  bool unreadable = false;
  // Any error-level finding means the file did not decode, so there are no bases whose paths could
  // be checked.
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
    // Notes are printed but never change the exit status; a finding that is neither a note nor an
    // error is labelled "problem".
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
  // Status 1 when any finding was an error or a problem, and 0 when there were only notes or no
  // findings at all.
  return problems ? kExitProblem : kExitOK;
}

}  // namespace

// The help words are handled before the table lookup, so `zelk bases help` works even though
// "help" has no entry.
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
  // flags lists the only options the subcommand accepts besides --help and -h; CommandArgs rejects
  // every other option.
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
    // Checked before the handler runs, so `zelk bases add --help` prints help instead of failing
    // expect for want of arguments.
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
