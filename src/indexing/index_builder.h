// The index builder: reads, optimizes, sections, chunks and embeds a base's documents and saves
// them as the base's index files.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "bases/base.h"
#include "index/base_index.h"
#include "index/base_indexer.h"

namespace zelk {

class ActivityLedger;

class IndexBuilder {
 public:
  // Over the program's index files, or another folder's (tests, developer modes).
  explicit IndexBuilder(BaseIndexer& indexer = BaseIndexer::shared()) : indexer_(indexer) {}

  // A run is synchronous on the calling thread and cancellable through BuildOptions::stop;
  // progress and paused callbacks are called on that thread. Each document is read on a
  // thread of its own so that a hung reader costs at most the read limit. Without an installed
  // embedding model the run writes a keyword-only index (no vectors, no places).

  // One per run; the callbacks may read it while the run goes on (same thread).
  struct RunStats {
    int64_t files = 0;     // documents in the finished index
    int64_t embedded = 0;  // passages embedded by this run
    int64_t reused = 0;    // passages whose vectors (or, keyword-only, text) were carried over
    int64_t pauses = 0;    // times the run stepped aside for a search
    double pausedFor = 0;  // seconds spent stepping aside
  };
  // The result of reading one document: an entry, or the reason it was skipped.
  struct BuildOutcome {
    std::optional<BaseIndex::IndexEntry> entry;  // set when built
    std::string reason;                          // the skip reason otherwise
    bool isBuilt() const { return entry.has_value(); }
    static BuildOutcome built(BaseIndex::IndexEntry entry);
    static BuildOutcome skipped(std::string reason);
  };
  using Reader = std::function<BuildOutcome(const std::string& path, const std::string& name)>;
  // (passages embedded so far, passages to embed in this run)
  using Progress = std::function<void(int64_t done, int64_t total)>;
  using Paused = std::function<void(bool pausing)>;
  // What a run uses from its surroundings; the defaults are the program's own.
  struct BuildOptions {
    std::stop_token stop;              // cancellation: the run ends with CancellationError
    ActivityLedger* ledger = nullptr;  // nullptr: ActivityLedger::shared()
    // Folder the model is installed from when the models directory lacks it; nullopt:
    // Embedder::defaultBundle().
    std::optional<std::string> bundle;
    double readLimitSeconds = 30;      // per document
    Reader read;                       // empty: buildEntry
    std::function<bool()> searchBusy;  // empty: SearchGate::busy
    double pauseStepSeconds = 1;
    // The online-only reason of a file, or nullopt when its content is here. Empty: the
    // builder's own metadata check.
    std::function<std::optional<std::string>(const std::string& path)> onlineOnlyReason;
    std::optional<bool> ingestLog;  // nullopt: whether ZELK_INGEST_LOG is set
    // The documents a run has read are saved this often (and when it stops on an error or is
    // cancelled), so that a run killed or stopped half-way does not read them again: reading is
    // the slow part of a build.
    double checkpointSeconds = 15;
    // (documents looked at so far, documents listed), before each document and once at the end
    // of the listing; empty: not reported.
    std::function<void(size_t done, size_t total)> filesProgress;
  };

  // Records "started" in the ledger, runs indexRun, records "finished", "cancelled" or
  // "failed" and returns the new index (or rethrows the run's error).
  BaseIndex index(const Base& base, const Progress& progress = nullptr,
                  const Paused& paused = nullptr);
  BaseIndex index(const Base& base, const Progress& progress, const Paused& paused,
                  const BuildOptions& options);
  // The build itself, reusing what the previous index allows. Throws CancellationError when
  // cancelled, the embedder's or the save's errors otherwise; the previous index files stay
  // in place then. The progress marker is removed whatever the outcome.
  BaseIndex indexRun(const Base& base, RunStats& run, const Progress& progress = nullptr,
                     const Paused& paused = nullptr);
  BaseIndex indexRun(const Base& base, RunStats& run, const Progress& progress,
                     const Paused& paused, const BuildOptions& options);
  // buildEntry (or options.read) on a thread of its own, waited for at most
  // options.readLimitSeconds; past that the reading is abandoned (its result is dropped when
  // it ends) and the outcome is "parse timed out (>{limit}s)". Cancellation abandons it too
  // and throws CancellationError.
  static BuildOutcome buildEntryTimed(const std::string& path, const std::string& name);
  static BuildOutcome buildEntryTimed(const std::string& path, const std::string& name,
                                      const BuildOptions& options);
  // What main returns with `status`. An abandoned reading may still run on its thread and use
  // the readers' static tables, so while one does the process must not destroy its statics:
  // output is flushed and the process ends here at once with `status`.
  static int exitStatus(int status);
  // The versions of the readers and of the chunker this build writes into each entry; an entry
  // of another version is read again.
  static int readerVersion();
  static int chunkerVersion();
  // The reason a file's content is not on this computer (a cloud placeholder), from its
  // metadata alone; nullopt when it is here.
  static std::optional<std::string> onlineOnlyReason(const std::string& path);

  // Reads, optimizes, sections and chunks one document. Never throws for a bad document.
  static BuildOutcome buildEntry(const std::string& path, const std::string& name);

 private:
  BaseIndexer& indexer_;
};

}  // namespace zelk
