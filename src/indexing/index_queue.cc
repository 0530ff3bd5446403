#include "indexing/index_queue.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "embedding/embedder.h"
#include "index/index_summary.h"
#include "platform/file_state.h"
#include "platform/iso_date.h"
#include "ranking/ranking_settings.h"

namespace zelk {
namespace {

// A keyword-only index is looked at again after a day, in case a model has been installed since.
constexpr double kKeywordOnlyRecheckSeconds = 86400;
// 2026-10-11T22:16:00Z: the readers learned to read files that failed before this date.
constexpr double kReadersImproved = 1791756960;
constexpr const char* kParseError = "could not be read (parse error)";
constexpr const char* kOnlineOnly = "online-only";
// The watcher's name for the bases file: no base id is empty.
constexpr const char* kBasesFile = "";

bool startsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

}  // namespace

IndexQueue::IndexQueue(BaseManager& manager, BaseIndexer& indexer, Build build)
    : manager_(manager), indexer_(indexer), build_(std::move(build)) {
  if (!build_) {
    build_ = [this](const Base& base, const IndexBuilder::Progress& progress,
                    const IndexBuilder::Paused& paused, std::stop_token stop) {
      IndexBuilder::BuildOptions options;
      options.stop = stop;
      return IndexBuilder(indexer_).index(base, progress, paused, options);
    };
  }
  worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
}

IndexQueue::~IndexQueue() {
  std::unique_ptr<BaseWatcher> watcher;
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    watcher = std::move(watcher_);
  }
  watcher.reset();  // outside the lock, as in startWatching
  worker_.request_stop();
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void IndexQueue::enqueueIndex(const std::string& baseID, bool urgent) {
  {
    std::lock_guard hold(lock_);
    if (running_ == baseID) {
      rerunAfter_.insert(baseID);
      return;
    }
    std::erase(waiting_, baseID);
    if (urgent) {
      waiting_.push_front(baseID);
    } else {
      waiting_.push_back(baseID);
    }
  }
  changed_.notify_all();
}

void IndexQueue::startWatching(BaseWatcher::Timing timing) {
  auto watcher = std::make_unique<BaseWatcher>(
      manager_.bases(), [this](const std::set<std::string>& ids) { reported(ids); }, timing,
      std::vector<std::pair<std::string, std::string>>{{kBasesFile, manager_.storageURL()}});
  // Declared first so that it goes after the lock is released: its thread may be waiting for
  // the lock in reported(), and going joins that thread.
  std::unique_ptr<BaseWatcher> old;
  std::lock_guard hold(lock_);
  if (stopping_) return;
  old = std::move(watcher_);
  watcher_ = std::move(watcher);
  timing_ = timing;
}

void IndexQueue::reported(const std::set<std::string>& ids) {
  std::function<void(const std::set<std::string>&)> onReported;
  {
    std::lock_guard hold(lock_);
    onReported = onReported_;
  }
  if (onReported) onReported(ids);
  if (ids.count(kBasesFile)) {
    // This runs on the watcher's own thread, which the new watcher replaces: the worker does it.
    {
      std::lock_guard hold(lock_);
      rewatch_ = true;
    }
    changed_.notify_all();
    return;
  }
  checkAll(ids);
}

void IndexQueue::checkAll(const std::set<std::string>& ids) {
  for (const Base& base : manager_.bases()) {
    if (ids.count(base.id) && needsReindex(base, indexer_)) enqueueIndex(base.id, false);
  }
}

bool IndexQueue::needsReindex(const Base& base, BaseIndexer& indexer) {
  const BaseManager::Resolution listing = BaseManager::resolve(base);
  const std::optional<IndexSummary> summary = indexer.summary(base.id);
  if (!summary) return !listing.files.empty();
  if (summary->hasEmbeddings != true &&
      platform::now() - summary->indexedAt > kKeywordOnlyRecheckSeconds) {
    return true;
  }
  if (!unindexedFiles(listing.files, *summary).empty()) return true;
  const std::vector<SkippedFile> failed = summary->failedFiles();
  std::set<std::string> failedNames;
  for (const SkippedFile& f : failed) failedNames.insert(f.filename);
  for (const SkippedFile& skip : listing.skipped) {
    if (!failedNames.count(skip.filename)) return true;
  }
  for (const SkippedFile& f : failed) {
    if (summary->indexedAt < kReadersImproved && f.reason == kParseError) return true;
    if (!f.path) continue;
    const bool onlineNow = IndexBuilder::onlineOnlyReason(*f.path).has_value();
    if (onlineNow && f.reason == kParseError) return true;
    if (!onlineNow && startsWith(f.reason, kOnlineOnly)) return true;
  }
  for (const IndexSummary::File& file : summary->files) {
    if (file.reader != IndexBuilder::readerVersion()) return true;
    if (file.chunker != IndexBuilder::chunkerVersion()) return true;
  }
  if (SmartSelect::placeWeight() > 0 && summary->hasEmbeddings == true && summary->places != 1 &&
      !listing.files.empty()) {
    return true;
  }
  std::set<std::string> current;
  for (const BaseManager::ResolvedFile& file : listing.files) current.insert(file.url);
  for (const IndexSummary::File& file : summary->files) {
    if (!current.count(file.path)) return true;
  }
  for (const BaseManager::ResolvedFile& file : listing.files) {
    // An unreadable date counts as the distant past. The summary keeps whole seconds, so a file
    // saved in the second the index was written may be newer or older than it: it is taken as
    // newer, since a rebuild that finds it unchanged reuses everything and costs little.
    const double modified = std::floor(platform::fileState(file.url).modified.value_or(0));
    if (modified >= summary->indexedAt) return true;
  }
  return false;
}

std::deque<std::string> IndexQueue::waiting() const {
  std::lock_guard hold(lock_);
  return waiting_;
}

std::optional<std::string> IndexQueue::running() const {
  std::lock_guard hold(lock_);
  return running_;
}

std::map<std::string, IndexQueue::IndexProgress> IndexQueue::indexing() const {
  std::lock_guard hold(lock_);
  return indexing_;
}

void IndexQueue::waitIdle() const {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return stopping_ || (waiting_.empty() && !running_); });
}

void IndexQueue::setOnFinished(std::function<void(const Finished&)> onFinished) {
  std::lock_guard hold(lock_);
  onFinished_ = std::move(onFinished);
}

void IndexQueue::setOnReported(std::function<void(const std::set<std::string>&)> onReported) {
  std::lock_guard hold(lock_);
  onReported_ = std::move(onReported);
}

void IndexQueue::work(std::stop_token stop) {
  for (;;) {
    std::string id;
    {
      std::unique_lock hold(lock_);
      changed_.wait(hold, [&] { return stopping_ || rewatch_ || !waiting_.empty(); });
      if (stopping_) return;
      if (rewatch_) {
        rewatch_ = false;
        const BaseWatcher::Timing timing = timing_;
        hold.unlock();
        manager_.reload();
        startWatching(timing);
        std::set<std::string> all;
        for (const Base& base : manager_.bases()) all.insert(base.id);
        checkAll(all);
        continue;
      }
      id = waiting_.front();
      waiting_.pop_front();
      // Running from the moment it leaves the line, so that no one sees the queue idle between.
      running_ = id;
      indexing_[id] = {};
    }
    // A queued id whose base was removed meanwhile is dropped.
    std::optional<Base> base;
    for (const Base& b : manager_.bases()) {
      if (b.id == id) base = b;
    }
    if (!base) {
      {
        std::lock_guard hold(lock_);
        running_.reset();
        indexing_.erase(id);
        rerunAfter_.erase(id);
      }
      changed_.notify_all();
      continue;
    }
    Finished finished;
    finished.baseID = id;
    const auto started = std::chrono::steady_clock::now();
    try {
      BaseIndex index = build_(
          *base,
          [&](int64_t done, int64_t total) {
            std::lock_guard hold(lock_);
            indexing_[id] = {done, total, false};
          },
          [&](bool pausing) {
            std::lock_guard hold(lock_);
            indexing_[id].paused = pausing;
          },
          stop);
      finished.files = static_cast<int64_t>(index.entries.size());
    } catch (const CancellationError&) {
      finished.outcome = Outcome::cancelled;
    } catch (const std::exception& error) {
      finished.outcome = Outcome::failed;
      finished.error = error.what();
    }
    finished.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::function<void(const Finished&)> onFinished;
    {
      std::lock_guard hold(lock_);
      indexing_.erase(id);
      running_.reset();
      if (rerunAfter_.erase(id)) waiting_.push_back(id);
      onFinished = onFinished_;
    }
    if (onFinished) onFinished(finished);
    changed_.notify_all();
  }
}

}  // namespace zelk
