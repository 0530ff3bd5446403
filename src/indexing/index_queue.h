// Keeps the bases' indexes current: a queue of bases to index, one at a time on a thread of its
// own (an urgent request jumps the line; a base that changes while it is indexed is indexed once
// more afterwards), fed by a BaseWatcher whose reports are checked with needsReindex before a
// base is queued. It sits above the index builder, which is why the queue lives here and not in
// the base store.
//
// Thread safety: every operation may be called from any thread. The build runs on the queue's
// worker; onFinished is called there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "bases/base.h"
#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "indexing/base_watcher.h"
#include "indexing/index_builder.h"

namespace zelk {

class IndexQueue {
 public:
  struct IndexProgress {
    int64_t done = 0;
    int64_t total = 0;
    bool paused = false;
  };
  enum class Outcome { finished, cancelled, failed };
  struct Finished {
    std::string baseID;
    Outcome outcome = Outcome::finished;
    int64_t files = 0;  // documents in the new index (finished only)
    double seconds = 0;
    std::string error;  // failed only
  };
  // Builds one base; throws CancellationError when stopped. Empty: the index builder's run.
  using Build = std::function<BaseIndex(const Base&, const IndexBuilder::Progress&,
                                        const IndexBuilder::Paused&, std::stop_token)>;

  IndexQueue(BaseManager& manager, BaseIndexer& indexer, Build build = nullptr);
  ~IndexQueue();  // stops a running build (it keeps what it saved) and joins the worker
  IndexQueue(const IndexQueue&) = delete;
  IndexQueue& operator=(const IndexQueue&) = delete;

  // Queue a base: urgent puts it first; a base being indexed now is indexed once more after.
  void enqueueIndex(const std::string& baseID, bool urgent = false);
  // (Re)build the watcher over the manager's current bases and their bases file. Changed bases
  // that need it are queued (not urgent); an edit of the bases file reloads it, watches the bases
  // it names now and queues those whose index is out of date.
  void startWatching(BaseWatcher::Timing timing = {});
  // Whether the base's index is out of date, from the index summary and file metadata alone.
  static bool needsReindex(const Base& base, BaseIndexer& indexer);

  std::deque<std::string> waiting() const;
  std::optional<std::string> running() const;
  std::map<std::string, IndexProgress> indexing() const;
  // Blocks until nothing is queued or running (or the queue is stopping).
  void waitIdle() const;
  // Called on the worker after each run.
  void setOnFinished(std::function<void(const Finished&)> onFinished);
  // Called with the bases a watcher report named, before they are checked.
  void setOnReported(std::function<void(const std::set<std::string>&)> onReported);

 private:
  void work(std::stop_token stop);
  void reported(const std::set<std::string>& ids);
  void checkAll(const std::set<std::string>& ids);

  BaseManager& manager_;
  BaseIndexer& indexer_;
  Build build_;

  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::optional<std::string> running_;
  std::set<std::string> rerunAfter_;
  std::map<std::string, IndexProgress> indexing_;
  std::function<void(const Finished&)> onFinished_;
  std::function<void(const std::set<std::string>&)> onReported_;
  std::unique_ptr<BaseWatcher> watcher_;
  BaseWatcher::Timing timing_;
  bool rewatch_ = false;  // the bases file changed: the worker rebuilds the watcher
  bool stopping_ = false;
  std::jthread worker_;  // last: it stops and joins before the fields it uses go
};

}  // namespace zelk
