#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/paths.h"
#include "platform/uuid.h"

namespace zelk::platform {
namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The folders whose existing modes this program may narrow: its own. A folder above them, or one
// that an override points at (ZELK_LEDGER_PATH=/tmp/x.sqlite), belongs to someone else's scheme.
bool inSupportArea(const std::string& folder) {
  return within(folder, withoutTrailingSlashes(supportDir())) ||
         within(folder, withoutTrailingSlashes(indexesDir()));
}

void logLine(const std::string& text) {
  std::string line = "zelk: " + text + "\n";
  // One write, so that the lines of several processes never interleave.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Set once a tightening was reported: the first folder narrowed (the outermost, as folders are
// walked from the root) says what happened; the ones below it were already shut away by it.
std::atomic<bool> toldTightening{false};

void tightenFolder(const std::string& folder, const struct stat& st) {
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid() || !inSupportArea(folder)) return;
  mode_t narrowed = st.st_mode & 0700;
  if (::chmod(folder.c_str(), narrowed) != 0 || toldTightening.exchange(true)) return;
  logLine(folder + " could be read by other users (mode " + octal(st.st_mode) +
          "); changed it to " + octal(narrowed));
}

// "/a/b/c" -> "/a", "/a/b", "/a/b/c"; "a/b" -> "a", "a/b".
std::vector<std::string> prefixes(const std::string& path) {
  std::vector<std::string> out;
  std::string current;
  size_t at = 0;
  if (!path.empty() && path[0] == '/') {
    current = "/";
    at = 1;
  }
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      if (!current.empty() && current.back() != '/') current += '/';
      current += part;
      out.push_back(current);
    }
    at = slash + 1;
  }
  return out;
}

}  // namespace

bool createPrivateDirectories(const std::string& path) {
  if (path.empty()) return false;
  for (const std::string& folder : prefixes(path)) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      tightenFolder(folder, st);
      continue;
    }
    if (errno != ENOENT) continue;  // an unreadable parent: the next mkdir reports it
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) {
      // The umask may have taken the owner's bits too; the folder must stay usable.
      ::chmod(folder.c_str(), kPrivateFolderMode);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int openPrivateFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kPrivateFileMode &&
      st.st_uid == ::geteuid()) {
    ::fchmod(fd, kPrivateFileMode);
  }
  return fd;
}

void tightenFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0 ||
      st.st_uid != ::geteuid()) {
    return;
  }
  ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace zelk::platform
