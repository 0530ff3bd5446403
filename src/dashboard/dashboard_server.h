// The dashboard's loopback HTTP server: 127.0.0.1 only, one random token per run traded for an
// HttpOnly, SameSite=Strict cookie, Host checked against DNS rebinding and Origin against
// cross-site writes, before the API sees a request. One thread (serve) answers every request in
// turn; the page's requests are small and the slow work (index builds) runs elsewhere.
//
// Threads: stop() may be called from any thread (a signal watcher); everything else belongs to
// the thread that calls serve().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dashboard/dashboard_api.h"
#include "platform/unique_fd.h"
#include "transports/loopback_listener.h"

namespace zelk::dashboard {

class DashboardServer {
 public:
  // The port `zelk ui` serves on unless told otherwise: near zelk-mcp's own loopback ports
  // (47312 for the extension server, 47320 in the HTTP example) and free of well-known services.
  static constexpr uint16_t kDefaultPort = 47330;
  // The cookie that carries the token after the first visit.
  static constexpr const char* kCookie = "zelk_ui";
  // One person's browser opens a handful of connections; past this the oldest unfinished one
  // gives way, so that local strangers can't hold many descriptors.
  static constexpr size_t kMaxConnections = 64;
  // The API's bodies are a few hundred bytes (a setting, a base's name and paths).
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  // A request must have arrived this long after the connection opened, and an answer been taken
  // this long after it was ready: a browser does both at once.
  static constexpr std::chrono::milliseconds kRequestTimeout{10'000};
  static constexpr std::chrono::milliseconds kWriteTimeout{30'000};

  DashboardServer(uint16_t port, std::string token, DashboardAPI::Options options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port); the failure when it can't.
  std::optional<Loopback::ListenFailure> listen();
  uint16_t port() const { return port_; }
  // Serves until stop().
  void serve();
  void stop();

  // The random token of one run: 32 bytes from the system's random source, as 64 hex digits.
  static std::string newToken();

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void acceptAll();
  void readFrom(Connection& c);
  void respond(Connection& c, const http::Request& request);
  void reply(Connection& c, int status, const std::string& contentType, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             bool head = false);
  void flush(Connection& c);
  void close(uint64_t id);
  void sweep(Clock::time_point now);
  bool authorised(const http::Request& request) const;

  uint16_t port_;
  std::string token_;
  DashboardAPI api_;
  platform::UniqueFd epoll_, wakeFd_;
  std::optional<platform::UniqueFd> listener_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextId_ = Loopback::kWakeId + 1;
  std::atomic<bool> stopping_{false};
};

}  // namespace zelk::dashboard
