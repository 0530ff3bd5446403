#include "browser/extension_server.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sensitive/placeholder_numbering.h"
#include "transports/http_transport.h"
#include "transports/token_file.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

using Loopback::kListenerId;
using Loopback::kWakeId;
// Each read asks for at most this much (1 MiB): large requests arrive in few reads, and one
// connection cannot starve the others for long.
constexpr size_t kReadBytes = 1048576;
// Bytes a client sends after its request are read and dropped while it waits for the reply (closing
// with unread bytes resets the connection and can take the reply with it); past this many it is
// no client of ours and is closed.
constexpr size_t kMaxTrailingBytes = 65536;
// Connections accepted in one turn of the loop: enough to drain a burst quickly, few enough that
// the open connections are served between turns.
constexpr int kAcceptsPerTurn = 128;

constexpr const char* kNotAllowed = "This extension isn't allowed to use zelk for Mac.";

std::string framed(const std::string& json) {
  const uint32_t length = static_cast<uint32_t>(json.size());
  std::string out;
  out.reserve(json.size() + 4);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
  out += json;
  return out;
}

}  // namespace

struct ExtensionServer::Connection {
  enum class Phase { length, body, working, writing };

  Connection(uint64_t id, int fd) : id(id), fd(fd) {}

  uint64_t id;
  platform::UniqueFd fd;
  std::string in;
  size_t length = 0;    // the request's length once its prefix is read
  size_t held = 0;      // bytes counted against the server's budget
  size_t trailing = 0;  // bytes dropped after the request
  std::string out;
  size_t sent = 0;
  uint32_t interest = 0;
  Phase phase = Phase::length;
  Clock::time_point since;  // start of the phase (for writing: the last progress)
};

ExtensionServer::ExtensionServer(uint16_t port, std::string token, ConnectionLimits limits)
    : port_(port),
      token_(std::move(token)),
      limits_(limits),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  scratch_.resize(kReadBytes);
  Loopback::watchWake(epoll_.get(), wakeFd_.get());
}

ExtensionServer::~ExtensionServer() = default;

std::optional<Loopback::ListenFailure> ExtensionServer::listen() {
  return Loopback::listenInto(epoll_.get(), &port_, &listener_);
}

void ExtensionServer::run(uint16_t port, const std::string& tokenFile) {
  std::string token = TokenFile::readOrExit(tokenFile, "zelk ext");
  ConnectionLimits limits;
  Loopback::fitDescriptors(limits);
  // Safari's messages share one numbering, as one connection's calls do.
  PlaceholderNumbering::setConnection(std::make_shared<PlaceholderNumbering>());
  ExtensionServer server(port, std::move(token), limits);
  if (std::optional<Loopback::ListenFailure> failure = server.listen()) {
    Loopback::exitFailed("zelk ext", port, *failure);
  }
  std::fprintf(stderr, "zelk ext: listening on 127.0.0.1:%u\n",
               static_cast<unsigned>(server.port()));
  server.serve();
  std::exit(0);
}

JSONObject ExtensionServer::answer(const std::string& bytes) {
  JSONObject request;
  try {
    JSONValue value = JSONValue::parse(bytes);
    if (!value.isObject()) return NativeHost::error("Bad request.");
    request = std::move(*value.object());
  } catch (const std::exception&) {
    return NativeHost::error("Bad request.");
  }
  auto token = request.find("token");
  if (token == request.end() || !token->second.isString() ||
      !HTTPTransport::equal(*token->second.string(), token_)) {
    return NativeHost::error(kNotAllowed);
  }
  request.erase(token);
  std::optional<JSONValue> id;
  if (auto it = request.find("id"); it != request.end()) id = it->second;
  // No extension reads early messages here: the relay waits for one reply.
  JSONObject reply = host_.handle(request);
  if (id) {
    reply["id"] = *id;
  } else {
    reply.erase("id");
  }
  return reply;
}

void ExtensionServer::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof(one));
  (void)ignored;
}

void ExtensionServer::stop() {
  {
    std::lock_guard hold(completionsLock_);
    stopping_ = true;
  }
  wake();
}

void ExtensionServer::watch(Connection& c, uint32_t events) {
  if (events == c.interest) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = c.id;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
  c.interest = events;
}

void ExtensionServer::close(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  bodyBytesHeld_ -= c.held;
  if (c.phase == Connection::Phase::length || c.phase == Connection::Phase::body) {
    reading_.erase(id);
  } else {
    --answering_;
  }
  connections_.erase(it);
}

void ExtensionServer::acceptAll() {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    std::optional<platform::UniqueFd> owned = Loopback::acceptNext(listener_->get());
    if (!owned) return;
    Loopback::makeRoom(
        reading_, limits_.maxUnauthorised, [this](uint64_t id) { readFrom(*connections_.at(id)); },
        [this](uint64_t id) { close(id); });
    auto c = std::make_unique<Connection>(nextId_++, owned->release());
    c->since = Clock::now();
    c->interest = EPOLLIN;
    if (!Loopback::watchInput(epoll_.get(), c->fd.get(), c->id)) continue;
    Connection& added = *c;
    reading_.insert(c->id);
    connections_.emplace(c->id, std::move(c));
    readFrom(added);
  }
}

void ExtensionServer::readFrom(Connection& c) {
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), scratch_.data(), scratch_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return close(c.id);
  }
  const bool reading = c.phase == Connection::Phase::length || c.phase == Connection::Phase::body;
  if (n == 0) {
    // A peer that stops sending before its request is complete gets no reply; one that has
    // sent its request and closed its side still gets its reply.
    if (reading) return close(c.id);
    return watch(c, c.phase == Connection::Phase::writing ? uint32_t{EPOLLOUT} : 0u);
  }
  size_t got = static_cast<size_t>(n);
  if (!reading) {
    c.trailing += got;
    if (c.trailing > kMaxTrailingBytes) close(c.id);
    return;
  }
  size_t used = 0;
  if (c.phase == Connection::Phase::length) {
    used = std::min<size_t>(4 - c.in.size(), got);
    c.in.append(scratch_.data(), used);
    if (c.in.size() < 4) return;
    const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(c.in[i])); };
    const int32_t length =
        static_cast<int32_t>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
    if (length <= 0 || static_cast<uint32_t>(length) > kMaxRequestBytes) return close(c.id);
    if (bodyBytesHeld_ + static_cast<size_t>(length) > limits_.maxBodyBytesInFlight) {
      return close(c.id);
    }
    c.length = static_cast<size_t>(length);
    c.held = c.length;
    bodyBytesHeld_ += c.held;
    c.in.clear();
    c.in.reserve(c.length);
    c.phase = Connection::Phase::body;
    c.since = Clock::now();
  }
  size_t body = std::min(c.length - c.in.size(), got - used);
  c.in.append(scratch_.data() + used, body);
  c.trailing += got - used - body;
  if (c.in.size() < c.length) return;

  reading_.erase(c.id);
  if (answering_ >= limits_.maxConnections) {
    ++answering_;  // close() counts it out again
    c.phase = Connection::Phase::working;
    return close(c.id);
  }
  ++answering_;
  c.phase = Connection::Phase::working;
  c.since = Clock::now();
  uint64_t id = c.id;
  work_.async([this, id, bytes = std::move(c.in)] {
    std::string json;
    try {
      json = JSONValue(answer(bytes)).encode();
    } catch (const std::exception&) {
      json = "{}";
    }
    {
      std::lock_guard hold(completionsLock_);
      completions_.emplace_back(id, framed(json));
    }
    wake();
  });
  c.in = std::string();
}

void ExtensionServer::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.since = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, EPOLLOUT | (c.interest & EPOLLIN));
      return;
    }
    return close(c.id);
  }
  // The whole reply is with the kernel: it still goes out after close.
  close(c.id);
}

void ExtensionServer::drainCompletions() {
  std::vector<std::pair<uint64_t, std::string>> done;
  {
    std::lock_guard hold(completionsLock_);
    done.swap(completions_);
  }
  for (auto& [id, reply] : done) {
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;  // the client went away meanwhile
    Connection& c = *it->second;
    bodyBytesHeld_ -= c.held;
    c.held = 0;
    c.out = std::move(reply);
    c.sent = 0;
    c.phase = Connection::Phase::writing;
    c.since = Clock::now();
    flush(c);
  }
}

void ExtensionServer::sweep(Clock::time_point now) {
  std::vector<uint64_t> expired;
  for (const auto& [id, c] : connections_) {
    Clock::duration limit;
    switch (c->phase) {
      case Connection::Phase::length:
        limit = limits_.headTimeout;
        break;
      case Connection::Phase::body:
        limit = limits_.bodyTimeout + std::chrono::seconds(c->length / 1048576);
        break;
      case Connection::Phase::writing:
        limit = limits_.idleTimeout;
        break;
      case Connection::Phase::working:
        continue;
    }
    if (now - c->since >= limit) expired.push_back(id);
  }
  for (uint64_t id : expired) close(id);
}

void ExtensionServer::serve() {
  Loopback::EventHandlers handlers;
  handlers.accept = [this] { acceptAll(); };
  handlers.woken = [this] {
    {
      std::lock_guard hold(completionsLock_);
      if (stopping_) return false;
    }
    drainCompletions();
    return true;
  };
  handlers.connection = [this](uint64_t id, Loopback::EventHandlers::Event event) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    switch (event) {
      case Loopback::EventHandlers::Event::writable:
        flush(*it->second);
        break;
      case Loopback::EventHandlers::Event::readable:
        readFrom(*it->second);
        break;
      default:
        close(id);
    }
  };
  handlers.sweep = [this](Clock::time_point now) { sweep(now); };
  Loopback::serveEvents(epoll_.get(), wakeFd_.get(),
                        std::min({limits_.headTimeout, limits_.bodyTimeout, limits_.idleTimeout}),
                        handlers);
}

}  // namespace zelk
