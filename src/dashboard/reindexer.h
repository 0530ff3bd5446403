// Index builds the dashboard starts: each on a thread of its own so that the server keeps
// answering, with its progress for the page and a stop that ends it between two steps (the base
// keeps its previous index, and what was read is kept for the next build).
//
// Threads: every member may be called from any thread; lock_ guards jobs_. A build's thread only
// writes its own Job's progress fields under lock_.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bases/base.h"

namespace zelk::dashboard {

class Reindexer {
 public:
  struct Status {
    bool running = false;
    std::string phase;  // "documents", "passages" or "" before the first report
    int64_t done = 0, total = 0;
    std::string outcome;  // after the end: "finished", "stopped" or "failed: {reason}"
  };

  Reindexer() = default;
  // Stops every build and waits for them.
  ~Reindexer();
  Reindexer(const Reindexer&) = delete;
  Reindexer& operator=(const Reindexer&) = delete;

  // Starts building base's index; false when a build of it runs already.
  bool start(const Base& base);
  // Asks the build of baseID to stop; false when none runs.
  bool stop(const std::string& baseID);
  // The build of baseID this dashboard started, running or the last one ended.
  std::optional<Status> status(const std::string& baseID) const;

 private:
  struct Job {
    Status status;
    std::jthread thread;
  };
  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
};

}  // namespace zelk::dashboard
