// What every loopback front end (the HTTP transport, the extension server) shares: the listening
// socket on 127.0.0.1, the start-up lines and exit statuses when it cannot listen, the bounds on
// hostile clients and room for them among the process's descriptors.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "platform/unique_fd.h"
#include "transports/http_parser.h"

namespace zelk {

// The bounds that keep any number of local strangers from using a server's memory or descriptors
// or keeping its real clients out.
struct ConnectionLimits {
  // Connections past their first complete request (for HTTP: a head with the token) beyond this
  // are refused and closed. A few AI apps use a handful each; 2,048 leaves room for a thousand
  // idle ones and keeps descriptors bounded.
  size_t maxConnections = 2048;
  // Connections that have not yet sent a first complete request (HTTP: a head with the token).
  // A client sends its request as soon as it connects, so a place is held for microseconds; 128
  // leaves room for many clients connecting at once, while what strangers can hold is 128
  // descriptors and heads. When all are taken the oldest is closed for a newcomer.
  size_t maxUnauthorised = 128;
  // A connection must have sent a head with the token this long after it was accepted. Five
  // seconds cover a real client's first request on a loaded machine many times over and keep
  // a silent stranger's place short.
  std::chrono::milliseconds unauthorisedTimeout{5'000};
  // A request head (HTTP's request line and headers, a framed message's length) must be complete
  // this long after its first byte: a slow-sending client cannot hold a connection forever, and a
  // real client sends its head at once.
  std::chrono::milliseconds headTimeout{10'000};
  // A body must be complete within this plus one second per MiB announced after its head.
  std::chrono::milliseconds bodyTimeout{10'000};
  // A keep-alive connection with nothing to say, or one that does not read its response, is
  // closed after this long. Clients keep idle connections for seconds, not minutes.
  std::chrono::milliseconds idleTimeout{120'000};
  // Request bodies held at once across every connection, from the head that announces one until
  // its answer is sent. Four bodies of the largest size fit; past it a request is refused, so that
  // many connections each sending a large body cannot take the memory of connections times the
  // largest body.
  size_t maxBodyBytesInFlight = 4 * http::kMaxBodyBytes;
};

namespace Loopback {

// Why listening failed: the socket could not be made at all, or binding or listening on it
// failed with `error` (an errno value; EADDRINUSE when the port is taken).
struct ListenFailure {
  bool socketMade = false;
  int error = 0;
};

// A non-blocking socket listening on 127.0.0.1:*port; port 0 takes any free one, and *port is
// then the one bound.
std::variant<platform::UniqueFd, ListenFailure> listen(uint16_t* port);

// listen, with the socket registered in the epoll set `epollFd` under kListenerId and kept in
// *listener.
std::optional<ListenFailure> listenInto(int epollFd, uint16_t* port,
                                        std::optional<platform::UniqueFd>* listener);

// Registers a server's wake-up descriptor in its epoll set under kWakeId.
void watchWake(int epollFd, int wakeFd);

// The next connection waiting on the listener, non-blocking, close-on-exec and without Nagle's
// delay; nullopt when none is waiting, or the process is out of descriptors until some close.
std::optional<platform::UniqueFd> acceptNext(int listenerFd);

// Registers a connection's input in the epoll set under its id; false when that fails.
bool watchInput(int epollFd, int fd, uint64_t id);

namespace internal {
inline uint64_t idOf(uint64_t id) { return id; }
template <class Connection>
uint64_t idOf(const std::pair<const uint64_t, Connection>& entry) {
  return entry.first;
}
}  // namespace internal

// Makes room for a newcomer when `limit` connections are `waiting` (a set of ids, or a map from
// id; ids grow, so the first is the oldest): the oldest gives way, since a newcomer is most
// likely a client about to send and the connection silent longest the least. What the oldest
// has sent since is read first (`read` may take it out of `waiting`), so a client whose request
// came while newcomers queued is served rather than pushed out.
template <class Waiting>
void makeRoom(const Waiting& waiting, size_t limit, const std::function<void(uint64_t id)>& read,
              const std::function<void(uint64_t id)>& close) {
  limit = std::max<size_t>(1, limit);
  while (waiting.size() >= limit) {
    const uint64_t oldest = internal::idOf(*waiting.begin());
    read(oldest);
    if (waiting.count(oldest) != 0) close(oldest);
  }
}

// The start-up line for a failure ("{prefix}: can't listen on port {port}" and status 2 when no
// socket could be made; "{prefix}: {error}" and status 4 when the port is taken, else 2), then
// exits.
[[noreturn]] void exitFailed(const char* prefix, uint16_t port, const ListenFailure& failure);

// Raises the soft descriptor limit to room for every connection the limits allow, and lowers the
// limits when the hard limit has less room.
void fitDescriptors(ConnectionLimits& limits);

// The epoll tags of the listening socket and of the wake-up descriptor; connections take the
// numbers above them.
inline constexpr uint64_t kListenerId = 0;
inline constexpr uint64_t kWakeId = 1;

// What a loopback server does with what its event loop sees.
struct EventHandlers {
  std::function<void()> accept;  // the listener is readable
  // The wake-up descriptor fired (already read): false ends the loop.
  std::function<bool()> woken;
  // A connection's event, the first that holds of: an error, room to write, input, a hang-up.
  enum class Event { error, writable, readable, hangUp };
  std::function<void(uint64_t id, Event event)> connection;
  std::function<void(std::chrono::steady_clock::time_point now)> sweep;  // the deadlines' check
};

// One server thread over epoll until `woken` says to end or epoll fails. The deadlines are
// checked a few times per shortest limit, at most four times a second.
void serveEvents(int epollFd, int wakeFd, std::chrono::milliseconds shortestLimit,
                 const EventHandlers& handlers);

}  // namespace Loopback
}  // namespace zelk
