// A closed-loop HTTP/1.1 load generator: N keep-alive connections, each with one POST in flight,
// for a number of seconds; prints requests per second and the p50 and p99 latency as one JSON
// line. Native and single-threaded so that the client costs far less than either server it
// measures (a Node client was the bottleneck for both).
// Usage: http_load <port> <token> <session> <method> <seconds> <connections>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each connection's state: `in` collects received bytes until at least one whole response is
// there, and `started` is when the request now in flight was sent, from which its latency is
// measured.
struct Connection {
  int fd = -1;
  std::string in;
  size_t sent = 0;
  Clock::time_point started;
};

// Any error ends the whole run with exit status 1, so no partial figures are ever printed.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "http_load: %s\n", what.c_str());
  std::exit(1);
}

// Length of the first whole response in `in` (head and body), or 0 while incomplete. Bodies
// come with Content-Length or chunked, as both servers measured send them.
size_t responseLength(const std::string& in, int* status) {
  // Until the blank line that ends the head arrives, the length is unknown, and 0 tells the caller
  // to keep reading.
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  // The status is the number right after the 9-character "HTTP/1.1 " prefix, for example 200 from
  // "HTTP/1.1 200 OK".
  if (in.compare(0, 9, "HTTP/1.1 ") != 0) fail("not an HTTP/1.1 response: " + in.substr(0, 40));
  *status = std::atoi(in.c_str() + 9);
  std::string head = in.substr(0, headEnd);
  // Headers are matched on a lowercased copy, so "Content-Length" and "content-length" both match
  // while `in` keeps its own case.
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t bodyStart = headEnd + 4;
  // Requiring the preceding "\r\n" keeps the status line from matching. 17 is the length of
  // "\r\ncontent-length:", and strtoull skips the space after it. With the head ending at 100
  // (bodyStart 104) and a length of 50, the result is 154 once 154 bytes are buffered, else 0.
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    return in.size() >= bodyStart + length ? bodyStart + length : 0;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    size_t at = bodyStart;
    // Each chunk is a hex size line, that many bytes and a CRLF. For "5\r\nhello\r\n0\r\n\r\n",
    // the first pass moves `at` 10 past bodyStart, and the zero-size chunk adds 5 more, returning
    // bodyStart + 15.
    for (;;) {
      size_t lineEnd = in.find("\r\n", at);
      if (lineEnd == std::string::npos) return 0;
      size_t size = std::strtoull(in.c_str() + at, nullptr, 16);
      at = lineEnd + 2 + size + 2;
      if (in.size() < at) return 0;
      if (size == 0) return at;
    }
  }
  // With neither header, the response is taken to end at the blank line.
  return bodyStart;  // no body
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) fail("usage: http_load <port> <token> <session> <method> <seconds> <connections>");
  int port = std::atoi(argv[1]);
  std::string token = argv[2], session = argv[3], method = argv[4];
  double seconds = std::atof(argv[5]);
  int count = std::atoi(argv[6]);

  // Every request is the same byte string, a JSON-RPC call with id 1 and no params, so it is built
  // once.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})";
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n"
                        "Accept: application/json, text/event-stream\r\n"
                        "Authorization: Bearer " + token + "\r\nMcp-Session-Id: " + session +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  // One epoll instance watches every socket. Each is registered with its index in `connections`,
  // so an event maps straight back to its state.
  int epoll = epoll_create1(0);
  std::vector<Connection> connections(static_cast<size_t>(count));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < connections.size(); ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      fail(std::string("connect: ") + std::strerror(errno));
    }
    int yes = 1;
    // Disabling Nagle's algorithm keeps small requests from waiting on earlier acknowledgements,
    // which would add to the measured latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    connections[i].fd = fd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }

  auto start = [&](Connection& c) {
    // The clock starts before send, so the latency includes writing the request.
    c.started = Clock::now();
    // Requests are a few hundred bytes: one blocking send writes them whole.
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail(std::string("send: ") + std::strerror(errno));
    }
  };
  std::vector<double> latencies;
  // Room for 1,048,576 latencies is reserved up front, so the vector does not reallocate inside
  // the measured loop.
  latencies.reserve(1 << 20);
  Clock::time_point begin = Clock::now();
  Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  // Every connection sends its first request here. After that, a connection sends again only when
  // its response is whole, so at most one request per connection is in flight.
  for (Connection& c : connections) start(c);
  std::vector<epoll_event> events(connections.size());
  std::vector<char> buffer(1 << 16);
  size_t open = connections.size();
  while (open > 0) {
    // With the 1000 ms timeout the loop wakes even when nothing arrives. An EINTR gives n < 0,
    // which the inner loop skips.
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno != EINTR) fail(std::string("epoll_wait: ") + std::strerror(errno));
    for (int e = 0; e < n; ++e) {
      Connection& c = connections[events[e].data.u64];
      // There is one recv per event; EPOLLIN is level-triggered, so bytes left in the socket raise
      // another event.
      ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) fail("the server closed a connection");
      c.in.append(buffer.data(), static_cast<size_t>(got));
      int status = 0;
      size_t length = responseLength(c.in, &status);
      if (length == 0) continue;
      if (status != 200) fail("status " + std::to_string(status) + ": " + c.in.substr(0, 300));
      Clock::time_point now = Clock::now();
      latencies.push_back(std::chrono::duration<double, std::milli>(now - c.started).count());
      // Only the consumed response is erased, so any bytes after it start the next one.
      c.in.erase(0, length);
      // A connection whose response lands after the deadline is closed instead of resending. The
      // loop ends once each has closed, so `elapsed` runs a little past `seconds`.
      if (now < end) {
        start(c);
      } else {
        epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        --open;
      }
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(latencies.begin(), latencies.end());
  // The percentile is the sorted element at floor(q × n), capped at the last one; for 200
  // latencies, q = 0.99 picks index 198.
  auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  std::printf("{\"rps\":%.1f,\"p50\":%.4f,\"p99\":%.4f,\"requests\":%zu}\n",
              latencies.size() / elapsed, at(0.5), at(0.99), latencies.size());
  return 0;
}
