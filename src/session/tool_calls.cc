/*
 * Counts the tool calls running in this process from any thread and keeps an empty marker file,
 * named by the process id, present while that count is above zero. A system-wide change notice is
 * posted each time the marker appears or goes. Calls to began and ended are paired; an ended at a
 * count of one or less resets the count to zero, so the count never goes negative.
 */
#include "session/tool_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "platform/atomic_file.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/private_files.h"

namespace zelk::ToolCalls {
namespace {

std::mutex callsMutex;  // guards callCount and the marker file
int callCount = 0;

void notifyChanged() {
  platform::Notifier::postSystemWide(std::string(platform::kDesktopBundleID) + ".calls-changed");
}

}  // namespace

std::string markerPath() {
  return platform::joinPath(platform::joinPath(platform::indexesDir(), ".ai-calls-now"),
                            std::to_string(getpid()));
}

void began() {
  std::lock_guard lock(callsMutex);
  // Only the first of overlapping calls creates the marker, and O_TRUNC empties a marker left in
  // place before.
  if (callCount++ == 0) {
    std::string path = markerPath();
    platform::createDirectories(platform::parentPath(path));
    int fd = platform::openPrivateFile(path, O_WRONLY | O_TRUNC);
    if (fd >= 0) close(fd);
    notifyChanged();
  }
}

void ended() {
  std::lock_guard lock(callsMutex);
  if (callCount <= 1) {
    callCount = 0;
    unlink(markerPath().c_str());
    notifyChanged();
  } else {
    --callCount;
  }
}

int running() {
  std::lock_guard lock(callsMutex);
  return callCount;
}

}  // namespace zelk::ToolCalls
