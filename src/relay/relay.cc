/*
 * Sends one extension message to the local extension server and returns its reply. forward reads
 * the token file, adds the token to the message, connects over loopback TCP to the given port, and
 * exchanges one length-prefixed JSON frame each way. Any failure along the way becomes
 * notRunning's error object, which carries the message's id. readToken, writeAll and readExactly
 * are the blocking I/O helpers it uses, and each retries on EINTR.
 */
#include "relay/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace zelk::Relay {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The file's text trimmed at both ends; empty when it can't be read or is too large to be a token.
std::string readToken(const std::string& path) {
  // O_NONBLOCK keeps open from waiting when the path is a FIFO with no writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so no more than kMaxTokenBytes plus one buffer is ever held.
    if (text.size() > kMaxTokenBytes) return {};
  }
  // Only ASCII white space is trimmed, so the token file's trailing line feed does not become part
  // of the token.
  size_t start = 0, end = text.size();
  while (start < end && isSpace(text[start])) ++start;
  while (end > start && isSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed connection fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure too, so the loop cannot spin without progress.
    if (n < 1) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Nothing on end of stream, an error or the time-out.
bool readExactly(int fd, char* into, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, into + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of stream; when SO_RCVTIMEO expires, read returns -1 with EAGAIN, which
    // also ends here.
    if (n < 1) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string tokenPath() { return platform::supportDir() + "/ext-token"; }

uint16_t port() {
  const char* raw = std::getenv("ZELK_EXT_PORT");
  if (!raw || !*raw) return kPort;
  std::string_view text(raw);
  unsigned value = 0;
  // The whole text must be a decimal number from 1 to 65535, so "80x", "0" and "70000" all fall
  // back to kPort.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return kPort;
  }
  return static_cast<uint16_t>(value);
}

JSONObject notRunning(const JSONObject& message) {
  JSONValue id = nullptr;
  // The message's id is copied back so the extension can match the error to its request; without
  // an id it is null.
  if (auto it = message.find("id"); it != message.end()) id = it->second;
  return JSONObject{{"type", "error"},
                    {"message", "zelk for Mac isn\u2019t running. Open zelk, then try again."},
                    {"id", id}};
}

JSONObject forward(const JSONObject& message, const std::string& tokenFile, uint16_t serverPort,
                   std::chrono::milliseconds timeout) {
  std::string token = readToken(tokenFile);
  if (token.empty()) return notRunning(message);
  JSONObject request = message;
  // Any "token" field the message already had is replaced.
  request["token"] = token;
  std::string json;
  try {
    json = JSONValue(std::move(request)).encode();
  } catch (const std::exception&) {
    // Encoding can throw; this error carries no id.
    return JSONObject{{"type", "error"}, {"message", "Bad request."}};
  }

  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return notRunning(message);
  timeval limit{};
  // Splits the timeout into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. Only
  // receives are bounded by it.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return notRunning(message);
  }
  const uint32_t length = static_cast<uint32_t>(json.size());
  std::string framed;
  // The frame is the JSON's byte length as four little-endian bytes, followed by the JSON; a
  // 300-byte request starts with 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) framed += static_cast<char>((length >> shift) & 0xFF);
  framed += json;
  if (!writeAll(fd.get(), framed)) return notRunning(message);

  unsigned char prefix[4];
  if (!readExactly(fd.get(), reinterpret_cast<char*>(prefix), 4)) return notRunning(message);
  uint32_t replyLength = static_cast<uint32_t>(prefix[0]) | static_cast<uint32_t>(prefix[1]) << 8 |
                         static_cast<uint32_t>(prefix[2]) << 16 |
                         static_cast<uint32_t>(prefix[3]) << 24;
  // An empty or oversized length is rejected before the reply buffer is allocated.
  if (replyLength < 1 || replyLength > kMaxReplyBytes) return notRunning(message);
  std::string reply(replyLength, '\0');
  if (!readExactly(fd.get(), reply.data(), replyLength)) return notRunning(message);
  try {
    JSONValue value = JSONValue::parse(reply);
    // JSON that isn't an object, or that fails to parse, falls through to notRunning.
    if (value.isObject()) return std::move(*value.object());
  } catch (const std::exception&) {
  }
  return notRunning(message);
}

}  // namespace zelk::Relay
