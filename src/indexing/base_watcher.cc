#include "indexing/base_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "bases/base_manager.h"
#include "platform/paths.h"

namespace zelk {
namespace {

// What changes a document or a folder's listing; plain reads and opens are left out.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
// Enough for a few hundred events per read; more simply take another read.
constexpr size_t kEventBuffer = 64 * 1024;

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

BaseWatcher::BaseWatcher(const std::vector<Base>& bases, OnChange onChange, Timing timing,
                         const std::vector<std::pair<std::string, std::string>>& files)
    : onChange_(std::move(onChange)), timing_(timing) {
  for (const Base& base : bases) {
    for (const std::string& path : base.paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      roots_.push_back({base.id, platform::canonicalPath(path), !S_ISDIR(st.st_mode)});
    }
  }
  // Watched through their folder, which must exist; the file itself may come and go.
  for (const auto& [id, path] : files) {
    const std::string real = platform::canonicalPath(path);
    if (isFolder(platform::parentPath(real))) roots_.push_back({id, real, true, true});
  }
  std::set<std::string> folders;
  for (const Root& root : roots_) {
    folders.insert(root.isFile ? platform::parentPath(root.path) : root.path);
  }
  if (folders.empty()) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    std::cerr << "zelk watch: cannot watch files (inotify: " << std::strerror(errno) << ")\n";
    return;
  }
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard hold(lock_);
    for (const Root& root : roots_) {
      if (root.isFile) {
        // The file's own folder: an editor that saves by replacing the file makes a new inode
        // that a watch on the file itself would never see.
        folderOf_[::inotify_add_watch(fd_, platform::parentPath(root.path).c_str(),
                                      kFolderEvents & ~IN_ONLYDIR)] =
            platform::parentPath(root.path);
      } else {
        watchTree(root.path);
      }
    }
  }
  thread_ = std::thread([this] { run(); });
}

BaseWatcher::~BaseWatcher() {
  if (thread_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (fd_ >= 0) ::close(fd_);
}

size_t BaseWatcher::watchedFolders() const {
  std::lock_guard hold(lock_);
  return folderOf_.size();
}

void BaseWatcher::watchTree(const std::string& top) {
  // Depth-first with a list rather than recursion: a deep tree must not exhaust the stack.
  std::vector<std::string> folders{top};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
    if (wd < 0) {
      if (errno == ENOSPC) {
        std::cerr << "zelk watch: the system's limit of watched folders is reached "
                     "(fs.inotify.max_user_watches); changes under "
                  << folder << " are not seen\n";
        return;
      }
      continue;
    }
    // An inotify watch is per inode: a folder met again through a link keeps its first name.
    if (!folderOf_.emplace(wd, folder).second) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // The folders the listing of a base never enters are not watched either.
      if (name.empty() || name[0] == '.' || BaseManager::ignoredFolders().count(name)) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      std::string path = platform::joinPath(folder, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(path);
    }
    ::closedir(dir);
  }
}

void BaseWatcher::received(const std::vector<std::string>& paths) {
  std::set<std::string> ids;
  for (std::string path : paths) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const Root& root : roots_) {
      if (root.onlyItself) {
        if (path == root.path) ids.insert(root.id);
        continue;
      }
      const std::string watched = root.isFile ? platform::parentPath(root.path) : root.path;
      if (within(path, watched)) ids.insert(root.id);
    }
  }
  std::lock_guard hold(lock_);
  mark(ids);
}

void BaseWatcher::markAll() {
  std::set<std::string> ids;
  for (const Root& root : roots_) ids.insert(root.id);
  std::lock_guard hold(lock_);
  mark(ids);
}

void BaseWatcher::mark(const std::set<std::string>& ids) {
  pending_.insert(ids.begin(), ids.end());
  if (pending_.empty()) return;
  const Clock::time_point now = Clock::now();
  // A burst that has gone on long enough keeps the report already scheduled.
  if (waitingSince_ && now - *waitingSince_ > timing_.longest) return;
  if (!waitingSince_) waitingSince_ = now;
  flushAt_ = now + timing_.quiet;
  // The thread may be waiting with no report due: make it wait for this one.
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void BaseWatcher::handleEvents() {
  alignas(inotify_event) std::array<char, kEventBuffer> buffer;
  std::vector<std::string> changed;
  bool overflow = false;
  std::vector<std::string> lostFolders;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      std::lock_guard hold(lock_);
      auto folder = folderOf_.find(event->wd);
      if (folder == folderOf_.end()) continue;
      std::string path = folder->second;
      if (event->len > 0 && event->name[0] != '\0') path = platform::joinPath(path, event->name);
      if (event->mask & IN_IGNORED) {
        // The folder went away (or was moved): its watch is gone with it.
        lostFolders.push_back(folder->second);
        folderOf_.erase(folder);
      } else if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
        const std::string name = event->name;
        if (!name.empty() && name[0] != '.' && !BaseManager::ignoredFolders().count(name)) {
          watchTree(path);
        }
      }
      changed.push_back(std::move(path));
    }
  }
  if (overflow) {
    // Events were lost: every base may have changed.
    markAll();
    return;
  }
  for (const std::string& folder : lostFolders) {
    for (const Root& root : roots_) {
      // A root that went away and came back (a folder replaced whole) is watched again.
      if (!root.isFile && root.path == folder && isFolder(folder)) {
        std::lock_guard hold(lock_);
        watchTree(folder);
      }
    }
  }
  received(changed);
}

void BaseWatcher::run() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard hold(lock_);
      if (flushAt_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*flushAt_ - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
    }
    // Nothing due: sleep until an event or a wake-up (no polling while idle).
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
      if (stopping_) return;
    }
    if (fds[0].revents & POLLIN) handleEvents();
    std::set<std::string> due;
    {
      std::lock_guard hold(lock_);
      if (flushAt_ && Clock::now() >= *flushAt_) {
        due.swap(pending_);
        waitingSince_.reset();
        flushAt_.reset();
      }
    }
    if (!due.empty() && onChange_) onChange_(due);
  }
}

}  // namespace zelk
