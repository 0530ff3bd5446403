/*
 * Turns the judge endpoint's URL into a checked loopback address, port and request path, then asks
 * that endpoint about one passage over plain HTTP/1.1 and reads its one-word answer as a
 * FloorVerdict. parse runs first and fills address_, ipv6_, port_, host_ and path_; ask reads only
 * those fields, builds its body with requestBody and maps the reply text with verdictOf. ask opens
 * a fresh non-blocking socket per call and bounds connect, send and receive by one shared
 * deadline. Any failure along the way yields unclear rather than none.
 */
#include "companion/judge_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "json/json_value.h"
#include "platform/socket_io.h"
#include "platform/unique_fd.h"

namespace zelk::companion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemPrompt =
    "You check search results. Given a question and a passage from the user's documents, say "
    "whether the passage answers the question. Reply with exactly one word: answers (the "
    "passage states the answer), unclear (it may, or only in part), or none (it does not).";
// One word is a token or two; the slack covers a leading space or a full stop.
constexpr int kMaxAnswerTokens = 8;

// Lowercases byte by byte; the unsigned char cast keeps bytes above 127 from reaching tolower as
// negative values.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Accepts only one to five decimal digits in 1..65535: "8080" gives 8080, while "0", "65536",
// "80a" and "" give nullopt.
std::optional<int> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Waits until fd is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // Each poll waits at most 60 s so the int timeout cannot overflow on a long deadline; the loop
  // then recomputes what is left. A signal (EINTR) retries with the remaining time instead of
  // failing.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready > 0) return true;
  }
}

// The body of a chunked transfer; nullopt when it is cut short or malformed.
std::optional<std::string> dechunk(std::string_view body) {
  // Each chunk is a hex size line, CRLF, that many bytes, CRLF; a zero-size chunk ends the body.
  // For "3\r\nabc\r\n0\r\n\r\n" the result is "abc".
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    try {
      // stoul stops at a ';', so a chunk extension after the size is ignored; a line with no hex
      // digits throws and the body counts as malformed.
      size = std::stoul(std::string(body.substr(at, lineEnd - at)), nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    at = lineEnd + 2;
    if (size == 0) return out;
    // Fewer bytes left than the chunk claims means the reply was cut short.
    if (body.size() - at < size) return std::nullopt;
    out.append(body.substr(at, size));
    // Skips the chunk's data and its trailing CRLF to reach the next size line.
    at += size + 2;
  }
}

}  // namespace

std::variant<JudgeEndpoint, std::string> JudgeEndpoint::parse(const std::string& url) {
  const std::string scheme = "http://";
  if (lower(url.substr(0, scheme.size())) != scheme) {
    if (lower(url.substr(0, 8)) == "https://") {
      return std::string("use http://, not https://: the endpoint runs on this computer");
    }
    return std::string(
        "the judge endpoint must be an http:// address on this computer, like "
        "http://127.0.0.1:8080");
  }
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.empty()) return std::string("the judge endpoint names no host");
  // Refusing '@' keeps "user@host" from being read as a host named with a user part.
  if (authority.find('@') != std::string::npos) {
    return std::string("the judge endpoint may not carry a user name or password");
  }
  std::string host = authority;
  std::string portText;
  // A bracketed IPv6 literal: "[::1]:8080" gives host "::1" and port text "8080"; the colons
  // inside the brackets are not taken as the port separator.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return std::string("the address's [ has no ]");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::string("unexpected text after the address's ]");
      portText = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    portText = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  JudgeEndpoint endpoint;
  // An authority ending in ':' with nothing after it reaches parsePort with empty text and is
  // refused, instead of silently keeping port 80.
  if (!portText.empty() || authority.back() == ':') {
    std::optional<int> port = parsePort(portText);
    if (!port) return std::string("\"" + portText + "\" is not a port number (1 to 65535)");
    endpoint.port_ = *port;
  }
  in_addr v4{};
  in6_addr v6{};
  std::string lowered = lower(host);
  if (lowered == "localhost") {
    endpoint.address_ = "127.0.0.1";
  } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      return std::string(host +
                         " is not this computer: the judge endpoint must be a loopback "
                         "address (127.0.0.1, ::1 or localhost), so that passages of the "
                         "user's documents never leave it");
    }
    endpoint.address_ = host;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
      return std::string(host +
                         " is not this computer: the judge endpoint must be a loopback "
                         "address (127.0.0.1, ::1 or localhost)");
    }
    endpoint.address_ = host;
    endpoint.ipv6_ = true;
  } else {
    return std::string((host.empty() ? std::string("an empty host") : host) +
                       " is not a loopback address: use 127.0.0.1, ::1 or localhost");
  }
  // The Host header brackets an IPv6 address, e.g. "[::1]:8080", and always carries the port, even
  // 80.
  endpoint.host_ = endpoint.ipv6_ ? "[" + endpoint.address_ + "]" : endpoint.address_;
  endpoint.host_ += ":" + std::to_string(endpoint.port_);
  for (char c : path) {
    // Spaces and control bytes would break the request line "POST path HTTP/1.1".
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return std::string("the endpoint's path may not hold spaces or control characters");
    }
  }
  // Trailing slashes are stripped before the /v1 test, so "/v1/" also becomes
  // "/v1/chat/completions"; a path naming anything else is kept as written.
  if (path.empty() || path == "/") path = "/v1";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/v1") == 0) path += "/chat/completions";
  endpoint.path_ = path;
  return endpoint;
}

std::string JudgeEndpoint::requestBody(const std::string& question, const std::string& passage,
                                       const std::optional<std::string>& model) {
  // temperature 0 and a small max_tokens ask for one short deterministic word; stream false asks
  // for one whole JSON reply.
  JSONObject body{
      {"messages",
       JSONArray{JSONObject{{"role", "system"}, {"content", kSystemPrompt}},
                 JSONObject{{"role", "user"},
                            {"content", "Question: " + question + "\n\nPassage:\n" + passage +
                                            "\n\nOne word: answers, unclear or none."}}}},
      {"temperature", 0},
      {"max_tokens", kMaxAnswerTokens},
      {"stream", false}};
  // The model field is sent only when one is given, leaving the endpoint's own default otherwise.
  if (model) body["model"] = *model;
  return JSONValue(std::move(body)).encode(JSONValue::Slashes::plain);
}

FloorVerdict JudgeEndpoint::verdictOf(const std::string& content) {
  std::string text = lower(content);
  // Removes every <think>…</think> span (8 is the length of "</think>"); an unclosed <think> drops
  // everything after it, so a cut-off reasoning part yields unclear.
  for (size_t open; (open = text.find("<think>")) != std::string::npos;) {
    size_t close = text.find("</think>", open);
    text.erase(open, close == std::string::npos ? std::string::npos : close + 8 - open);
  }
  std::string word;
  // Running to i == size lets the last word be tested too. For "Answer: none." the first word
  // "answer" already gives answers, because the earliest known word wins.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
      word += text[i];
      continue;
    }
    if (word == "answers" || word == "answer") return FloorVerdict::answers;
    if (word == "none") return FloorVerdict::none;
    if (word == "unclear") return FloorVerdict::unclear;
    word.clear();
  }
  return FloorVerdict::unclear;
}

FloorVerdict JudgeEndpoint::ask(const std::string& question, const std::string& passage,
                                const std::optional<std::string>& model,
                                std::chrono::milliseconds timeout) const {
  // One deadline covers connect, send and receive together, so the whole call stays within
  // timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  platform::UniqueFd fd(
      ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return FloorVerdict::unclear;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port_));
    inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port_));
    inet_pton(AF_INET, address_.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  // A non-blocking connect usually returns EINPROGRESS; once the socket is writable, SO_ERROR
  // tells whether the connection actually succeeded.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return FloorVerdict::unclear;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return FloorVerdict::unclear;
    }
  }
  const std::string body = requestBody(question, passage, model);
  const std::string request = "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ +
                              "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return FloorVerdict::unclear;
    } else {
      return FloorVerdict::unclear;
    }
  }
  std::string reply;
  char buffer[16384];
  // The request says Connection: close and no Content-Length is read, so the body is taken as
  // everything up to the peer closing the connection (recv returning 0).
  for (;;) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return FloorVerdict::unclear;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return FloorVerdict::unclear;
    if (n == 0) break;
    reply.append(buffer, size_t(n));
    if (reply.size() > kMaxReplyBytes) return FloorVerdict::unclear;
  }
  size_t headersEnd = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.", 0) != 0 || headersEnd == std::string::npos) {
    return FloorVerdict::unclear;
  }
  size_t space = reply.find(' ');
  // The status code is the three characters after the first space of the status line, e.g.
  // "HTTP/1.1 200 OK"; anything but 200 is unclear.
  if (space == std::string::npos || reply.compare(space + 1, 3, "200") != 0) {
    return FloorVerdict::unclear;
  }
  std::string headers = lower(reply.substr(0, headersEnd));
  std::string content = reply.substr(headersEnd + 4);
  // Header names are matched on the lowercased copy, so any capitalisation of Transfer-Encoding is
  // recognised.
  if (headers.find("transfer-encoding: chunked") != std::string::npos) {
    std::optional<std::string> joined = dechunk(content);
    if (!joined) return FloorVerdict::unclear;
    content = std::move(*joined);
  }
  try {
    JSONValue parsed = JSONValue::parse(content);
    const JSONValue* choices = parsed.find("choices");
    if (!choices || !choices->isArray() || choices->array()->empty()) return FloorVerdict::unclear;
    const JSONValue& first = choices->array()->front();
    const JSONValue* message = first.find("message");
    // Reads choices[0].message.content for a chat reply, or choices[0].text when there is no
    // message.
    const JSONValue* text = message ? message->find("content") : first.find("text");
    if (!text || !text->isString()) return FloorVerdict::unclear;
    return verdictOf(*text->string());
  } catch (const JSONParseError&) {
    return FloorVerdict::unclear;
  }
}

}  // namespace zelk::companion
