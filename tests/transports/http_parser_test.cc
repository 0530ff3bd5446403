/*
 * Checks the HTTP request parser: the one-shot parse(buffer) and the RequestParser object, which
 * keeps a read head across calls on a buffer that grows. Each call gives a Parsed whose kind is
 * request, incomplete or bad; a bad one also carries a status and a message. A finished request is
 * cut from the front of the buffer, and anything after it stays for the next call. RequestParser
 * also shows the head it has read and the announced body length, and lets a refused request be
 * dropped with discard.
 */
#include "transports/http_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace zelk::http {
namespace {

// Casts to unsigned char first because std::tolower on a negative char is undefined; used to spell
// a header a second time in another case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(HTTPParser, ReadsMethodPathHeadersAndBody) {
  // The Host value's surrounding spaces and tab are trimmed, and the line without a colon adds no
  // entry, so only host, x-twice and content-length remain: three.
  std::string buffer =
      "POST /mcp?x=1 HTTP/1.1\r\nHost:  127.0.0.1:8080 \t\r\nX-Twice: one\r\nx-twice: two\r\n"
      "no colon here\r\nContent-Length: 5\r\n\r\nhello";
  Parsed parsed = parse(buffer);
  ASSERT_EQ(parsed.kind, Parsed::Kind::request);
  EXPECT_EQ(parsed.request.method, "POST");
  EXPECT_EQ(parsed.request.path, "/mcp?x=1");
  EXPECT_EQ(parsed.request.headers.at("host"), "127.0.0.1:8080");
  EXPECT_EQ(parsed.request.headers.at("x-twice"), "two");  // a later line replaces an earlier
  EXPECT_EQ(parsed.request.headers.size(), 3u);
  EXPECT_EQ(parsed.request.body, "hello");
  // The whole request, body included, was cut from the buffer.
  EXPECT_TRUE(buffer.empty());
}

TEST(HTTPParser, RefusesMalformedHeads) {
  struct Case {
    std::string bytes;
    int status;
    const char* message;
  } cases[] = {
      {"GET\r\n\r\n", 400, "bad request"},
      {"  GET   \r\nHost: x\r\n\r\n", 400, "bad request"},
      {"\r\n\r\n", 400, "bad request"},
      {"GET /mcp HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", 400, "bad request"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 411,
       "send a Content-Length"},
      {"POST /mcp HTTP/1.1\r\nTRANSFER-ENCODING: Chunked\r\nContent-Length: 3\r\n\r\nabc", 411,
       "send a Content-Length"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413, "request too large"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 413, "request too large"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 413, "request too large"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: \r\n\r\n", 413, "request too large"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413,
       "request too large"},
  };
  // 411 answers any chunked Transfer-Encoding, in any case and even beside a Content-Length; 413
  // answers a Content-Length that is empty, signed, not all digits, too long to fit, or 67108865,
  // one above the largest accepted.
  for (Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Parsed parsed = parse(c.bytes);
    ASSERT_EQ(parsed.kind, Parsed::Kind::bad);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.message, c.message);
  }
}

// A head longer than the limit is refused however it arrives: with its end in one read, or
// growing without it; a head at the limit is read, even when its end arrives in pieces.
TEST(HTTPParser, HeadLimitHoldsHoweverTheHeadArrives) {
  // Gives a head of exactly `size` bytes before its terminator: the prefix is 22 bytes, so
  // head(kMaxHeadBytes) adds kMaxHeadBytes - 22 letters. `size` must exceed 22, or the subtraction
  // wraps.
  auto head = [](size_t size) {
    std::string text = "GET /mcp HTTP/1.1\r\nX: ";
    return text + std::string(size - text.size(), 'a');
  };
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    Parsed::Kind kind;
  } cases[] = {
      {"at the limit, one read", {head(kMaxHeadBytes) + "\r\n\r\n"}, Parsed::Kind::request},
      {"one over, one read", {head(kMaxHeadBytes + 1) + "\r\n\r\n"}, Parsed::Kind::bad},
      {"one over, one read with a body",
       {head(kMaxHeadBytes + 1) + "\r\n\r\nbody"},
       Parsed::Kind::bad},
      {"far over, one read", {head(1 << 20) + "\r\n\r\n"}, Parsed::Kind::bad},
      {"at the limit, end split", {head(kMaxHeadBytes) + "\r\n\r", "\n"}, Parsed::Kind::request},
      {"at the limit, end alone", {head(kMaxHeadBytes), "\r\n\r\n"}, Parsed::Kind::request},
      {"one over, end later", {head(kMaxHeadBytes + 1), "\r\n\r\n"}, Parsed::Kind::bad},
      {"one over, end split", {head(kMaxHeadBytes + 1) + "\r\n", "\r\n"}, Parsed::Kind::bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestParser parser;
    std::string buffer;
    Parsed parsed;
    // Each piece is added to the same buffer and parsed again by the same parser, stopping at the
    // first answer that is not incomplete.
    for (const std::string& piece : c.pieces) {
      buffer += piece;
      parsed = parser.parse(buffer);
      if (parsed.kind != Parsed::Kind::incomplete) break;
    }
    ASSERT_EQ(parsed.kind, c.kind);
    if (c.kind == Parsed::Kind::bad) {
      EXPECT_EQ(parsed.status, 431);
      EXPECT_EQ(parsed.message, "headers too large");
    }
  }
  // With no terminator at all, a buffer of exactly the limit still waits, while one byte more is
  // refused without waiting for the end.
  std::string exactly(kMaxHeadBytes, 'a');
  EXPECT_EQ(parse(exactly).kind, Parsed::Kind::incomplete);
  std::string over(kMaxHeadBytes + 1, 'a');
  EXPECT_EQ(parse(over).kind, Parsed::Kind::bad);
}

// A header the transport reads once may appear once, in any spelling; others may repeat.
TEST(HTTPParser, RepeatedSingleHeadersAreRefused) {
  for (const char* name :
       {"Host", "Authorization", "Content-Length", "Transfer-Encoding", "Mcp-Session-Id"}) {
    SCOPED_TRACE(name);
    // Content-Length gets 0 so its value passes the range check and the repeat is what gets
    // refused.
    std::string value = std::string(name) == "Content-Length" ? "0" : "x";
    std::string buffer = "POST /mcp HTTP/1.1\r\n" + std::string(name) + ": " + value + "\r\n" +
                         lower(name) + ":" + value + "\r\n\r\n";
    Parsed parsed = parse(buffer);
    ASSERT_EQ(parsed.kind, Parsed::Kind::bad);
    EXPECT_EQ(parsed.status, 400);
    EXPECT_EQ(parsed.message, "bad request");
  }
  // A header outside the single-use list may repeat without a refusal.
  std::string buffer = "POST /mcp HTTP/1.1\r\nAccept: a\r\nAccept: b\r\n\r\n";
  EXPECT_EQ(parse(buffer).kind, Parsed::Kind::request);
}

// A refused request is given up with the part of its body that has come; the rest is counted.
TEST(HTTPParser, DiscardDropsTheHeadAndTheBodySoFar) {
  std::string buffer = "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd";
  RequestParser parser;
  // Before any head is read, discard gives up nothing and reports 0.
  EXPECT_EQ(parser.discard(buffer), 0u);  // no head yet read: nothing given up
  ASSERT_EQ(parser.parse(buffer).kind, Parsed::Kind::incomplete);
  EXPECT_EQ(parser.head().method, "POST");
  // 10 announced minus the 4 bytes that came gives 6 still to arrive; the head and "abcd" leave
  // the buffer.
  EXPECT_EQ(parser.discard(buffer), 6u);
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(parser.headComplete());
  buffer = "DELETE /mcp HTTP/1.1\r\n\r\n";
  // After discard the parser starts afresh, so the next head in the buffer is read as a new
  // request.
  EXPECT_EQ(parser.parse(buffer).request.method, "DELETE");
}

TEST(HTTPParser, LargestBodyIsAcceptedAndWaitedFor) {
  // 67108864 is the largest accepted length; the head is read and the body is then awaited.
  std::string buffer = "POST /mcp HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n";
  RequestParser parser;
  EXPECT_EQ(parser.parse(buffer).kind, Parsed::Kind::incomplete);
  EXPECT_TRUE(parser.headComplete());
  EXPECT_EQ(parser.bodyLength(), 67108864u);
  // One byte short of the body still gives incomplete.
  buffer.append(67108863, 'x');
  EXPECT_EQ(parser.parse(buffer).kind, Parsed::Kind::incomplete);
  buffer.push_back('y');
  Parsed parsed = parser.parse(buffer);
  ASSERT_EQ(parsed.kind, Parsed::Kind::request);
  EXPECT_EQ(parsed.request.body.size(), 67108864u);
  EXPECT_EQ(parsed.request.body.back(), 'y');
}

// Bytes arriving one at a time make one request once the last arrives, whatever the split, and
// the parser never answers early.
TEST(HTTPParser, RequestArrivingInPiecesIsParsedOnceComplete) {
  const std::string whole =
      "POST /mcp HTTP/1.1\r\nHost: localhost:9\r\nContent-Length: 4\r\n\r\nbody";
  RequestParser parser;
  std::string buffer;
  for (size_t i = 0; i < whole.size(); ++i) {
    buffer.push_back(whole[i]);
    Parsed parsed = parser.parse(buffer);
    // Every byte before the last must give incomplete, so no split point makes the parser answer
    // early.
    if (i + 1 < whole.size()) {
      ASSERT_EQ(parsed.kind, Parsed::Kind::incomplete) << "at byte " << i;
    } else {
      ASSERT_EQ(parsed.kind, Parsed::Kind::request);
      EXPECT_EQ(parsed.request.body, "body");
      EXPECT_EQ(parsed.request.headers.at("host"), "localhost:9");
    }
  }
}

TEST(HTTPParser, PipelinedRequestStaysAtTheFront) {
  // Two whole requests and the start of a third; each parse takes one request from the front and
  // leaves the partial one, "POST /m", in the buffer.
  std::string buffer =
      "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}DELETE /mcp HTTP/1.1\r\n\r\nPOST /m";
  RequestParser parser;
  Parsed first = parser.parse(buffer);
  ASSERT_EQ(first.kind, Parsed::Kind::request);
  EXPECT_EQ(first.request.body, "{}");
  Parsed second = parser.parse(buffer);
  ASSERT_EQ(second.kind, Parsed::Kind::request);
  EXPECT_EQ(second.request.method, "DELETE");
  EXPECT_EQ(second.request.body, "");
  EXPECT_EQ(parser.parse(buffer).kind, Parsed::Kind::incomplete);
  EXPECT_EQ(buffer, "POST /m");
}

}  // namespace
}  // namespace zelk::http
