// A plain blocking HTTP/1.1 client over a real loopback socket, and a transport served on a
// thread of the test, so that every test goes through the same bytes an AI app would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.h"
#include "test_support.h"
#include "transports/http_transport.h"

namespace zelk::testing {

inline const std::string kToken = "k3J9pQ2vX8mN4tR7wY1zA6bC5dE0fG2hJ4kL7mN9pQ1rS3tU";

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string head;  // the status line and headers as sent

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  JSONValue json() const { return JSONValue::parse(body); }
};

// One client connection.
class Wire {
 public:
  explicit Wire(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next response, or nullopt when the connection ends or nothing complete comes in time.
  std::optional<HTTPResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HTTPResponse response;
    response.head = pending_.substr(0, headEnd);
    size_t lineEnd = response.head.find("\r\n");
    std::string statusLine = response.head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    response.status = std::stoi(statusLine.substr(9, 3));
    size_t at = lineEnd == std::string::npos ? response.head.size() : lineEnd + 2;
    while (at < response.head.size()) {
      size_t end = response.head.find("\r\n", at);
      if (end == std::string::npos) end = response.head.size();
      std::string line = response.head.substr(at, end - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t valueStart = line.find_first_not_of(' ', colon + 1);
        response.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
      }
      at = end + 2;
    }
    size_t length = std::stoul(
        response.header("content-length").empty() ? "0" : response.header("content-length"));
    while (pending_.size() < headEnd + 4 + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    response.body = pending_.substr(headEnd + 4, length);
    pending_.erase(0, headEnd + 4 + length);
    return response;
  }

  // Whether the server ends the connection (end of stream or reset) within the time.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// The bytes of one request. Host and Authorization are the good ones unless given.
inline std::string httpRequest(uint16_t port, const std::string& method, const std::string& body,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& path = "/mcp") {
  bool host = false, authorization = false;
  for (const auto& [name, value] : headers) {
    host = host || name == "Host";
    authorization = authorization || name == "Authorization";
  }
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  if (!host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!authorization) out += "Authorization: Bearer " + kToken + "\r\n";
  for (const auto& [name, value] : headers) {
    if (!value.empty() || name.empty()) out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

// A transport on a free port of 127.0.0.1, served on its own thread, with a home folder of its
// own (so the ledger is a fresh file).
class ServedTransport {
 public:
  explicit ServedTransport(HTTPTransport::Limits limits = {}) {
    transport_ = std::make_unique<HTTPTransport>(0, kToken, limits);
    failure_ = transport_->listen();
    if (!failure_) thread_ = std::thread([this] { transport_->serve(); });
  }
  ~ServedTransport() {
    transport_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return !failure_; }
  uint16_t port() const { return transport_->port(); }
  const IsolatedHome& home() const { return home_; }

  // One request on a fresh connection.
  std::optional<HTTPResponse> exchange(const std::string& method, const std::string& body,
                                       std::vector<std::pair<std::string, std::string>> h = {},
                                       const std::string& path = "/mcp") {
    Wire wire(port());
    if (!wire.connected() || !wire.send(httpRequest(port(), method, body, std::move(h), path))) {
      return std::nullopt;
    }
    return wire.read();
  }

  // A new session; returns its id.
  std::string initialize(const std::string& client = "transport-test") {
    auto response = exchange(
        "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                R"("2025-06-18","capabilities":{},"clientInfo":{"name":")" +
                    client + R"(","version":"2.1"}}})");
    return response ? response->header("mcp-session-id") : std::string();
  }

 private:
  IsolatedHome home_;  // first: the ledger is made on first use, under it
  std::unique_ptr<HTTPTransport> transport_;
  std::optional<HTTPTransport::ListenFailure> failure_;
  std::thread thread_;
};

}  // namespace zelk::testing
