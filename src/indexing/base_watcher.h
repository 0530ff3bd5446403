// Watches the folders and files of every base and reports, after a quiet period, which bases
// changed. Linux has no coalescing file-event stream, so the watcher keeps one inotify watch per
// folder (inotify does not recurse) and coalesces itself: a base is reported `quiet` after the
// last change of a burst, and at the latest `quiet` after the first change plus `longest`. A
// lost event (the kernel queue overflowed) or a watched root that went away reports the bases it
// may concern, so that they are looked at again rather than silently missed.
//
// Thread safety: the watcher runs one thread of its own, which calls onChange; received() may be
// called from any thread. Destroying the watcher stops and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bases/base.h"

namespace zelk {

// Outside the class so that it is complete where it is a default argument.
struct BaseWatcherTiming {
  // Reported this long after the last change of a burst.
  std::chrono::milliseconds quiet{10'000};
  // A burst that goes on is reported anyway once its first change is this old (plus quiet).
  std::chrono::milliseconds longest{60'000};
};

class BaseWatcher {
 public:
  using Timing = BaseWatcherTiming;
  struct Root {
    std::string id;    // base id
    std::string path;  // real path
    bool isFile = false;
    bool onlyItself = false;  // a file reported only for itself, not for its folder's others
  };
  using OnChange = std::function<void(const std::set<std::string>& baseIDs)>;

  // `files` are (id, path) pairs watched like a base's single file, but reported only when
  // that file itself changes (the bases file, beside files that change all the time).
  BaseWatcher(const std::vector<Base>& bases, OnChange onChange, Timing timing = {},
              const std::vector<std::pair<std::string, std::string>>& files = {});
  ~BaseWatcher();
  BaseWatcher(const BaseWatcher&) = delete;
  BaseWatcher& operator=(const BaseWatcher&) = delete;

  const std::vector<Root>& roots() const { return roots_; }
  // Folders under watch now (grows as folders are made inside a base).
  size_t watchedFolders() const;
  // False when inotify could not be set up (the limit of instances is reached, for one); the
  // watcher then reports nothing and its owner should say so.
  bool active() const { return fd_ >= 0; }

  // Paths that changed, as the event source reports them: each marks the bases whose watched
  // folder it lies in.
  void received(const std::vector<std::string>& paths);

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void watchTree(const std::string& folder);  // caller holds lock_
  void handleEvents();
  void markAll();
  void mark(const std::set<std::string>& ids);  // caller holds lock_

  std::vector<Root> roots_;
  OnChange onChange_;
  Timing timing_;
  int fd_ = -1;
  int wake_ = -1;  // eventfd: a report was scheduled, or the watcher is ending
  std::atomic<bool> stopping_{false};

  mutable std::mutex lock_;              // guards the fields below
  std::map<int, std::string> folderOf_;  // watch descriptor -> folder
  std::set<std::string> pending_;
  std::optional<Clock::time_point> waitingSince_;
  std::optional<Clock::time_point> flushAt_;
  std::thread thread_;
};

}  // namespace zelk
