// Writing to a connected socket whose peer may go away at any moment.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace zelk::platform {

// Sends all bytes, again after a signal interrupts; false when a send fails or sends nothing.
// MSG_NOSIGNAL: a peer that went away fails the send instead of killing the process with SIGPIPE.
inline bool sendAll(int socket, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zelk::platform
