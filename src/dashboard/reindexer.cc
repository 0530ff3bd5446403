/*
 * Runs index builds on background threads, one Job per base id holding its Status and its jthread.
 * start() replaces a job that has ended, or declines while one runs. The thread reports progress
 * and its outcome under lock_. stop() requests a stop through the jthread's stop token, which the
 * build receives in its options. status() returns a copy of the Status taken under the lock.
 */
#include "dashboard/reindexer.h"

#include <cstdio>

#include "embedding/embedder.h"
#include "indexing/index_builder.h"

namespace zelk::dashboard {

Reindexer::~Reindexer() {
  // Jobs are moved out under the lock and stopped and joined outside it. A finishing thread takes
  // lock_ to write its outcome, so joining while holding lock_ could wait forever.
  std::map<std::string, std::unique_ptr<Job>> jobs;
  {
    std::lock_guard hold(lock_);
    jobs.swap(jobs_);
  }
  for (auto& [id, job] : jobs) job->thread.request_stop();
  // jthread joins as the jobs go.
}

bool Reindexer::start(const Base& base) {
  // Declared before the lock guard, so it is destroyed after the guard releases lock_.
  std::unique_ptr<Job> ended;  // an ended build's thread, joined outside the lock
  std::lock_guard hold(lock_);
  auto it = jobs_.find(base.id);
  if (it != jobs_.end()) {
    if (it->second->status.running) return false;
    ended = std::move(it->second);
    jobs_.erase(it);
  }
  auto job = std::make_unique<Job>();
  job->status.running = true;
  // raw stays valid while the thread runs: jobs_ owns the Job until start() replaces an ended job
  // or the destructor joins it.
  Job* raw = job.get();
  jobs_[base.id] = std::move(job);
  // base is captured by copy, so the thread doesn't depend on the caller's Base living on.
  raw->thread = std::jthread([this, raw, base](std::stop_token stop) {
    IndexBuilder::BuildOptions options;
    options.stop = stop;
    auto report = [this, raw](const char* phase, int64_t done, int64_t total) {
      std::lock_guard hold(lock_);
      raw->status.phase = phase;
      raw->status.done = done;
      raw->status.total = total;
    };
    options.filesProgress = [&](size_t done, size_t total) {
      report("documents", int64_t(done), int64_t(total));
    };
    std::string outcome = "finished";
    try {
      IndexBuilder().index(
          base, [&](int64_t done, int64_t total) { report("passages", done, total); }, nullptr,
          options);
    } catch (const CancellationError&) {
      // Cancellation is reported as "stopped", not as a failure.
      outcome = "stopped";
    } catch (const std::exception& error) {
      outcome = std::string("failed: ") + error.what();
      std::fprintf(stderr, "zelk ui: the index of \"%s\" could not be built (%s)\n",
                   base.name.c_str(), error.what());
    }
    // The outcome is set and running cleared together under the lock, so status() never shows an
    // ended build without its outcome.
    std::lock_guard hold(lock_);
    raw->status.running = false;
    raw->status.outcome = outcome;
  });
  return true;
}

bool Reindexer::stop(const std::string& baseID) {
  std::lock_guard hold(lock_);
  auto it = jobs_.find(baseID);
  if (it == jobs_.end() || !it->second->status.running) return false;
  it->second->thread.request_stop();
  return true;
}

std::optional<Reindexer::Status> Reindexer::status(const std::string& baseID) const {
  std::lock_guard hold(lock_);
  auto it = jobs_.find(baseID);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->status;
}

}  // namespace zelk::dashboard
