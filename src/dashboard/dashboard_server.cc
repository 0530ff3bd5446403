/*
 * Runs the dashboard's loopback HTTP server on one epoll loop, with the shared Loopback helpers
 * calling back here to accept, read, write and sweep connections. A connection reads until its
 * parser yields one request. respond then checks Host, and for writes Origin and Sec-Fetch-Site.
 * On "/" it trades a ?token= for the cookie, then requires the cookie or a Bearer token before
 * passing the request to DashboardAPI. reply builds the whole answer and marks the connection as
 * writing, and flush sends it and closes the connection once every byte is with the kernel. stop
 * only sets a flag and writes the eventfd, so the loop wakes and its woken handler sees the flag.
 */
#include "dashboard/dashboard_server.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/uuid.h"
#include "transports/http_parser.h"
#include "transports/http_transport.h"

namespace zelk::dashboard {
namespace {

// Bytes read from a socket at a time.
constexpr size_t kReadBytes = 16384;
// Connections taken per turn of the loop, so that a flood of them can't starve the others.
constexpr int kAcceptsPerTurn = 64;
// Bytes of the token drawn from the random source: 256 bits.
constexpr size_t kTokenBytes = 32;

// Added to every reply, including errors, the sign-in page and the token redirect, so no answer is
// cached, framed or sniffed as another type.
const char* const kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

// The page a browser gets without the cookie: how to get in, with no script.
constexpr const char* kSignInPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>zelk</title></head><body>"
    "<h1>zelk</h1><p>This dashboard opens from the address <code>zelk ui</code> printed, which "
    "carries this run's key. Run <code>zelk ui</code> again to open it.</p></body></html>";

// Errors found before the API runs, in the same {"error": message} shape the API's own errors
// take.
std::string jsonError(const std::string& message) {
  return JSONValue(JSONObject{{"error", message}}).encode(JSONValue::Slashes::plain);
}

// The value of the cookie `name` in a Cookie header ("a=1; zelk_ui=...").
std::optional<std::string> cookie(const std::string& header, const std::string& name) {
  // Splits on ';' and strips leading spaces from each pair; the first pair starting with name=
  // wins, and its value is returned undecoded. Example: "a=1; zelk_ui=abc" gives the pairs "a=1"
  // and "zelk_ui=abc", so the result is "abc". Matching name plus '=' keeps "zelk_uix=1" from
  // matching "zelk_ui".
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(start, end - start);
    size_t a = pair.find_first_not_of(' ');
    // A pair of only spaces stays as it is and cannot match.
    if (a != std::string::npos) pair = pair.substr(a);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

// The value of `key` in the query of a request target ("/?token=..."), decoded.
std::optional<std::string> targetQueryValue(const std::string& target, const std::string& key) {
  // Everything after the first '?' is the query; a target with no '?' has no values.
  size_t mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  return queryValue(target.substr(mark + 1), key);
}

// Only 1 to 32 lowercase ASCII letters pass, so nothing but letters reaches the Location header as
// a fragment.
bool plainWord(const std::string& text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

}  // namespace

// in collects the bytes read so far and out holds the whole answer, with sent as the offset into
// it. interest mirrors the epoll mask last set, so flush changes it only once. since restarts in
// reply, so sweep times the request and the write separately.
struct DashboardServer::Connection {
  Connection(uint64_t id, int fd) : id(id), fd(fd) {}
  uint64_t id;
  platform::UniqueFd fd;
  std::string in;
  http::RequestParser parser;
  std::string out;
  size_t sent = 0;
  bool writing = false;
  uint32_t interest = EPOLLIN;
  Clock::time_point since = Clock::now();
};

std::string DashboardServer::newToken() { return platform::randomHex(kTokenBytes); }

DashboardServer::DashboardServer(uint16_t port, std::string token, DashboardAPI::Options options)
    : port_(port),
      token_(std::move(token)),
      api_(std::move(options)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Watched from construction, so a stop() made before or during serve still wakes the loop.
  Loopback::watchWake(epoll_.get(), wakeFd_.get());
}

DashboardServer::~DashboardServer() = default;

std::optional<Loopback::ListenFailure> DashboardServer::listen() {
  // port_ is passed by address because a port of 0 ends up as the port actually bound; respond's
  // Host check reads port_, so listen must come before serve.
  return Loopback::listenInto(epoll_.get(), &port_, &listener_);
}

void DashboardServer::stop() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof(one));
}

void DashboardServer::serve() {
  Loopback::EventHandlers handlers;
  handlers.accept = [this] { acceptAll(); };
  handlers.woken = [this] { return !stopping_.load(); };
  // Events for a connection already closed are ignored; any event other than readable or writable
  // closes it.
  handlers.connection = [this](uint64_t id, Loopback::EventHandlers::Event event) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    switch (event) {
      case Loopback::EventHandlers::Event::writable:
        return flush(c);
      case Loopback::EventHandlers::Event::readable:
        return readFrom(c);
      default:
        return close(id);
    }
  };
  handlers.sweep = [this](Clock::time_point now) { sweep(now); };
  // A stop() that came before serve returns here without entering the loop.
  if (stopping_) return;
  Loopback::serveEvents(epoll_.get(), wakeFd_.get(), kRequestTimeout, handlers);
  // Drops whatever connections remain once the loop has ended.
  connections_.clear();
}

void DashboardServer::acceptAll() {
  // At most kAcceptsPerTurn accepts per wakeup; acceptNext gives nullopt when none is waiting.
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    std::optional<platform::UniqueFd> owned = Loopback::acceptNext(listener_->get());
    if (!owned) return;
    // Room is made before each new connection is stored, so the map stays within kMaxConnections.
    Loopback::makeRoom(
        connections_, kMaxConnections, [this](uint64_t id) { readFrom(*connections_.at(id)); },
        [this](uint64_t id) { close(id); });
    auto c = std::make_unique<Connection>(nextId_++, owned->release());
    // A connection epoll won't watch is dropped without being stored.
    if (!Loopback::watchInput(epoll_.get(), c->fd.get(), c->id)) continue;
    connections_.emplace(c->id, std::move(c));
  }
}

void DashboardServer::readFrom(Connection& c) {
  char scratch[kReadBytes];
  // Reads until the socket would block; end of stream or an error closes the connection.
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return close(c.id);
    // Once an answer is being written, later bytes are still drained from the socket but never
    // parsed.
    if (c.writing) continue;  // one request per connection; what follows is dropped
    c.in.append(scratch, size_t(n));
    http::Parsed parsed = c.parser.parse(c.in);
    if (parsed.kind == http::Parsed::Kind::bad) {
      return reply(c, parsed.status, "application/json", jsonError(parsed.message));
    }
    // Judged from the declared length as soon as the head is complete, so an oversized body is
    // refused before it arrives.
    if (c.parser.headComplete() && c.parser.bodyLength() > kMaxBodyBytes) {
      return reply(c, 413, "application/json",
                   jsonError("The request body is too large; the dashboard takes at most 1 MiB."));
    }
    if (parsed.kind == http::Parsed::Kind::request) return respond(c, parsed.request);
  }
}

// The cookie is tried first, then "Authorization: Bearer <token>"; substr(7) skips the seven
// characters of "Bearer ".
bool DashboardServer::authorised(const http::Request& request) const {
  if (const std::string* header = request.header("cookie")) {
    if (std::optional<std::string> value = cookie(*header, kCookie)) {
      if (HTTPTransport::equal(*value, token_)) return true;
    }
  }
  if (const std::string* header = request.header("authorization")) {
    if (header->rfind("Bearer ", 0) == 0 && HTTPTransport::equal(header->substr(7), token_)) {
      return true;
    }
  }
  return false;
}

void DashboardServer::respond(Connection& c, const http::Request& request) {
  const bool head = request.method == "HEAD";
  const std::string port = std::to_string(port_);
  const std::string* host = request.header("host");
  // Host must be exactly one of three loopback forms with this port: with port 47330,
  // "localhost:47330" passes, but "localhost" or "evil.test:47330" gets a 403 before any token
  // check.
  if (!host ||
      (*host != "127.0.0.1:" + port && *host != "localhost:" + port && *host != "[::1]:" + port)) {
    return reply(c, 403, "application/json",
                 jsonError("This dashboard answers only at http://127.0.0.1:" + port +
                           "/; open the address zelk ui printed."),
                 {}, head);
  }
  // Any method but GET and HEAD counts as a write. A header that is absent passes; one that is
  // present must name this host (Origin) or same-origin/none (Sec-Fetch-Site).
  const bool writes = request.method != "GET" && request.method != "HEAD";
  if (writes) {
    const std::string* origin = request.header("origin");
    const std::string* site = request.header("sec-fetch-site");
    if ((origin && *origin != "http://" + *host) ||
        (site && *site != "same-origin" && *site != "none")) {
      return reply(c, 403, "application/json",
                   jsonError("Changes are taken only from the dashboard's own page; make them "
                             "there, at the address zelk ui printed."));
    }
  }
  const std::string path = request.path.substr(0, request.path.find('?'));
  if (path == "/" && !writes) {
    // Handled before authorised so a first visit without the cookie can get in. A matching token
    // answers 303 with the cookie set: "/?token=T&section=bases" redirects to "/#bases".
    if (std::optional<std::string> given = targetQueryValue(request.path, "token")) {
      if (!HTTPTransport::equal(*given, token_)) {
        return reply(c, 403, "text/html; charset=utf-8", kSignInPage, {}, head);
      }
      std::string location = "/";
      if (std::optional<std::string> section = targetQueryValue(request.path, "section");
          section && plainWord(*section)) {
        location += "#" + *section;
      }
      return reply(c, 303, "text/plain; charset=utf-8", "",
                   {{"Location", location},
                    {"Set-Cookie",
                     std::string(kCookie) + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/"}},
                   head);
    }
  }
  if (!authorised(request)) {
    // A browser asking for the page gets the sign-in HTML; every other caller gets JSON.
    if (path == "/" && !writes) {
      return reply(c, 401, "text/html; charset=utf-8", kSignInPage, {}, head);
    }
    return reply(c, 401, "application/json",
                 jsonError("This needs the dashboard's key: open the address zelk ui printed, or "
                           "send Authorization: Bearer with its token."),
                 {}, head);
  }
  DashboardResponse response;
  try {
    // HEAD is passed on as GET, and reply leaves its body out.
    response = api_.handle(head ? "GET" : request.method, request.path, request.body);
  } catch (const std::exception& error) {
    // Any exception from the API becomes a 500 instead of leaving the connection without an
    // answer.
    response = DashboardResponse::error(
        500, std::string("The dashboard could not answer (") + error.what() +
                 "); try again, and see zelk ui's output if it keeps failing.");
  }
  reply(c, response.status, response.contentType, response.body, response.headers, head);
}

void DashboardServer::reply(Connection& c, int status, const std::string& contentType,
                            const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            bool head) {
  // Content-Length is the body's size even for HEAD, which sends no body. Connection: close
  // matches the one request each connection serves.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + HTTPTransport::phrase(status) +
                    "\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    kSecurityHeaders + "Connection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!head) out += body;
  // Setting writing and clearing in stops readFrom from parsing more, and since restarts for
  // kWriteTimeout.
  c.out = std::move(out);
  c.sent = 0;
  c.writing = true;
  c.since = Clock::now();
  c.in.clear();
  flush(c);
}

void DashboardServer::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error instead of SIGPIPE.
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // When the kernel's buffer is full, the connection is also watched for writability, so the
      // loop calls flush again; the mask is changed only the first time.
      if (c.interest != (EPOLLOUT | EPOLLIN)) {
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.u64 = c.id;
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
        c.interest = EPOLLOUT | EPOLLIN;
      }
      return;
    }
    return close(c.id);
  }
  // The whole answer is with the kernel: it still goes out after close.
  ::shutdown(c.fd.get(), SHUT_WR);
  close(c.id);
}

void DashboardServer::close(uint64_t id) { connections_.erase(id); }

void DashboardServer::sweep(Clock::time_point now) {
  // Ids are collected first because close erases from the map being walked.
  std::vector<uint64_t> expired;
  for (const auto& [id, c] : connections_) {
    if (now - c->since > (c->writing ? kWriteTimeout : kRequestTimeout)) expired.push_back(id);
  }
  for (uint64_t id : expired) close(id);
}

}  // namespace zelk::dashboard
