/*
 * Builds indexes for the index developer modes. indexAll indexes every base the manager holds, one
 * at a time, with one report line each. run makes a temporary base inside a run scope and builds
 * it three times: fresh, unchanged, and after a line is appended to one file, probing its ranking
 * after each successful build. Each build after the first runs only when the build before it
 * succeeded. At the end the index is removed and the run's bases file is cleared.
 */
#include "devmodes/index_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>

#include "devmodes/dev_run.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/uuid.h"
#include "query/base_query.h"

namespace zelk::IndexTest {

int indexAll() {
  BaseManager& manager = BaseManager::shared();
  return indexAll(manager, BaseIndexer::shared(), std::cout, IndexBuilder::BuildOptions{});
}

int indexAll(BaseManager& manager, BaseIndexer& indexer, std::ostream& out,
             const IndexBuilder::BuildOptions& options) {
  // Reloads so the list matches the bases file as it is now, not as it was first loaded.
  manager.reload();
  std::vector<Base> bases = manager.bases();
  if (bases.empty()) {
    out << "index-all: no bases in " << manager.storageURL() << "\n" << std::flush;
    return 0;
  }
  for (const Base& base : bases) {
    auto start = std::chrono::steady_clock::now();
    // Any failure, including one not derived from std::exception, is reported, and the loop moves
    // on to the next base.
    try {
      IndexBuilder(indexer).index(base, nullptr, nullptr, options);
    } catch (const std::exception& e) {
      out << base.name << ": failed: " << e.what() << "\n" << std::flush;
      continue;
    } catch (...) {
      out << base.name << ": failed: an unknown error\n" << std::flush;
      continue;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Loading the index back checks that the new index can be read, and it supplies the counts for
    // the report.
    auto index = indexer.load(base.id);
    if (!index) {
      out << base.name << ": failed: the new index could not be read back\n" << std::flush;
      continue;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    out << base.name << ": " << index->entries.size() << " files, " << index->totalChunks()
        << " passages, " << time << "s\n"
        << std::flush;
    indexer.evictCache(base.id);  // one base's index at a time in memory
  }
  return 0;
}

namespace {

constexpr const char* kAppended = "\nAppended line for the incremental test.\n";

// Appends kAppended through a temporary beside the file and a rename, keeping the file's mode, so
// that a reader never sees half a change. False when any step fails.
bool appendAtomically(const std::string& path) {
  struct stat st {};
  // Only regular files are handled; their permission bits are reused for the temporary, so the
  // renamed file keeps them.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::optional<std::string> text = platform::readFile(path);
  if (!text) return false;
  *text += kAppended;
  // The process id keeps this temporary's name apart from another run's in the same folder.
  std::string temporary = path + ".zelk-append-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    // A write of zero bytes or an error stops the loop, and the size check below then fails the
    // append.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text->size() && ::fsync(fd) == 0;
  // close runs even after a failed write, and a failing close also fails the append.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// One build of the base, reported in one line. False when the build failed (reported too).
bool pass(const std::string& label, const Base& base) {
  BaseIndexer& indexer = BaseIndexer::shared();
  IndexBuilder::BuildOptions options;
  int64_t read = 0;
  // Wraps the default entry builder to count each file the build asks it to read, so the report
  // shows how many files each build read.
  options.read = [&read](const std::string& path, const std::string& name) {
    ++read;
    return IndexBuilder::buildEntry(path, name);
  };
  IndexBuilder::RunStats stats;
  auto start = std::chrono::steady_clock::now();
  try {
    IndexBuilder(indexer).indexRun(base, stats, nullptr, nullptr, options);
  } catch (const std::exception& e) {
    std::cout << label << ": failed: " << e.what() << "\n" << std::flush;
    return false;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::shared_ptr<const BaseIndex> index = indexer.load(base.id);
  if (!index) {
    std::cout << label << ": failed: the new index could not be read back\n" << std::flush;
    return false;
  }
  char time[32];
  std::snprintf(time, sizeof time, "%.2f", seconds);
  std::cout << label << ": " << time << "s, embedded " << stats.embedded << " passages, index has "
            << index->entries.size() << " files / " << index->totalChunks() << " passages (read "
            << read << " files, reused " << stats.reused << " passages)\n"
            << std::flush;
  return true;
}

void probe(const Base& base) {
  for (const std::string& question : probeQuestions()) {
    std::vector<std::string> sources;
    if (auto result = BaseQuery::shared().query(base.id, question)) {
      for (const CrossDocHit& hit : result->hits) {
        // Keeps up to three distinct source files in hit order, skipping later hits from a file
        // already listed.
        if (sources.size() == 3) break;
        if (std::find(sources.begin(), sources.end(), hit.filename) == sources.end()) {
          sources.push_back(hit.filename);
        }
      }
    }
    std::string joined;
    for (const std::string& source : sources) joined += (joined.empty() ? "" : " | ") + source;
    std::cout << "  probe \"" << question << "\": " << (joined.empty() ? "(no passages)" : joined)
              << "\n";
  }
  std::cout << std::flush;
}

}  // namespace

const std::vector<std::string>& probeQuestions() {
  static const std::vector<std::string> kQuestions = {
      "NZ2CO carbon credits", "family budget monthly expenses", "agency renewal form property",
      "promotion and salary increase request"};
  return kQuestions;
}

int run(const std::string& dir, const std::string& touch) {
  if (!DevRun::requireFolder("index-test", dir)) return 0;
  // A bare name is a file of the folder under test.
  std::string touched = touch;
  if (!touch.empty() && touch[0] != '/' && !std::filesystem::exists(touch)) {
    touched = platform::joinPath(dir, touch);
  }
  std::unique_ptr<DevRun::Scope> scope = DevRun::Scope::begin("index-test");
  if (!scope) return 0;

  Base base;
  base.id = platform::randomUUID();
  base.name = "__index_test__";
  base.paths = {platform::canonicalPath(dir)};
  base.createdAt = static_cast<double>(std::time(nullptr));
  // The base is saved as the only base in the run's bases file.
  if (!BaseManager::shared().save({base})) {
    std::cerr << "index-test: could not create base\n";
    return 0;
  }
  if (pass("first build ", base)) {
    std::cout << "ranking: " << DevRun::rankingUsed(base.id) << "\n";
    probe(base);
    if (pass("no changes  ", base)) {
      probe(base);
      if (appendAtomically(touched)) {
        if (pass("one changed ", base)) probe(base);
      } else {
        std::cerr << "index-test: cannot change " << touched << "\n";
      }
    }
  }
  // Reached whichever builds ran: the index is removed and the bases file is saved empty before
  // the scope removes the folder.
  BaseIndexer::shared().remove(base.id);
  BaseManager::shared().save({});
  return 0;
}

}  // namespace zelk::IndexTest
