// One tool call and everything its handler may use: the arguments with typed readers, the
// connection's placeholder numbering, the privacy rules read once for the call, ledger
// recording, a cancellation flag and a progress reporter. Handlers take it instead of reaching
// for process-wide state, so that calls of several connections can run in one process.
//
// Thread safety: the handler's thread reads it; cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"
#include "ledger/activity_ledger.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_rules.h"

namespace zelk {

// Thrown at a checkpoint of a call the client cancelled; the session sends no response for it.
class ToolCallCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The call was cancelled."; }
};

class ToolCall {
 public:
  // progress, total (when known), message.
  using ProgressReporter =
      std::function<void(double progress, std::optional<double> total, const std::string&)>;

  // Progress notifications are spaced by at least this much: at most four a second keeps a
  // client's log readable and costs nothing on a long call.
  static constexpr std::chrono::milliseconds kProgressInterval{250};

  // A call with these arguments on the process's connection (its numbering and current rules).
  // Implicit, so that code without a session (tests, developer modes) can pass arguments alone.
  ToolCall(JSONObject arguments);  // NOLINT(google-explicit-constructor)
  ToolCall(std::string tool, JSONObject arguments, std::shared_ptr<PlaceholderNumbering> numbering,
           SensitiveRules rules);

  const std::string& tool() const { return tool_; }
  const JSONObject& arguments() const { return arguments_; }
  // The member, or nullptr.
  const JSONValue* value(const std::string& key) const;
  // The member when it is a text.
  std::optional<std::string> string(const std::string& key) const;
  // The member's texts when it is an array (other elements skipped); empty otherwise.
  std::vector<std::string> strings(const std::string& key) const;
  // The member read as a switch: true, or a text "true", "yes" or "1" in any case. Anything else,
  // and a missing member, is off.
  bool flag(const std::string& key) const;
  // The page asked for: the "cursor" argument read as a number (or a text holding one) and cut
  // to an integer; values below 2, and a missing, unreadable or too large cursor, give 1.
  int cursor() const;

  // The numbering every placeholder of this call comes from (one per connection).
  const std::shared_ptr<PlaceholderNumbering>& numbering() const { return numbering_; }
  // The privacy rules as they stood when the call began.
  const SensitiveRules& rules() const { return rules_; }

  // The AI app the call is recorded for when its connection keeps its own (an HTTP session);
  // otherwise the ledger's current client.
  void setClient(ActivityLedger::Client client) { client_ = std::move(client); }
  const std::optional<ActivityLedger::Client>& client() const { return client_; }

  // Records the event in the activity ledger. Returns the event's id; nullopt when the ledger is
  // unavailable and nothing was stored.
  std::optional<std::string> record(const ActivityLedger::Event& event) const;
  // Records a tool error by the AI app (see ActivityLedger::recordError).
  void recordError(const std::string& tool, const std::string& message) const;

  // Cancellation: cancel() from any thread; the handler checks at its checkpoints.
  void cancel() const { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  // Throws ToolCallCancelled when the call was cancelled.
  void checkCancelled() const;

  // Where progress goes (the session sets it when the client asked for progress).
  void setProgressReporter(ProgressReporter reporter) { reporter_ = std::move(reporter); }
  bool reportsProgress() const { return static_cast<bool>(reporter_); }
  // Reports progress unless the last report is under kProgressInterval old (the last step,
  // progress == total, always goes). Safe from any thread of the call; never throws, so work
  // on helper threads may report too.
  void progress(double done, std::optional<double> total, const std::string& message) const;

 private:
  std::string tool_;
  JSONObject arguments_;
  std::shared_ptr<PlaceholderNumbering> numbering_;
  SensitiveRules rules_;
  std::optional<ActivityLedger::Client> client_;
  mutable std::atomic<bool> cancelled_{false};
  ProgressReporter reporter_;
  mutable std::mutex progressLock_;
  mutable std::optional<std::chrono::steady_clock::time_point> lastProgress_;  // progressLock_
};

}  // namespace zelk
