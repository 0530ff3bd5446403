// The local OpenAI-compatible chat endpoint (llama.cpp's llama-server, Ollama, ...) that the judge
// helper asks whether a passage answers a question. Loopback addresses only: the passages are
// the user's documents and never leave this computer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "floor/floor_judge.h"

namespace zelk::companion {

class JudgeEndpoint {
 public:
  // "http://127.0.0.1:8080", "http://localhost:11434/v1", "http://[::1]:8080/v1/chat/completions".
  // A bare address or one ending in /v1 gets the chat completions path. The endpoint, or the
  // reason it is refused (another scheme, a host that is not this computer, a bad port).
  static std::variant<JudgeEndpoint, std::string> parse(const std::string& url);

  // Asks about one passage within `timeout`: the verdict of the model's one-word answer.
  // Everything else (no connection, an HTTP error, no reply in time, a word it doesn't know) is
  // unclear, never none: only an explicit "none" holds passages back.
  FloorVerdict ask(const std::string& question, const std::string& passage,
                   const std::optional<std::string>& model,
                   std::chrono::milliseconds timeout) const;

  // The verdict a model's answer text gives: the first of "answers", "unclear" or "none" it says
  // (a reasoning model's <think> part left out); unclear when it says none of them.
  static FloorVerdict verdictOf(const std::string& content);
  // The request body sent for one passage (JSON).
  static std::string requestBody(const std::string& question, const std::string& passage,
                                 const std::optional<std::string>& model);

  // A reply body past this is no chat completion of one word.
  static constexpr size_t kMaxReplyBytes = 1 << 20;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }

 private:
  std::string address_;  // numeric loopback address
  bool ipv6_ = false;
  int port_ = 80;
  std::string host_;  // the Host header
  std::string path_;
};

}  // namespace zelk::companion
