#include "transports/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelk::Loopback {
namespace {

// Descriptors kept free beyond the connections (listener, epoll, ledger, documents being read).
constexpr rlim_t kSpareDescriptors = 256;

}  // namespace

std::variant<platform::UniqueFd, ListenFailure> listen(uint16_t* port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ListenFailure{false, errno};
  int yes = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return ListenFailure{true, errno};
  }
  socklen_t length = sizeof(address);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    *port = ntohs(address.sin_port);
  }
  return fd;
}

void exitFailed(const char* prefix, uint16_t port, const ListenFailure& failure) {
  if (!failure.socketMade) {
    std::fprintf(stderr, "%s: can't listen on port %u\n", prefix, static_cast<unsigned>(port));
    std::exit(2);
  }
  std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(failure.error));
  std::exit(failure.error == EADDRINUSE ? 4 : 2);
}

void fitDescriptors(ConnectionLimits& limits) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t wanted = limits.maxConnections + limits.maxUnauthorised + kSpareDescriptors;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(wanted, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < wanted) {
    rlim_t room = files.rlim_cur > 2 * kSpareDescriptors ? files.rlim_cur - kSpareDescriptors
                                                         : files.rlim_cur / 2;
    limits.maxUnauthorised = std::min<size_t>(limits.maxUnauthorised, room / 4);
    limits.maxConnections = room - limits.maxUnauthorised;
  }
}

}  // namespace zelk::Loopback
