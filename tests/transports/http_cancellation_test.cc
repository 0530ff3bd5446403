// notifications/cancelled over HTTP: answered at once while a long call runs (as are ping and
// tools/list), it stops the call
// of its own session (whose POST then answers 202 with no body, as a request cancelled gets no
// JSON-RPC response), removes a queued call before it starts, and leaves other sessions' calls.
#include <gtest/gtest.h>

#include <thread>

#include "documents/pdf_fixtures.h"
#include "documents/release_fontconfig.h"
#include "transports/http_client.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::httpRequest;
using testing::kSlowdown;
using testing::ServedTransport;
using testing::Wire;

std::string optimizeCall(int id, const std::string& path) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"optimize_file","arguments":{"file_path":")" +
         path + R"("}}})";
}

std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"the user moved on"}})";
}

TEST(HTTPCancellation, CancelledCallsStopAndTheirPostsAnswer202) {
  testing::TempDir dir;
  const std::string pdf = dir.path() + "/scan.pdf";
  ASSERT_TRUE(testing::writeLongScan(pdf));

  ServedTransport served;
  ASSERT_TRUE(served.listening());
  std::string session = served.initialize();
  std::string other = served.initialize();
  auto post = [&](Wire& wire, const std::string& body, const std::string& id) {
    return wire.send(httpRequest(served.port(), "POST", body, {{"Mcp-Session-Id", id}}));
  };

  Wire running(served.port()), queued(served.port()), control(served.port());
  ASSERT_TRUE(post(running, optimizeCall(2, pdf), session));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(post(queued, optimizeCall(3, pdf), session));
  std::this_thread::sleep_for(milliseconds(100));

  // The same request id in another session cancels nothing, and is answered at once.
  auto sent = Clock::now();
  ASSERT_TRUE(post(control, cancel(2), other));
  auto accepted = control.read(seconds(5));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202);
  EXPECT_LT(Clock::now() - sent, milliseconds(500 * kSlowdown));
  EXPECT_FALSE(running.read(milliseconds(700))) << "another session's cancel stopped the call";

  // ping and tools/list do not wait behind the running call either.
  for (const char* method : {"ping", "tools/list"}) {
    sent = Clock::now();
    ASSERT_TRUE(post(control, std::string(R"({"jsonrpc":"2.0","id":9,"method":")") + method + "\"}",
                     session));
    auto answer = control.read(seconds(5));
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->status, 200) << method;
    EXPECT_LT(Clock::now() - sent, milliseconds(500 * kSlowdown)) << method;
  }

  // The queued call is cancelled before it starts, then the running one: both POSTs answer 202
  // with an empty body long before 80 pages could have been read.
  sent = Clock::now();
  ASSERT_TRUE(post(control, cancel(3), session));
  ASSERT_TRUE(control.read(seconds(5)));
  ASSERT_TRUE(post(control, cancel(2), session));
  auto second = control.read(seconds(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 202);
  EXPECT_LT(Clock::now() - sent, milliseconds(500 * kSlowdown));

  for (Wire* wire : {&running, &queued}) {
    auto answer = wire->read(seconds(10 * kSlowdown));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 202);
    EXPECT_EQ(answer->body, "");
  }
  EXPECT_LT(Clock::now() - sent, seconds(5 * kSlowdown));

  // The session goes on: a call after the cancellations is answered.
  ASSERT_TRUE(post(control, R"({"jsonrpc":"2.0","id":4,"method":"ping"})", session));
  auto pong = control.read(seconds(5));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

}  // namespace
}  // namespace zelk
