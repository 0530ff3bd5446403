// Hostile clients against the transport: many silent connections, strangers without the token,
// a head sent a byte at a time, a body that never completes, large bodies past the budget,
// thousands of requests on one connection. Each is bounded in count, time and memory, and a
// well-behaved client is answered promptly all along. The limits are shortened through Limits;
// the program keeps its own (http_program_test.cc runs the program itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "transports/http_client.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::httpRequest;
using testing::kSlowdown;
using testing::ServedTransport;
using testing::Wire;

#if defined(__SANITIZE_ADDRESS__)
// Freed memory stays in the sanitizer's quarantine (256 MiB by default) instead of going back.
constexpr long kMemorySlackKB = 384 * 1024;
#else
constexpr long kMemorySlackKB = 32 * 1024;
#endif

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

long residentKB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Pings on one fresh connection; returns the slowest answer's time, or a minute when one failed.
milliseconds slowestPing(ServedTransport& served, const std::string& session, int count) {
  Wire wire(served.port());
  milliseconds slowest{0};
  for (int i = 0; i < count; ++i) {
    auto sent = Clock::now();
    if (!wire.send(httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}}))) {
      return std::chrono::minutes(1);
    }
    auto response = wire.read(std::chrono::seconds(10));
    if (!response || response->status != 200) return std::chrono::minutes(1);
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - sent));
  }
  return slowest;
}

HTTPTransport::Limits shortLimits() {
  HTTPTransport::Limits limits;
  limits.headTimeout = milliseconds(400 * kSlowdown);
  limits.bodyTimeout = milliseconds(400 * kSlowdown);
  limits.idleTimeout = milliseconds(600 * kSlowdown);
  limits.unauthorisedTimeout = milliseconds(600 * kSlowdown);
  return limits;
}

std::string withHost(uint16_t port, const std::string& body, const std::string& host) {
  return httpRequest(port, "POST", body, {{"Host", host}});
}

TEST(HTTPHostile, ThousandSilentConnectionsNeitherDelayOthersNorOutliveTheIdleLimit) {
  ServedTransport served(shortLimits());
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  long before = residentKB();
  std::vector<std::unique_ptr<Wire>> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(std::make_unique<Wire>(served.port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  EXPECT_LT(slowestPing(served, session, 20), milliseconds(200 * kSlowdown));
  // A connection's bookkeeping (a few hundred bytes) keeps far below this; a buffer per
  // connection (a read's megabyte) would be far above.
  EXPECT_LT(residentKB() - before, kMemorySlackKB);
  // All of them are closed once idle for the limit.
  auto deadline = Clock::now() + milliseconds(3000 * kSlowdown);
  for (auto& wire : silent) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    ASSERT_TRUE(wire->closedWithin(std::max(left, milliseconds(1))));
  }
}

TEST(HTTPHostile, AuthorisedConnectionsBeyondTheLimitAreAnswered503AndClosed) {
  HTTPTransport::Limits limits;
  limits.maxConnections = 8;
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::vector<std::unique_ptr<Wire>> open;
  // Each of the eight shows the token (GET answers 405 after the token check).
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<Wire>(served.port()));
    ASSERT_TRUE(open.back()->send(httpRequest(served.port(), "GET", "")));
    auto response = open.back()->read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 405);
  }
  Wire ninth(served.port());
  ASSERT_TRUE(ninth.send(httpRequest(served.port(), "GET", "")));
  auto refused = ninth.read(milliseconds(2000 * kSlowdown));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"too many connections; close some and try again"})");
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_TRUE(ninth.closedWithin(milliseconds(2000 * kSlowdown)));
  // A place that frees up is taken again.
  open.pop_back();
  std::this_thread::sleep_for(milliseconds(100));
  Wire again(served.port());
  ASSERT_TRUE(again.send(httpRequest(served.port(), "GET", "")));
  auto response = again.read(milliseconds(2000 * kSlowdown));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 405);
}

// A connection that never shows the token is closed at its deadline, however busy it keeps with
// refused requests; one that has shown it stays.
TEST(HTTPHostile, ConnectionWithoutTheTokenIsClosedAtItsDeadline) {
  HTTPTransport::Limits limits = shortLimits();
  limits.idleTimeout = std::chrono::seconds(30);
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  Wire holder(served.port());
  ASSERT_TRUE(
      holder.send(httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}})));
  ASSERT_TRUE(holder.read());

  Wire stranger(served.port());
  auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < milliseconds(5000 * kSlowdown)) {
    if (!stranger.send(httpRequest(served.port(), "POST", kPing,
                                   {{"Authorization", "Bearer not-the-token"}}))) {
      closed = true;
      break;
    }
    auto response = stranger.read(milliseconds(1000 * kSlowdown));
    if (!response) {
      closed = true;
      break;
    }
    EXPECT_EQ(response->status, 401);
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto lived = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(lived, limits.unauthorisedTimeout - milliseconds(100));
  EXPECT_LT(lived, limits.unauthorisedTimeout + milliseconds(1500 * kSlowdown));
  ASSERT_TRUE(
      holder.send(httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}})));
  auto still = holder.read(milliseconds(2000 * kSlowdown));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

// When the strangers' places are all taken, the one silent longest is closed for a newcomer, so
// a token holder's new connection always gets in.
TEST(HTTPHostile, OldestConnectionWithoutTheTokenGivesWayToANewcomer) {
  HTTPTransport::Limits limits;
  limits.maxUnauthorised = 4;
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  std::vector<std::unique_ptr<Wire>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Wire>(served.port()));
    std::this_thread::sleep_for(milliseconds(20));  // accepted in this order
  }
  Wire fifth(served.port());
  EXPECT_TRUE(silent[0]->closedWithin(milliseconds(2000 * kSlowdown)));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(silent[i]->closedWithin(milliseconds(50))) << i;
  for (int i = 0; i < 10; ++i) {
    EXPECT_LT(slowestPing(served, session, 1), milliseconds(200 * kSlowdown));
  }
}

// A head refused by its Host or token is answered before its body comes and holds none of the
// budget: a large one is closed, a small one's bytes are dropped as they come and the connection
// serves the next request.
TEST(HTTPHostile, HeadRefusedBeforeItsBodyHoldsNothing) {
  HTTPTransport::Limits limits;
  limits.maxBodyBytesInFlight = 1 << 20;
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  const std::string port = std::to_string(served.port());
  std::vector<std::unique_ptr<Wire>> strangers;
  for (std::string refusedBy : {"host", "token", "origin"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (refusedBy == "host") headers = {{"Host", "attacker.example:" + port}};
    if (refusedBy == "token") headers = {{"Authorization", "Bearer " + std::string(48, 'x')}};
    if (refusedBy == "origin") headers = {{"Origin", "http://attacker.example"}};
    std::string whole = httpRequest(served.port(), "POST", std::string(1 << 20, ' '), headers);
    strangers.push_back(std::make_unique<Wire>(served.port()));
    ASSERT_TRUE(strangers.back()->send(whole.substr(0, whole.find("\r\n\r\n") + 4)));
    auto refused = strangers.back()->read(milliseconds(2000 * kSlowdown));
    ASSERT_TRUE(refused) << refusedBy;
    EXPECT_EQ(refused->status, refusedBy == "token" ? 401 : 403);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(strangers.back()->closedWithin(milliseconds(2000 * kSlowdown)));
  }
  // The whole budget is still there for the token holder.
  std::string big = kPing + std::string((1 << 20) - kPing.size(), ' ');
  Wire holder(served.port());
  ASSERT_TRUE(holder.send(httpRequest(served.port(), "POST", big, {{"Mcp-Session-Id", session}})));
  auto served1 = holder.read();
  ASSERT_TRUE(served1);
  EXPECT_EQ(served1->status, 200);

  // A small body: the refusal comes before it, and its bytes are not read as a request.
  Wire wrong(served.port());
  std::string smuggled = httpRequest(served.port(), "DELETE", "", {{"Mcp-Session-Id", session}});
  std::string whole = withHost(served.port(), smuggled, "attacker.example:" + port);
  size_t bodyStart = whole.find("\r\n\r\n") + 4;
  ASSERT_TRUE(wrong.send(whole.substr(0, bodyStart + 10)));
  auto refused = wrong.read(milliseconds(2000 * kSlowdown));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->header("connection"), "");
  ASSERT_TRUE(wrong.send(whole.substr(bodyStart + 10)));
  ASSERT_TRUE(wrong.send(httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}})));
  auto next = wrong.read(milliseconds(2000 * kSlowdown));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(HTTPHostile, BodiesPastTheBudgetInFlightAreRefusedUntilItFrees) {
  HTTPTransport::Limits limits;
  limits.maxBodyBytesInFlight = 1 << 20;
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  // A ping padded with spaces to 600 KiB: two of them do not fit in 1 MiB.
  std::string big = kPing + std::string(600 << 10, ' ');
  std::string whole = httpRequest(served.port(), "POST", big, {{"Mcp-Session-Id", session}});
  size_t bodyStart = whole.find("\r\n\r\n") + 4;

  // The first announces its body and holds its place while sending it slowly.
  Wire first(served.port());
  ASSERT_TRUE(first.send(whole.substr(0, bodyStart + 10)));
  std::this_thread::sleep_for(milliseconds(100));
  Wire second(served.port());
  ASSERT_TRUE(second.send(whole.substr(0, bodyStart)));
  auto refused = second.read(milliseconds(2000 * kSlowdown));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_TRUE(second.closedWithin(milliseconds(2000 * kSlowdown)));
  // Small requests are not held back meanwhile.
  EXPECT_LT(slowestPing(served, session, 3), milliseconds(200 * kSlowdown));

  ASSERT_TRUE(first.send(whole.substr(bodyStart + 10)));
  auto served1 = first.read();
  ASSERT_TRUE(served1);
  EXPECT_EQ(served1->status, 200);
  // Once answered, its bytes are free again: the same body is accepted, and so it goes on.
  for (int i = 0; i < 3; ++i) {
    Wire next(served.port());
    ASSERT_TRUE(next.send(whole));
    auto response = next.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

TEST(HTTPHostile, HeadSentAByteAtATimeIsClosedAtItsDeadline) {
  HTTPTransport::Limits limits = shortLimits();
  limits.idleTimeout = std::chrono::seconds(30);
  ServedTransport served(limits);
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  std::string head = httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}});

  std::atomic<bool> closed{false};
  Clock::time_point start = Clock::now(), closedAt;
  std::thread slow([&] {
    Wire wire(served.port());
    for (char byte : head) {
      if (!wire.send(std::string(1, byte)) || wire.closedWithin(milliseconds(50))) break;
    }
    closedAt = Clock::now();
    closed = true;
  });
  // Meanwhile a well-behaved client is answered promptly.
  EXPECT_LT(slowestPing(served, session, 20), milliseconds(200 * kSlowdown));
  slow.join();
  ASSERT_TRUE(closed);
  auto lived = std::chrono::duration_cast<milliseconds>(closedAt - start);
  EXPECT_GE(lived, limits.headTimeout);
  EXPECT_LT(lived, limits.headTimeout + milliseconds(1500 * kSlowdown));
}

TEST(HTTPHostile, BodyThatNeverCompletesIsClosedAndAPromptOneIsServed) {
  ServedTransport served(shortLimits());
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  std::string whole = httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}});
  size_t bodyStart = whole.find("\r\n\r\n") + 4;

  Wire stalled(served.port());
  ASSERT_TRUE(stalled.send(whole.substr(0, bodyStart + 5)));
  auto start = Clock::now();
  EXPECT_TRUE(stalled.closedWithin(milliseconds(3000 * kSlowdown)));
  EXPECT_GE(Clock::now() - start, milliseconds(300 * kSlowdown));

  // A body in pieces well inside the deadline is answered.
  Wire prompt(served.port());
  ASSERT_TRUE(prompt.send(whole.substr(0, bodyStart + 5)));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(prompt.send(whole.substr(bodyStart + 5)));
  auto response = prompt.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(HTTPHostile, IdleKeepAliveConnectionIsClosedAndABusyOneKept) {
  ServedTransport served(shortLimits());
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  Wire busy(served.port());
  // Requests spaced well under the idle limit keep the connection for longer than the limit.
  auto start = Clock::now();
  while (Clock::now() - start < milliseconds(1500 * kSlowdown)) {
    ASSERT_TRUE(
        busy.send(httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}})));
    auto response = busy.read(std::chrono::seconds(5));
    ASSERT_TRUE(response) << "closed while in use";
    std::this_thread::sleep_for(milliseconds(100));
  }
  auto idleFrom = Clock::now();
  EXPECT_TRUE(busy.closedWithin(milliseconds(3000 * kSlowdown)));
  EXPECT_GE(Clock::now() - idleFrom, milliseconds(500 * kSlowdown));
}

TEST(HTTPHostile, TenThousandRequestsOnOneConnectionShareTheQueueFairly) {
  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  const std::string one = httpRequest(served.port(), "POST", kPing, {{"Mcp-Session-Id", session}});
  long before = residentKB();
  std::atomic<int> answered{0};
  std::thread flood([&] {
    Wire wire(served.port());
    // Sent in bursts of 100 pipelined requests: the transport reads one at a time.
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += one;
    for (int round = 0; round < 100; ++round) {
      if (!wire.send(burst)) return;
      for (int i = 0; i < 100; ++i) {
        auto response = wire.read(std::chrono::seconds(10));
        if (!response || response->status != 200) return;
        ++answered;
      }
    }
  });
  std::this_thread::sleep_for(milliseconds(20));
  milliseconds slowest = slowestPing(served, session, 50);
  flood.join();
  EXPECT_EQ(answered.load(), 10000);
  EXPECT_LT(slowest, milliseconds(200 * kSlowdown));
  EXPECT_LT(residentKB() - before, kMemorySlackKB);
}

}  // namespace
}  // namespace zelk
