// The browser bridge for Safari: a loopback TCP server that the desktop app keeps running and
// that the Safari extension's relay reaches, one connection per message. Each connection carries
// one framed request (4-byte little-endian length, JSON) holding the shared secret token, and gets
// one framed reply from the same handler as the native-messaging host.
//
// Threads: one network thread (serve()) accepts, reads, writes and enforces the deadlines; every
// request is answered on one serial queue ("zelk.ext.work"), so the host's held results are never
// touched by two requests at once. stop() may be called from any thread.
//
// Hostile clients are bounded as on the HTTP transport (ConnectionLimits): the token sits inside
// the request, so a connection counts as a stranger until its request is complete; strangers are a
// small pool whose oldest gives way, with deadlines for the length and the body; the bodies held
// at once have a budget; replies a client does not read are dropped after the idle time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/native_host.h"
#include "platform/serial_queue.h"
#include "platform/unique_fd.h"
#include "transports/loopback_listener.h"

namespace zelk {

class ExtensionServer {
 public:
  // The largest request: a file of 48 MiB, Base64-encoded, with its message.
  static constexpr uint32_t kMaxRequestBytes = 67108864;

  // The program's --ext-server mode: reads the token file (exit 3), listens on 127.0.0.1:port
  // (exit 2, or 4 when the port is taken) and serves until the process is killed.
  [[noreturn]] static void run(uint16_t port, const std::string& tokenFile);

  ExtensionServer(uint16_t port, std::string token, ConnectionLimits limits = {});
  ~ExtensionServer();
  ExtensionServer(const ExtensionServer&) = delete;
  ExtensionServer& operator=(const ExtensionServer&) = delete;

  // Binds 127.0.0.1 on the port (port 0: any free one, then port() is the one bound).
  std::optional<Loopback::ListenFailure> listen();
  uint16_t port() const { return port_; }
  // Serves on the calling thread until stop().
  void serve();
  void stop();

  // The reply to one request's bytes (without their length). Work queue only.
  JSONObject answer(const std::string& bytes);

 private:
  struct Connection;

  void acceptAll();
  void readFrom(Connection& c);
  void flush(Connection& c);
  void close(uint64_t id);
  void watch(Connection& c, uint32_t events);
  void drainCompletions();
  void sweep(std::chrono::steady_clock::time_point now);
  void wake();

  uint16_t port_;
  const std::string token_;
  const ConnectionLimits limits_;
  NativeHost host_{"safari-web-extension://zelk/"};  // work queue only

  std::optional<platform::UniqueFd> listener_;
  platform::UniqueFd epoll_;
  platform::UniqueFd wakeFd_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;  // network thread only
  std::set<uint64_t> reading_;  // network thread only; ids grow, so the first is the oldest
  size_t answering_ = 0;        // network thread only: connections past their request
  size_t bodyBytesHeld_ = 0;    // network thread only
  uint64_t nextId_ = 2;         // 0 listener, 1 wake
  std::string scratch_;         // one read's bytes

  std::mutex completionsLock_;
  std::vector<std::pair<uint64_t, std::string>> completions_;  // guarded by completionsLock_
  bool stopping_ = false;                                      // guarded by completionsLock_

  platform::SerialQueue work_{"zelk.ext.work"};  // last: its jobs use everything above
};

}  // namespace zelk
