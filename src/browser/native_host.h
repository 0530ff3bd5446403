// The program's side of the browser extension: a Chromium-family browser starts the program as a
// native-messaging host with the extension's origin, and the extension server hands it Safari's
// messages. Each request ("hello", "optimize", "render", "list_bases", "query", "query_all",
// "used", "open") gets one reply object; optimized files are held for the user's later choice of
// what to reveal.
//
// Thread safety: one request at a time. run() answers on the calling thread; the extension server
// calls handle() from its one work queue. The warm-up that "hello" starts runs on its own thread
// and touches only the query caches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "documents/document_format.h"
#include "json/json_value.h"

namespace zelk {

class NativeHost {
 public:
  // The extension published for zelk; the user's settings may add development builds.
  static constexpr const char* kBuiltInID = "kfjbnalpcgehmdoikfjbnalpcgehmdoi";
  // The browser refuses messages to an extension above 1 MB, so replies are sent in parts below
  // it.
  static constexpr size_t kMaxPart = 900000;
  // A part closes once it holds more than this many bytes: two parts of a reply just over
  // kMaxPart, each well under the browser's limit.
  static constexpr size_t kPieceBytes = 449999;
  // Messages from the extension up to 64 MiB (a file of that size, Base64-encoded); a larger length
  // is no message of ours.
  static constexpr uint32_t kMaxMessageBytes = 67108864;
  // Results waiting for the user's choice: a person works on a few files at a time; twenty keeps
  // the recent ones while bounding the memory of many drops.
  static constexpr size_t kMaxResults = 20;
  // The sections of the desktop app a page may ask to open, in their numbered order.
  static const std::vector<std::string>& sections();

  // Receives an "early" message (sent before the reply of the request that made it).
  using Sink = std::function<void(const JSONObject& message)>;

  explicit NativeHost(std::string origin, size_t maxPart = kMaxPart);
  // Waits for a warm-up still running, so that it never outlives what it reads.
  ~NativeHost();
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  // Whether the origin is "chrome-extension://{id}/" for the built-in identifier or one of the
  // settings' extensionDevIDs, exactly.
  static bool allowed(const std::string& origin);

  // The native-messaging loop over the two descriptors: replies to an origin that is not allowed
  // with the refusal and returns 1; otherwise answers every message until the input ends or sends
  // a length out of range, and returns 0.
  int run(int in, int out);

  // Answers one request; early messages (of "query_all") go to `early` when given. Never throws.
  JSONObject handle(const JSONObject& message, const Sink& early = nullptr);

  // One framed message: nullopt at the end of input, a short read or a length of 0 or over
  // kMaxMessageBytes.
  static std::optional<std::string> readMessage(int fd);
  // The 4-byte little-endian length and the bytes, written at once; false when the reader went.
  static bool writeMessage(int fd, std::string_view bytes);
  // The messages that carry a reply: the reply itself when it encodes to at most maxPart bytes,
  // else "part" messages in order; none when it cannot be encoded.
  std::vector<std::string> messagesFor(const JSONObject& reply) const;

  // The error reply.
  static JSONObject error(const std::string& message);

  const std::string& origin() const { return origin_; }
  size_t heldResults() const { return results_.size(); }

 private:
  struct Held {
    std::string id;
    std::string optimized;
    std::string name;
    std::string docID;
    DocumentFormat format;
  };

  JSONObject hello(const JSONObject& message);
  JSONObject optimize(const JSONObject& message);
  JSONObject render(const JSONObject& message);
  JSONObject listBases();
  JSONObject query(const JSONObject& message);
  JSONObject queryAll(const JSONObject& message, const Sink& early);
  JSONObject used(const JSONObject& message);
  JSONObject open(const JSONObject& message);

  const Held* held(const std::string& id) const;
  void setClient(const JSONValue* site) const;

  std::string origin_;
  size_t maxPart_;
  std::optional<std::string> extensionVersion_;
  std::list<Held> results_;  // oldest first
  // The warm-up "hello" started; a later hello starts another only once it has finished.
  std::thread warmer_;
  std::shared_ptr<std::atomic<bool>> warming_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zelk
