/*
 * Holds one tool call's arguments with tolerant typed readers, the connection state its handler
 * needs, and the channels back to the client. A missing or wrongly typed member gives nullopt, an
 * empty list, false or page 1 rather than an error. Recording goes to the shared activity ledger
 * under the call's own client when one is set. cancel() and progress() may come from other
 * threads, through an atomic flag and a mutex-guarded throttle.
 */
#include "tools/tool_call.h"

#include <cmath>
#include <limits>

#include "platform/unicode.h"

namespace zelk {

// Delegates with an empty tool name, the numbering from PlaceholderNumbering::connection() and the
// rules from SensitiveRules::current().
ToolCall::ToolCall(JSONObject arguments)
    : ToolCall("", std::move(arguments), PlaceholderNumbering::connection(),
               SensitiveRules::current()) {}

// A null numbering is replaced by a fresh one, so numbering_ is never null after construction.
ToolCall::ToolCall(std::string tool, JSONObject arguments,
                   std::shared_ptr<PlaceholderNumbering> numbering, SensitiveRules rules)
    : tool_(std::move(tool)),
      arguments_(std::move(arguments)),
      numbering_(numbering ? std::move(numbering) : std::make_shared<PlaceholderNumbering>()),
      rules_(std::move(rules)) {}

// The pointer stays valid while this call lives, since arguments_ is never changed after
// construction.
const JSONValue* ToolCall::value(const std::string& key) const {
  auto it = arguments_.find(key);
  return it == arguments_.end() ? nullptr : &it->second;
}

std::optional<std::string> ToolCall::string(const std::string& key) const {
  const JSONValue* v = value(key);
  // A member of another type is treated like a missing one.
  if (!v || !v->isString()) return std::nullopt;
  return *v->string();
}

std::vector<std::string> ToolCall::strings(const std::string& key) const {
  std::vector<std::string> out;
  const JSONValue* member = value(key);
  if (!member || !member->isArray()) return out;
  for (const JSONValue& element : *member->array()) {
    // Non-text elements are skipped: ["a", 1, "b"] gives {"a", "b"}.
    if (const std::string* text = element.string()) out.push_back(*text);
  }
  return out;
}

bool ToolCall::flag(const std::string& key) const {
  const JSONValue* v = value(key);
  if (!v) return false;
  if (const bool* on = v->boolean()) return *on;
  if (const std::string* text = v->string()) {
    // Lower-cased first, so "TRUE" and "Yes" count, while "on" or " true" with a space do not.
    std::string lower = platform::lowercased(*text);
    return lower == "true" || lower == "yes" || lower == "1";
  }
  return false;
}

int ToolCall::cursor() const {
  const JSONValue* v = value("cursor");
  if (!v) return 1;
  std::optional<double> number = v->numberValue();
  // NaN and infinities give page 1.
  if (!number || !std::isfinite(*number)) return 1;
  // Truncation cuts toward zero: 3.9 gives 3, 1.5 gives 1 and so page 1, and -4 gives 1.
  double whole = std::trunc(*number);
  // The upper bound keeps the cast below defined; 2^31 gives 1.
  if (whole < 2 || whole > static_cast<double>(std::numeric_limits<int>::max())) return 1;
  return static_cast<int>(whole);
}

// With a client set, the event is recorded for it; otherwise the ledger's own current client is
// used.
std::optional<std::string> ToolCall::record(const ActivityLedger::Event& event) const {
  return client_ ? ActivityLedger::shared().record(event, *client_)
                 : ActivityLedger::shared().record(event);
}

void ToolCall::recordError(const std::string& tool, const std::string& message) const {
  if (client_) {
    ActivityLedger::shared().recordError(tool, message, *client_);
  } else {
    ActivityLedger::shared().recordError(tool, message);
  }
}

void ToolCall::checkCancelled() const {
  if (cancelled()) throw ToolCallCancelled();
}

// Without a reporter nothing happens. The first report always goes, because lastProgress_ is
// empty. With no total the step is never treated as the last, so every report is throttled.
void ToolCall::progress(double done, std::optional<double> total,
                        const std::string& message) const {
  if (!reporter_) return;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    // The last step is done >= total: 10 of 10 goes even 1 ms after the previous report.
    bool last = total && done >= *total;
    if (!last && lastProgress_ && now - *lastProgress_ < kProgressInterval) return;
    lastProgress_ = now;
  }
  // Called outside the lock, so a slow reporter does not hold back other threads' throttle checks;
  // two threads may call it at once.
  reporter_(done, total, message);
}

}  // namespace zelk
