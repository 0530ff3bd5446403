/*
 * Serves MCP over HTTP/1.1 on loopback with one network thread that reads, parses and checks
 * requests and writes answers, while tool work runs on a work queue. process checks the head's
 * path, Origin, Host, token and method before any body is counted. It then hands the request to
 * respond, whose reply queues the answer in completions_ and wakes the loop through the eventfd;
 * drainCompletions sends it. Sessions map an Mcp-Session-Id to its client, placeholder numbering
 * and last use, and expire when idle. A shared body budget, connection counts and per-phase
 * timeouts bound what one client can hold.
 */
#include "transports/http_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/unicode.h"
#include "platform/uuid.h"
#include "transports/token_file.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

using Loopback::kListenerId;
using Loopback::kWakeId;
// Each read asks for at most this much (1 MiB): large bodies arrive in few reads, and one
// connection cannot starve the others for long.
constexpr size_t kReadBytes = 1048576;
// POST bodies up to this size are read on the network thread, so that notifications (a
// cancellation above all) are answered without waiting behind a running call; larger ones are
// read on the work queue so that the network thread never stalls on a big parse.
constexpr size_t kInlineBodyBytes = 65536;
// The most JSON values one POST body may hold: the same bound as one stdio line.
constexpr size_t kMaxBodyValues = JSONRPCRequest::kMaxValues;
// A refused request's body up to this size is read and dropped, so that the client reads the
// refusal on a connection that stays usable (closing with unread bytes resets the connection and
// can take the answer with it); a larger one is not worth reading: the connection is closed.
constexpr size_t kMaxDroppedBodyBytes = 65536;
// Connections accepted in one turn of the loop: enough to drain a burst quickly, few enough that
// the open connections are served between turns.
constexpr int kAcceptsPerTurn = 128;

// A plain JSON object {"error": message}, used for refusals made before any JSON-RPC is read.
HTTPTransport::Answer jsonError(int status, const std::string& message) {
  return {status, {}, JSONValue(JSONObject{{"error", message}}).encode()};
}

// A JSON-RPC failure with no id, since the request it answers could not be read or placed. When
// encoding fails, the body is empty.
HTTPTransport::Answer rpcError(int status, int code, const std::string& message) {
  return {status, {}, JSONRPCResponse::failure(std::nullopt, code, message).encode().value_or("")};
}

// The same id in two sessions gives two keys. Encoding lets an id of any JSON type form a key; if
// encoding throws, the key is the session and newline alone.
std::string cancelKey(const std::string& session, const JSONValue& id) {
  try {
    return session + "\n" + id.encode();
  } catch (const std::exception&) {
    return session + "\n";
  }
}

}  // namespace

// One accepted socket and its state, used only on the network thread.
struct HTTPTransport::Connection {
  // idle waits for a request; head and body take its bytes, and body also covers dropping a
  // refused body. working waits for respond's answer, and writing sends it. sweep picks the
  // timeout by phase.
  enum class Phase { idle, head, body, working, writing };

  Connection(uint64_t id, int fd) : id(id), fd(fd) {}

  uint64_t id;
  platform::UniqueFd fd;
  // Received bytes not yet taken by the parser; it may also hold a pipelined next request.
  std::string in;
  http::RequestParser parser;
  // The encoded answer; sent counts how many of its bytes went out.
  std::string out;
  size_t sent = 0;
  bool closeAfterSend = false;
  bool busy = false;         // a request is on its way through respond
  bool peerDone = false;     // the peer has finished sending
  size_t held = 0;           // body bytes counted against the transport's budget
  size_t drop = 0;           // bytes still to come of a refused request's body, dropped on arrival
  bool authorised = false;   // a head of this connection has passed the checks
  bool headChecked = false;  // the current request's head has passed the checks
  uint32_t interest = 0;     // the epoll events asked for now
  Phase phase = Phase::idle;
  Clock::time_point since;  // start of the phase (for writing: the last progress)
  // The unauthorised timeout counts from here, whatever the phase.
  Clock::time_point accepted;
};

// Reason phrases for the statuses this transport sends; any other status goes out as "Error".
const char* HTTPTransport::phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Different lengths return false at once. For equal lengths the XOR of every byte pair is ORed
// together, so the result is true only when all pairs match.
bool HTTPTransport::equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were, so the time says nothing about
  // where a guess goes wrong.
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

// The epoll instance and a non-blocking eventfd are created here. The eventfd is registered with
// epoll at once.
HTTPTransport::HTTPTransport(uint16_t port, std::string token, Limits limits)
    : port_(port),
      token_(std::move(token)),
      limits_(limits),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // One 1 MiB read buffer serves every connection; each read's bytes are copied out of it before
  // the next recv.
  scratch_.resize(kReadBytes);
  Loopback::watchWake(epoll_.get(), wakeFd_.get());
}

HTTPTransport::~HTTPTransport() = default;

// Returns the failure when listening did not succeed; nothing is accepted until serve().
std::optional<HTTPTransport::ListenFailure> HTTPTransport::listen() {
  return Loopback::listenInto(epoll_.get(), &port_, &listener_);
}

// Reads the token or exits, fits the limits to the descriptors available, and listens or exits
// with the failure. It then serves until the loop ends and exits with status 0.
void HTTPTransport::run(uint16_t port, const std::string& tokenFile) {
  std::string token = TokenFile::readOrExit(tokenFile, "zelk http");
  Limits limits;
  Loopback::fitDescriptors(limits);
  HTTPTransport transport(port, std::move(token), limits);
  if (std::optional<ListenFailure> failure = transport.listen()) {
    Loopback::exitFailed("zelk http", port, *failure);
  }
  // Printed after listen(), which receives port_ by address.
  std::fprintf(stderr, "zelk http: listening on 127.0.0.1:%u\n",
               static_cast<unsigned>(transport.port()));
  transport.serve();
  std::exit(0);
}

// ---------------------------------------------------------------------------------------------
// Checks and work.

std::optional<HTTPTransport::Answer> HTTPTransport::checkHead(const http::Request& head) const {
  // Leading '?' characters are dropped and the query cut off, so "/mcp?x=1" is served while
  // "/mcp/" and "/MCP" get 404.
  std::string_view path = head.path;
  while (!path.empty() && path.front() == '?') path.remove_prefix(1);
  if (path.substr(0, path.find('?')) != "/mcp") return jsonError(404, "not found; use /mcp");
  // An Origin header refuses the request whatever its value.
  if (head.header("origin")) return jsonError(403, "requests from web pages are not accepted");
  const std::string* host = head.header("host");
  std::string port = std::to_string(port_);
  // Host must name this port on a loopback name exactly: for port 8080, "localhost:8080" passes
  // and "localhost" does not.
  if (!host ||
      (*host != "127.0.0.1:" + port && *host != "localhost:" + port && *host != "[::1]:" + port)) {
    return jsonError(403, "unexpected Host");
  }
  const std::string* authorization = head.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme must be "Bearer " with that case and one space; what follows is compared with the
  // token by equal.
  if (!authorization || authorization->compare(0, kBearer.size(), kBearer) != 0 ||
      !equal(std::string_view(*authorization).substr(kBearer.size()), token_)) {
    return jsonError(401, "missing or wrong token");
  }
  return std::nullopt;
}

// Runs on the network thread. DELETE and bodies over 64 KiB go straight to the work queue. A small
// body is read here, so session faults, cancellations, notifications and immediate answers are
// settled without queueing.
void HTTPTransport::respond(http::Request request, Reply reply) {
  std::optional<std::string> sessionId;
  // Copied out before the body is moved into a lambda.
  if (const std::string* id = request.header("mcp-session-id")) sessionId = *id;

  if (request.method == "DELETE") {
    work_.async([this, sessionId, reply = std::move(reply)] { reply(remove(sessionId)); });
    return;
  }
  if (request.body.size() > kInlineBodyBytes) {
    work_.async([this, body = std::move(request.body), sessionId, reply = std::move(reply)] {
      reply(post(readItems(body), sessionId));
    });
    return;
  }
  Items items = readItems(std::move(request.body));
  // A refusal is answered here and nothing is queued.
  if (items.refusal) return reply(std::move(*items.refusal));
  bool initialize = std::any_of(items.requests.begin(), items.requests.end(),
                                [](const JSONRPCRequest& r) { return r.method == "initialize"; });
  bool notificationsOnly = std::none_of(items.requests.begin(), items.requests.end(),
                                        [](const JSONRPCRequest& r) { return r.id.has_value(); });
  // A batch holding initialize skips these checks, because post makes its session.
  if (!initialize) {
    if (!sessionId)
      return reply(rpcError(400, JSONRPCCode::sessionFault, "Missing Mcp-Session-Id"));
    if (!useSession(*sessionId)) {
      return reply(rpcError(404, JSONRPCCode::sessionFault, "Unknown session; initialize again"));
    }
    // Cancellations apply before this batch's own calls are marked queued, so they only reach
    // calls already running or queued.
    cancelNamed(*sessionId, items.requests);
    // Notifications get no response and change nothing else: answered here, not queued.
    if (notificationsOnly) return reply(Answer{202, {}, ""});
    // So do ping and tools/list, as the stdio reader answers them: a client checking that the
    // server lives must not wait behind a long tool call.
    if (!items.batch && items.requests.size() == 1) {
      if (std::optional<std::string> text = MCPServer::immediateAnswer(items.requests.front())) {
        return reply(Answer{200, {}, std::move(*text)});
      }
    }
    // Each tools/call with an id is marked queued, so a cancellation that arrives before the call
    // starts is remembered in cancelledQueued_.
    std::lock_guard hold(runningLock_);
    for (const JSONRPCRequest& r : items.requests) {
      if (r.method == "tools/call" && r.id) queuedCalls_.insert(cancelKey(*sessionId, *r.id));
    }
  }
  // mutable lets the lambda move items into post.
  work_.async([this, items = std::move(items), sessionId, reply = std::move(reply)]() mutable {
    reply(post(std::move(items), sessionId));
  });
}

// Invalid UTF-8 is replaced rather than refused. Too many values gives invalidRequest, and other
// parse failures give parseError. One unreadable member refuses the whole batch: ["a", {…}] is
// invalidRequest. An empty batch gives no requests and no refusal.
HTTPTransport::Items HTTPTransport::readItems(std::string body) {
  Items items;
  if (!platform::isValidUtf8(body)) body = platform::sanitizeUtf8(body);
  JSONValue value;
  try {
    value = JSONValue::parse(body, kMaxBodyValues);
  } catch (const JSONTooManyValues&) {
    items.refusal = rpcError(400, JSONRPCCode::invalidRequest, "Invalid request");
    return items;
  } catch (const std::exception&) {
    items.refusal = rpcError(400, JSONRPCCode::parseError, "Parse error");
    return items;
  }
  // A bare number, text or literal counts as a parse error too.
  if (!value.isObject() && !value.isArray()) {
    items.refusal = rpcError(400, JSONRPCCode::parseError, "Parse error");
    return items;
  }
  items.batch = value.isArray();
  auto add = [&](const JSONValue& item) {
    std::optional<JSONRPCRequest> request;
    if (item.isObject()) request = JSONRPCRequest::fromValue(item);
    if (!request) return false;
    items.requests.push_back(std::move(*request));
    return true;
  };
  bool valid = true;
  if (items.batch) {
    // Once valid is false, && skips add for the remaining members.
    for (const JSONValue& item : *value.array()) valid = valid && add(item);
  } else {
    valid = add(value);
  }
  if (!valid) {
    items.requests.clear();
    items.refusal = rpcError(400, JSONRPCCode::invalidRequest, "Invalid request");
  }
  return items;
}

void HTTPTransport::cancelNamed(const std::string& session,
                                const std::vector<JSONRPCRequest>& requests) {
  for (const JSONRPCRequest& r : requests) {
    // Only cancellation notifications with params count; anything carrying an id is a request,
    // never a cancellation.
    if (r.id || r.method != "notifications/cancelled" || !r.params) continue;
    const JSONValue* target = r.params->find("requestId");
    if (!target) continue;
    std::string key = cancelKey(session, *target);
    std::lock_guard hold(runningLock_);
    // A running call is cancelled through its ToolCall, and a queued one is marked so handleItem
    // skips it. A key in neither, such as a finished call, is ignored.
    if (running_ && runningKey_ == key) {
      running_->cancel();
    } else if (queuedCalls_.count(key)) {
      cancelledQueued_.insert(key);
    }
  }
}

// Everything but a tools/call with an id goes to server_.handle. A tools/call first leaves the
// queued set. If it was cancelled while queued, it returns nullopt and no response is sent.
std::optional<JSONRPCResponse> HTTPTransport::handleItem(
    const JSONRPCRequest& request, const std::string& session,
    const std::optional<ActivityLedger::Client>& client) {
  if (request.method != "tools/call" || !request.id) return server_.handle(request);
  std::string key = cancelKey(session, *request.id);
  {
    std::lock_guard hold(runningLock_);
    if (auto it = queuedCalls_.find(key); it != queuedCalls_.end()) queuedCalls_.erase(it);
    if (cancelledQueued_.erase(key)) return std::nullopt;
  }
  // The callback sets the client on the call, then publishes the call and its key under
  // runningLock_ so cancelNamed can reach it. Handed nullptr, it clears both.
  return server_.handleToolCall(request, [&](ToolCall* call) {
    if (call && client) call->setClient(*client);
    std::lock_guard hold(runningLock_);
    running_ = call;
    runningKey_ = call ? key : std::string();
  });
}

// Runs on the work queue, or inline for nothing. An initialize batch gets a random session id and
// fresh numbering. Any other batch needs a live session and takes its client and numbering. The
// ledger client and PlaceholderNumbering::setConnection are set before any item runs.
HTTPTransport::Answer HTTPTransport::post(Items items, std::optional<std::string> sessionId) {
  if (items.refusal) return std::move(*items.refusal);
  bool initialize = std::any_of(items.requests.begin(), items.requests.end(),
                                [](const JSONRPCRequest& r) { return r.method == "initialize"; });
  std::string session;
  std::optional<ActivityLedger::Client> client;
  std::shared_ptr<PlaceholderNumbering> numbering;
  ActivityLedger& ledger = ActivityLedger::shared();
  if (initialize) {
    session = platform::randomUUID();
    // The whole batch belongs to the new session: nothing in it may number values in another
    // session's sequence or be recorded for another session's client.
    numbering = std::make_shared<PlaceholderNumbering>();
    // Cleared so the initialize item is not recorded for an earlier batch's client.
    ledger.setClient(std::nullopt);
  } else {
    if (!sessionId) return rpcError(400, JSONRPCCode::sessionFault, "Missing Mcp-Session-Id");
    std::optional<Session> known = useSession(*sessionId);
    if (!known) {
      return rpcError(404, JSONRPCCode::sessionFault, "Unknown session; initialize again");
    }
    session = *sessionId;
    client = known->client;
    numbering = known->numbering;
    ledger.setClient(client);
  }
  PlaceholderNumbering::setConnection(numbering);

  std::vector<std::string> responses;
  for (const JSONRPCRequest& request : items.requests) {
    std::optional<JSONRPCResponse> response;
    try {
      response = handleItem(request, session, client);
    } catch (const std::exception&) {
      // A fault outside any tool: this item answers nothing, the others go on.
    }
    // The session is stored only after its initialize item ran. It gets the client the ledger then
    // holds, or "unknown", with its kind forced to "mcp-http". Later items of the batch use that
    // client.
    if (initialize && request.method == "initialize") {
      ActivityLedger::Client made =
          ledger.client().value_or(ActivityLedger::Client{"unknown", std::nullopt, "mcp-http"});
      made.kind = "mcp-http";
      addSession(session, Session{made, numbering, Clock::now()});
      ledger.setClient(made);
      client = made;
    }
    if (response) {
      // Notifications and skipped cancelled calls give no response; a response that fails to
      // encode is left out too.
      if (std::optional<std::string> text = response->encode()) responses.push_back(*text);
    }
  }

  // A long call counts as use until it ends.
  if (!initialize) useSession(session);
  Answer answer;
  // Only an initialize batch sends the new session's id.
  if (initialize) answer.headers.emplace_back("Mcp-Session-Id", session);
  // Nothing to answer gives 202 with an empty body.
  if (responses.empty()) {
    answer.status = 202;
    return answer;
  }
  // A batch is answered by an array of the encoded responses in item order; a single request by
  // its one response.
  if (items.batch) {
    answer.body = "[";
    for (size_t i = 0; i < responses.size(); ++i) {
      if (i) answer.body += ",";
      answer.body += responses[i];
    }
    answer.body += "]";
  } else {
    answer.body = std::move(responses.front());
  }
  return answer;
}

// Looks up a session and touches it. A session idle for sessionIdleTimeout or longer is erased and
// reported unknown. The copy is taken under the lock, so callers use it after the lock is
// released.
std::optional<HTTPTransport::Session> HTTPTransport::useSession(const std::string& id) {
  Clock::time_point now = Clock::now();
  std::lock_guard hold(sessionsLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.lastUsed >= limits_.sessionIdleTimeout) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second;
}

// Expires idle sessions first, then evicts the least recently used until there is room. With
// maxSessions 2 and two live sessions, the older one goes. A limit of 0 acts as 1.
void HTTPTransport::addSession(const std::string& id, Session session) {
  expireSessions(session.lastUsed);
  std::lock_guard hold(sessionsLock_);
  while (!sessions_.empty() && sessions_.size() >= std::max<size_t>(1, limits_.maxSessions)) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    sessions_.erase(oldest);
  }
  // An existing entry with the same id is replaced.
  sessions_[id] = std::move(session);
}

// Exactly sessionIdleTimeout of idleness counts as expired, as in useSession.
void HTTPTransport::expireSessions(Clock::time_point now) {
  std::lock_guard hold(sessionsLock_);
  std::erase_if(sessions_, [&](const auto& entry) {
    return now - entry.second.lastUsed >= limits_.sessionIdleTimeout;
  });
}

// Answers 200 whether or not an id was sent or the session existed.
HTTPTransport::Answer HTTPTransport::remove(const std::optional<std::string>& sessionId) {
  if (sessionId) {
    std::lock_guard hold(sessionsLock_);
    sessions_.erase(*sessionId);
  }
  return Answer{200, {}, ""};
}

// ---------------------------------------------------------------------------------------------
// The network thread.

void HTTPTransport::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof(one));
  (void)ignored;
}

// The woken handler reads stopping_ under the same lock and then returns false instead of
// draining.
void HTTPTransport::stop() {
  {
    std::lock_guard hold(completionsLock_);
    stopping_ = true;
  }
  wake();
}

// Pending output asks only for EPOLLOUT. Otherwise the connection asks for EPOLLIN unless a
// request is at work or the peer finished, and else for no events. Not reading while busy holds
// pipelined requests back until the answer is written. epoll_ctl runs only when the set changes.
void HTTPTransport::watch(Connection& c) {
  uint32_t wanted = 0;
  if (!c.out.empty()) {
    wanted = EPOLLOUT;
  } else if (!c.busy && !c.peerDone) {
    wanted = EPOLLIN;
  }
  if (wanted == c.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = c.id;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
  c.interest = wanted;
}

// Gives back the held body bytes, leaves the authorised count or the unauthorised set, and
// destroys the connection. An unknown id is ignored, so closing twice does nothing.
void HTTPTransport::close(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  release(*it->second);
  if (it->second->authorised) {
    --authorised_;
  } else {
    unauthorised_.erase(id);
  }
  connections_.erase(it);
}

// Called only after checkHead passed, so a client without the token never takes an authorised
// slot. At the limit it answers 503 with Retry-After and closes.
bool HTTPTransport::authorise(Connection& c) {
  if (c.authorised) return true;
  if (authorised_ >= limits_.maxConnections) {
    Answer full = jsonError(503, "too many connections; close some and try again");
    send(c, full.status, {{"Retry-After", "1"}}, full.body, "application/json", /*close=*/true);
    return false;
  }
  unauthorised_.erase(c.id);
  c.authorised = true;
  ++authorised_;
  return true;
}

// With bodyInBuffer, the complete request was already taken out of c.in. Otherwise the head and
// the body bytes present are discarded. A rest of up to 64 KiB is dropped as it arrives; more
// closes after the answer. For example, 100000 bytes announced with 30000 present leaves 70000, so
// the connection closes.
void HTTPTransport::refuseHead(Connection& c, Answer answer, bool bodyInBuffer) {
  size_t toCome = bodyInBuffer ? 0 : c.parser.discard(c.in);
  bool close = toCome > kMaxDroppedBodyBytes;
  c.drop = close ? 0 : toCome;
  // The next request's head is checked afresh.
  c.headChecked = false;
  send(c, answer.status, answer.headers, answer.body, "application/json", close);
}

// Only growth over what the connection already holds is counted: held 1000 and bytes 1500 asks the
// shared budget for 500. A size at or below held always succeeds.
bool HTTPTransport::hold(Connection& c, size_t bytes) {
  if (bytes <= c.held) return true;
  size_t more = bytes - c.held;
  if (bodyBytesHeld_ + more > limits_.maxBodyBytesInFlight) return false;
  bodyBytesHeld_ += more;
  c.held = bytes;
  return true;
}

// Gives back everything held; a second call gives back 0.
void HTTPTransport::release(Connection& c) {
  bodyBytesHeld_ -= c.held;
  c.held = 0;
}

void HTTPTransport::acceptAll() {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    // None waiting, or out of descriptors until some close (the limits keep this rare).
    std::optional<platform::UniqueFd> owned = Loopback::acceptNext(listener_->get());
    if (!owned) return;
    // Before a newcomer is added, makeRoom receives the unauthorised set, its limit, and ways to
    // read from or close a connection by id.
    Loopback::makeRoom(
        unauthorised_, limits_.maxUnauthorised,
        [this](uint64_t id) { readFrom(*connections_.at(id)); },
        [this](uint64_t id) { close(id); });
    // Ids only grow, so a younger connection has a larger id; sweep relies on this order in
    // unauthorised_.
    auto c = std::make_unique<Connection>(nextId_++, owned->release());
    c->since = c->accepted = Clock::now();
    c->interest = EPOLLIN;
    // When watching fails, the connection is dropped here without entering either map.
    if (!Loopback::watchInput(epoll_.get(), c->fd.get(), c->id)) continue;
    Connection& added = *c;
    unauthorised_.insert(c->id);
    connections_.emplace(c->id, std::move(c));
    // Its request is often here already: read at once, before later newcomers can push it out.
    readFrom(added);
  }
}

// One recv of up to 1 MiB per call, retried on EINTR. EAGAIN leaves everything as it is, and any
// other error closes. A return of 0 marks the peer done, and the buffered request may still be
// answered.
void HTTPTransport::readFrom(Connection& c) {
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), scratch_.data(), scratch_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return close(c.id);
  }
  if (n == 0) {
    c.peerDone = true;
  } else {
    // Bytes of a refused body are dropped first: with drop 100 and 300 bytes read, 100 are dropped
    // and 200 kept. When dropping ends in the body phase, the connection is idle again.
    size_t dropped = std::min(c.drop, static_cast<size_t>(n));
    c.drop -= dropped;
    if (dropped > 0 && c.drop == 0 && c.phase == Connection::Phase::body) {
      c.phase = Connection::Phase::idle;
      c.since = Clock::now();
    }
    if (dropped < static_cast<size_t>(n)) {
      // The head timeout starts with the first byte of a new request.
      if (c.in.empty() && c.phase == Connection::Phase::idle) {
        c.phase = Connection::Phase::head;
        c.since = Clock::now();
      }
      c.in.append(scratch_.data() + dropped, static_cast<size_t>(n) - dropped);
    }
  }
  process(c);
}

// Nothing is parsed while a request is at work or an answer is being written, so each connection
// has one request at a time.
void HTTPTransport::process(Connection& c) {
  if (c.busy || !c.out.empty()) return;
  if (c.in.empty()) {
    if (c.peerDone) return close(c.id);
    watch(c);
    return;
  }
  http::Parsed parsed = c.parser.parse(c.in);
  if (parsed.kind == http::Parsed::Kind::bad) {
    // The input is freed, and the connection closes after the plain-text answer.
    std::string().swap(c.in);
    send(c, parsed.status, {}, parsed.message, "text/plain", /*close=*/true);
    return;
  }
  bool complete = parsed.kind == http::Parsed::Kind::request;
  if (!c.headChecked && (complete || c.parser.headComplete())) {
    // Before its body is waited for or counted: a client without the token holds no body.
    const http::Request& head = complete ? parsed.request : c.parser.head();
    if (std::optional<Answer> refusal = checkHead(head)) {
      return refuseHead(c, std::move(*refusal), complete);
    }
    if (!authorise(c)) return;
    if (head.method != "POST" && head.method != "DELETE") {
      return refuseHead(c, Answer{405, {{"Allow", "POST, DELETE"}}, ""}, complete);
    }
    c.headChecked = true;
  }
  if (!complete) {
    // A peer that stopped sending mid-request is closed without an answer.
    if (c.peerDone) return close(c.id);
    // Runs once, on entering the body phase; later reads in that phase skip the hold.
    if (c.parser.headComplete() && c.phase != Connection::Phase::body) {
      // The whole body announced is counted at once, before its bytes come.
      if (!hold(c, c.parser.bodyLength())) return refuseBusy(c);
      c.phase = Connection::Phase::body;
      c.since = Clock::now();
    }
    watch(c);
    return;
  }
  // When the body phase already held the announced length, this asks for nothing more. A request
  // complete in a single read is held here.
  if (!hold(c, parsed.request.body.size())) return refuseBusy(c);
  c.headChecked = false;
  // busy stops reading through watch until the answer is sent.
  c.busy = true;
  c.phase = Connection::Phase::working;
  watch(c);
  uint64_t id = c.id;
  // The reply may run on a work thread. It only queues the answer by id and wakes the loop, which
  // looks the connection up again because it may have closed meanwhile.
  respond(std::move(parsed.request), [this, id](Answer answer) {
    {
      std::lock_guard hold(completionsLock_);
      completions_.emplace_back(id, std::move(answer));
    }
    wake();
  });
}

// Gives back the held bytes and closes after the 503, since the body will not be read.
void HTTPTransport::refuseBusy(Connection& c) {
  release(c);
  Answer busy = jsonError(503, "too many large requests at once; try again in a moment");
  send(c, busy.status, {{"Retry-After", "1"}}, busy.body, "application/json", /*close=*/true);
}

// Replaces any pending output. Content-Length is always sent, 0 for an empty body. Content-Type
// goes only with a body, and Connection: close when the connection ends after the answer.
void HTTPTransport::send(Connection& c, int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, const char* contentType, bool close) {
  std::string& out = c.out;
  out.clear();
  out.reserve(128 + body.size());
  out += "HTTP/1.1 " + std::to_string(status) + " " + phrase(status) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) out += std::string("Content-Type: ") + contentType + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  c.sent = 0;
  c.closeAfterSend = close;
  c.phase = Connection::Phase::writing;
  c.since = Clock::now();
  flush(c);
}

void HTTPTransport::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. since moves on
    // with each write, so the writing timeout measures a stall rather than the whole transfer.
    ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.since = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c);
      return;
    }
    // Writing 0 bytes, or any other error, closes.
    return close(c.id);
  }
  finished(c);
}

// Buffers over 1 MiB are freed and smaller ones kept for reuse. The phase becomes body while a
// refused body is still being dropped, head when pipelined bytes wait, and idle otherwise. process
// then takes any next request.
void HTTPTransport::finished(Connection& c) {
  if (c.closeAfterSend) return close(c.id);
  if (c.out.capacity() > kReadBytes) {
    std::string().swap(c.out);
  } else {
    c.out.clear();
  }
  c.sent = 0;
  c.phase = c.drop > 0     ? Connection::Phase::body
            : c.in.empty() ? Connection::Phase::idle
                           : Connection::Phase::head;
  c.since = Clock::now();
  if (c.in.empty() && c.in.capacity() > kReadBytes) std::string().swap(c.in);
  process(c);
}

// The list is swapped out so reply callbacks wait on the lock only briefly. A completion whose
// connection closed meanwhile is skipped. Otherwise the body budget is released and the answer
// sent on a connection kept open.
void HTTPTransport::drainCompletions() {
  std::vector<std::pair<uint64_t, Answer>> done;
  {
    std::lock_guard hold(completionsLock_);
    done.swap(completions_);
  }
  for (auto& [id, answer] : done) {
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;  // the client went away meanwhile
    Connection& c = *it->second;
    c.busy = false;
    release(c);
    send(c, answer.status, answer.headers, answer.body, "application/json", /*close=*/false);
  }
}

// Two passes: unauthorised connections older than unauthorisedTimeout since accept, and any
// connection whose phase outlasted its limit. Body time grows by one second per whole MiB
// announced: 5 MiB gets bodyTimeout plus 5 s, while 900 KiB gets nothing extra. Working never
// times out. An id found in both passes is closed once, since close ignores unknown ids.
void HTTPTransport::sweep(Clock::time_point now) {
  std::vector<uint64_t> expired;
  for (uint64_t id : unauthorised_) {
    if (now - connections_.at(id)->accepted < limits_.unauthorisedTimeout)
      break;  // the rest are younger
    expired.push_back(id);
  }
  for (const auto& [id, c] : connections_) {
    Clock::duration limit;
    switch (c->phase) {
      case Connection::Phase::idle:
      case Connection::Phase::writing:
        limit = limits_.idleTimeout;
        break;
      case Connection::Phase::head:
        limit = limits_.headTimeout;
        break;
      case Connection::Phase::body:
        limit = limits_.bodyTimeout + std::chrono::seconds(c->parser.bodyLength() / 1048576);
        break;
      case Connection::Phase::working:
        continue;
    }
    if (now - c->since >= limit) expired.push_back(id);
  }
  for (uint64_t id : expired) close(id);
  // Idle sessions expire here too, even when no request names them.
  expireSessions(now);
}

// Runs the loop on the calling thread. The listener accepts, and the eventfd drains completions or
// returns false once stopping_. Connection events flush, read, or close on any other event.
void HTTPTransport::serve() {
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
  // The smallest of the four timeouts is passed along with the sweep handler.
  Loopback::serveEvents(epoll_.get(), wakeFd_.get(),
                        std::min({limits_.headTimeout, limits_.bodyTimeout, limits_.idleTimeout,
                                  limits_.unauthorisedTimeout}),
                        handlers);
}

}  // namespace zelk
