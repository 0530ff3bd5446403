// MCP over HTTP on the loopback interface: POST and DELETE on "/mcp", a bearer token, a Host that
// names the loopback address and the port, no Origin (so web pages cannot reach it), and sessions
// made by "initialize" whose id travels in "Mcp-Session-Id". Answers are plain JSON bodies.
//
// Threads: one network thread (serve()) owns every connection: it accepts, reads, parses, runs
// the header checks and writes. All other POST and DELETE work runs on one serial queue
// ("zelk.http.work"), so tool calls never overlap within the process; that queue alone switches
// the ledger's current client and the connection numbering. The network thread itself answers
// notification-only POSTs (cancellations above all), "ping" and "tools/list", so that none waits
// behind a running call; it reads `sessions_` for them, hence `sessionsLock_`. The running call
// is guarded by `runningLock_`. stop() may be called from any thread; everything else is
// internal.
//
// Beyond the protocol's own limits, hostile clients are bounded (see Limits). The Origin, Host and
// token checks run on a request's head, before its body is waited for or counted, so a client
// without the token never holds body memory. A connection is authorised once one of its heads
// has passed them; until then it is one of a small pool with a short deadline, whose oldest
// member gives way to a newcomer, so that any number of connections without the token can
// neither fill the connection limit nor keep a token holder out. Authorised connections have
// their own limit, deadlines for a head and a body, a budget for the bodies held at once, and a
// time limit on idle keep-alive connections and on responses the client does not read. A
// connection has at most one request in work at a time and is not read meanwhile, so a client
// holds at most one request and one response in memory per connection. Sessions expire when
// idle and their number is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/activity_ledger.h"
#include "platform/serial_queue.h"
#include "platform/unique_fd.h"
#include "sensitive/placeholder_numbering.h"
#include "session/mcp_server.h"
#include "transports/http_parser.h"
#include "transports/loopback_listener.h"

namespace zelk {

class HTTPTransport {
 public:
  // The connection bounds shared with the other loopback servers, and the sessions'.
  struct Limits : ConnectionLimits {
    // Open sessions. Each app holds one and a restarted app leaves its old one behind; 256 is far
    // above the apps one person runs. A new session past it ends the one unused the longest.
    size_t maxSessions = 256;
    // A session unused this long ends (its client gets "Unknown session; initialize again" and
    // opens a new one). A day keeps an app left open overnight in its session, placeholders and
    // all, and still lets abandoned sessions go.
    std::chrono::milliseconds sessionIdleTimeout{std::chrono::hours(24)};
  };

  // Reason phrases by status; "Error" for any other.
  static const char* phrase(int status);
  // Constant-time comparison of two texts' bytes (texts of different length are unequal).
  static bool equal(std::string_view a, std::string_view b);
  // The program's --http mode: reads the token file (exit 3, see TokenFile), listens on
  // 127.0.0.1:port (exit 2, or 4 when the port is taken) and serves until the process is killed.
  [[noreturn]] static void run(uint16_t port, const std::string& tokenFile);

  HTTPTransport(uint16_t port, std::string token, Limits limits);
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  using ListenFailure = Loopback::ListenFailure;
  // Binds 127.0.0.1 on the port (port 0: any free one, then port() is the one bound).
  std::optional<ListenFailure> listen();
  uint16_t port() const { return port_; }
  // Serves on the calling thread until stop().
  void serve();
  void stop();

  // What one POST or DELETE answers.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

 private:
  struct Connection;
  struct Session {
    ActivityLedger::Client client;
    std::shared_ptr<PlaceholderNumbering> numbering;
    std::chrono::steady_clock::time_point lastUsed;
  };
  // A POST body read as requests, or the answer that refuses it.
  struct Items {
    std::vector<JSONRPCRequest> requests;
    bool batch = false;
    std::optional<Answer> refusal;
  };
  using Reply = std::function<void(Answer)>;

  // The refusal of a request by its head (path, Origin, Host, token), or nullopt when it may go
  // on. Network thread.
  std::optional<Answer> checkHead(const http::Request& head) const;
  // Routes one request whose head passed the checks; calls reply exactly once (from this thread
  // or the queue).
  void respond(http::Request request, Reply reply);
  // The session, marked as used now; nullopt when it is unknown or has expired (then it is
  // removed).
  std::optional<Session> useSession(const std::string& id);
  // Stores a new session, ending the one unused the longest when they are at their limit.
  void addSession(const std::string& id, Session session);
  void expireSessions(std::chrono::steady_clock::time_point now);
  static Items readItems(std::string body);
  // Applies the cancellations among the items (notifications of the session).
  void cancelNamed(const std::string& session, const std::vector<JSONRPCRequest>& requests);
  Answer post(Items items, std::optional<std::string> sessionId);
  Answer remove(const std::optional<std::string>& sessionId);
  std::optional<JSONRPCResponse> handleItem(const JSONRPCRequest& request,
                                            const std::string& session,
                                            const std::optional<ActivityLedger::Client>& client);

  // Network thread.
  void acceptAll();
  void readFrom(Connection& c);
  void process(Connection& c);
  void send(Connection& c, int status, const std::vector<std::pair<std::string, std::string>>& h,
            const std::string& body, const char* contentType, bool close);
  void flush(Connection& c);
  void finished(Connection& c);
  void watch(Connection& c);
  void close(uint64_t id);
  // Moves the connection among the authorised once a head of its has passed the checks; false
  // (after answering 503 and closing) when they are at their limit.
  bool authorise(Connection& c);
  // Answers a head that is refused before its body: the body's bytes still to come are dropped
  // as they arrive when they are few, else the connection is closed after the answer.
  void refuseHead(Connection& c, Answer answer, bool bodyInBuffer);
  // Counts `bytes` of body against the budget for the connection's current request; false when
  // they do not fit.
  bool hold(Connection& c, size_t bytes);
  void release(Connection& c);
  // Answers 503 and closes: the body does not fit in the budget now.
  void refuseBusy(Connection& c);
  void sweep(std::chrono::steady_clock::time_point now);
  void drainCompletions();
  void wake();

  uint16_t port_;
  const std::string token_;
  const Limits limits_;
  MCPServer server_{/*negotiateVersion=*/true};

  std::optional<platform::UniqueFd> listener_;
  platform::UniqueFd epoll_;
  platform::UniqueFd wakeFd_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;  // network thread only
  std::set<uint64_t> unauthorised_;  // network thread only; ids grow, so the first is the oldest
  size_t authorised_ = 0;            // network thread only
  uint64_t nextId_ = 2;              // 0 listener, 1 wake
  std::string scratch_;              // one read's bytes
  size_t bodyBytesHeld_ = 0;         // network thread only

  std::mutex completionsLock_;
  std::vector<std::pair<uint64_t, Answer>> completions_;  // guarded by completionsLock_
  bool stopping_ = false;                                 // guarded by completionsLock_

  std::mutex sessionsLock_;
  std::map<std::string, Session> sessions_;  // guarded by sessionsLock_

  std::mutex runningLock_;
  ToolCall* running_ = nullptr;             // guarded by runningLock_
  std::string runningKey_;                  // guarded by runningLock_: session, id
  std::multiset<std::string> queuedCalls_;  // guarded by runningLock_
  std::set<std::string> cancelledQueued_;   // guarded by runningLock_

  platform::SerialQueue work_{"zelk.http.work"};  // last: its jobs use everything above
};

}  // namespace zelk
