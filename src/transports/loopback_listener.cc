/*
 * Opens a TCP listener on the IPv4 loopback address, accepts connections, registers descriptors
 * with epoll, raises the open-file limit to fit the connection bounds, and runs the event loop.
 * listenInto builds on listen and registers the listener under kListenerId. serveEvents then
 * routes each event by its id: the listener, the wake descriptor, or a caller's connection id.
 * Between waits it calls sweep on a timer. A failure to listen comes back as a ListenFailure,
 * which exitFailed turns into an exit code.
 */
#include "transports/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelk::Loopback {
namespace {

// Descriptors kept free beyond the connections (listener, epoll, ledger, documents being read).
constexpr rlim_t kSpareDescriptors = 256;

}  // namespace

// A port of 0 in *port lets the kernel choose, and getsockname writes the bound port back. A
// failure before the socket exists reports socketMade false, while a bind or listen failure
// reports true with errno.
std::variant<platform::UniqueFd, ListenFailure> listen(uint16_t* port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ListenFailure{false, errno};
  int yes = 1;
  // SO_REUSEADDR lets a restarted process bind the port while old connections linger in TIME_WAIT;
  // its result is not checked.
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
  // When getsockname fails, *port keeps the requested value.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    *port = ntohs(address.sin_port);
  }
  return fd;
}

std::optional<ListenFailure> listenInto(int epollFd, uint16_t* port,
                                        std::optional<platform::UniqueFd>* listener) {
  auto made = listen(port);
  if (auto* failure = std::get_if<ListenFailure>(&made)) return *failure;
  platform::UniqueFd fd = std::move(std::get<platform::UniqueFd>(made));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerId;
  // On failure the socket is closed as fd goes out of scope, and *listener stays empty.
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd.get(), &event) != 0) return ListenFailure{true, errno};
  listener->emplace(std::move(fd));
  return std::nullopt;
}

std::optional<platform::UniqueFd> acceptNext(int listenerFd) {
  for (;;) {
    // EINTR and ECONNABORTED retry. Any other error, such as EAGAIN once the backlog is empty or
    // running out of descriptors, ends with nullopt.
    int fd = accept4(listenerFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int yes = 1;
      // TCP_NODELAY sends small responses at once instead of waiting under Nagle's algorithm.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      return platform::UniqueFd(fd);
    }
    if (errno != EINTR && errno != ECONNABORTED) return std::nullopt;
  }
}

bool watchInput(int epollFd, int fd, uint64_t id) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void watchWake(int epollFd, int wakeFd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
}

void exitFailed(const char* prefix, uint16_t port, const ListenFailure& failure) {
  // Only a failed socket() gets the generic message with exit 2. Otherwise EADDRINUSE gives 4 and
  // anything else gives 2.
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
  // When the hard limit keeps the soft limit below what is wanted, the bounds shrink to fit. For
  // example, with a limit of 1024, room is 1024-256=768, at most 192 slots go to unauthorised
  // connections, and the rest go to authorised ones. With a limit of 300, room is 150 and at most
  // 37 are unauthorised.
  if (files.rlim_cur < wanted) {
    rlim_t room = files.rlim_cur > 2 * kSpareDescriptors ? files.rlim_cur - kSpareDescriptors
                                                         : files.rlim_cur / 2;
    limits.maxUnauthorised = std::min<size_t>(limits.maxUnauthorised, room / 4);
    limits.maxConnections = room - limits.maxUnauthorised;
  }
}

void serveEvents(int epollFd, int wakeFd, std::chrono::milliseconds shortestLimit,
                 const EventHandlers& handlers) {
  using Clock = std::chrono::steady_clock;
  // A quarter of the shortest limit, clamped: a 2 s limit gives 250 ms, and 8 ms gives 5 ms.
  const auto interval =
      std::clamp(shortestLimit / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  Clock::time_point nextSweep = Clock::now() + interval;
  std::vector<epoll_event> events(256);
  for (;;) {
    const int timeout = static_cast<int>(std::max<long long>(
        0,
        std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now()).count()));
    const int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeout);
    // On EINTR, n is negative, so the loop below does nothing and the wait is retried. Any other
    // error ends serving.
    if (n < 0 && errno != EINTR) return;
    // Newcomers are taken after the input of connections already held: a client whose request
    // has come is served before a crowd of newcomers can push it out.
    bool listenerReady = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      const uint32_t what = events[i].events;
      if (id == kListenerId) {
        listenerReady = true;
      } else if (id == kWakeId) {
        uint64_t count;
        // Reading clears the wake counter, so the descriptor is not ready again until the next
        // wake. If woken returns false, serving stops.
        [[maybe_unused]] ssize_t ignored = ::read(wakeFd, &count, sizeof(count));
        if (!handlers.woken()) return;
      } else if (what & EPOLLERR) {
        handlers.connection(id, EventHandlers::Event::error);
      } else if (what & EPOLLOUT) {
        handlers.connection(id, EventHandlers::Event::writable);
      } else if (what & EPOLLIN) {
        handlers.connection(id, EventHandlers::Event::readable);
      } else if (what & EPOLLHUP) {
        handlers.connection(id, EventHandlers::Event::hangUp);
      }
    }
    if (listenerReady) handlers.accept();
    const Clock::time_point now = Clock::now();
    if (now >= nextSweep) {
      handlers.sweep(now);
      nextSweep = now + interval;
    }
  }
}

}  // namespace zelk::Loopback
