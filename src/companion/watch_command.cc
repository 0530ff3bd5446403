/*
 * Runs `zelk watch` in the foreground. It checks bases.json, reloads the shared BaseManager and
 * builds an IndexQueue over it and the shared BaseIndexer. It then installs a callback that prints
 * one line per finished, cancelled or failed build, starts folder watching with timings that the
 * environment can shorten, and queues each base that needs reindexing. The thread then blocks
 * until the interrupt stop token fires. Leaving the inner block destroys the queue before
 * "stopped" is printed, and the printing mutex keeps the callback's lines apart from the startup
 * line.
 */
#include "companion/watch_command.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

#include "bases/base_manager.h"
#include "companion/command_args.h"
#include "companion/interrupt_watch.h"
#include "dashboard/bases_file.h"
#include "index/base_indexer.h"
#include "indexing/index_queue.h"

namespace zelk::companion {

using dashboard::loadBases;

namespace {

constexpr const char* kHelp =
    "zelk watch: keep every base's index current, in the foreground, until Ctrl-C or SIGTERM.\n"
    "\n"
    "At start, each base whose index is out of date is indexed. Then changes in the bases'\n"
    "folders are gathered until they have been quiet for 10 seconds (at most 70 seconds after\n"
    "the first) and the bases they touch are indexed again, one at a time, reading only new or\n"
    "changed documents. Edits of bases.json (zelk bases add, remove, ...) are followed. One line\n"
    "is printed per index built. Stopped, a build keeps what it has read for the next one.\n"
    "\n"
    "`systemctl --user enable --now zelk-watch` runs it in the background after make install.\n";

// Test seam: shorter quiet periods through the environment, in milliseconds.
std::chrono::milliseconds fromEnvironment(const char* name, std::chrono::milliseconds fallback) {
  // Only a whole positive decimal count of milliseconds is taken; unset, empty, "10s", "0" or a
  // negative value falls back to the default.
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0) return fallback;
  return std::chrono::milliseconds(value);
}

// A linear search of the current bases; if the base has gone from the list, its id is printed
// instead of a name.
std::string nameOf(BaseManager& manager, const std::string& id) {
  for (const Base& base : manager.bases()) {
    if (base.id == id) return base.name;
  }
  return id;
}

}  // namespace

int watchCommand(const std::vector<std::string>& words) {
  CommandArgs args(words, "zelk watch");
  if (args.has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  args.expect(0, 0, "zelk watch");
  loadBases();  // a broken bases.json is said now, with where it breaks
  // The stop token that the final wait below ends on.
  const std::stop_token stop = InterruptWatch::stopInstead();

  BaseManager& manager = BaseManager::shared();
  manager.reload();
  BaseIndexer& indexer = BaseIndexer::shared();
  std::mutex printing;
  {
    IndexQueue queue(manager, indexer);
    // The line is built outside the lock, and only the write to cout is held under printing, which
    // is shared with the startup message.
    queue.setOnFinished([&](const IndexQueue::Finished& finished) {
      std::ostringstream line;
      line << nameOf(manager, finished.baseID) << ": ";
      switch (finished.outcome) {
        case IndexQueue::Outcome::finished:
          // For example, files 1 and seconds 2.345 print "indexed 1 file in 2.3s".
          line << "indexed " << finished.files << (finished.files == 1 ? " file" : " files")
               << " in " << std::fixed << std::setprecision(1) << finished.seconds << "s";
          break;
        case IndexQueue::Outcome::cancelled:
          line << "stopped; what was read is kept for the next build";
          break;
        case IndexQueue::Outcome::failed:
          line << "failed: " << finished.error;
          break;
      }
      std::lock_guard hold(printing);
      std::cout << line.str() << std::endl;
    });
    BaseWatcher::Timing timing;
    // Each quiet period keeps its default unless the environment gives a valid positive count.
    timing.quiet = fromEnvironment("ZELK_WATCH_QUIET_MS", timing.quiet);
    timing.longest = fromEnvironment("ZELK_WATCH_LONGEST_MS", timing.longest);
    queue.startWatching(timing);
    // A copy of the list, so the queueing loop and the count printed below use one snapshot.
    const std::vector<Base> bases = manager.bases();
    for (const Base& base : bases) {
      if (IndexQueue::needsReindex(base, indexer)) queue.enqueueIndex(base.id);
    }
    {
      std::lock_guard hold(printing);
      std::cout << "zelk watch: watching " << bases.size()
                << (bases.size() == 1 ? " base" : " bases") << "; Ctrl-C stops" << std::endl;
    }
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock hold(lock);
    // The predicate is never true, so the wait returns only when stop is requested; this
    // stop_token overload of condition_variable_any wakes on that request.
    woken.wait(hold, stop, [] { return false; });
  }  // the queue stops a running build, which keeps what it read
  std::cout << "zelk watch: stopped" << std::endl;
  return kExitOK;
}

}  // namespace zelk::companion
