/*
 * Implements "zelk activity". It turns the --since window into a start time and reads up to
 * kMaxEvents ledger events from then. The events are printed either as one JSON array or as one
 * text line each. A line shows the time, actor, tool or kind, base, an index run's outcome, up to
 * three document names, token counts and hidden values by category.
 */
#include "companion/activity_command.h"

#include <cmath>
#include <iostream>

#include "companion/command_args.h"
#include "dashboard/insights.h"
#include "json/json_value.h"
#include "ledger/activity_ledger.h"
#include "platform/iso_date.h"
#include "platform/paths.h"

namespace zelk::companion {
namespace {

using dashboard::hiddenByCategory;

constexpr const char* kHelp =
    "zelk activity [--since 7d] [--json]: what the AI apps did with your documents\n"
    "\n"
    "One line per event: when, which app, which tool, which documents, the tokens read and\n"
    "sent, and the sensitive values hidden, by category. --since takes 30m, 12h, 7d or a date\n"
    "(2026-10-11T00:00:00Z).\n";

// More events than a person reads in a terminal; --since narrows it down.
constexpr size_t kMaxEvents = 5000;
// Documents named on an event's line before "and N more".
constexpr size_t kNamedDocuments = 3;

// Formats a ledger timestamp in local time, to the minute.
std::string localTime(double ts) { return platform::localTimeText(ts, "%Y-%m-%d %H:%M"); }

// An AI app shows its recorded client name; any actor other than "ai_app" or "you" shows as zelk.
std::string who(const ActivityLedger::StoredEvent& e) {
  if (e.actor == "ai_app") return e.clientName.value_or("an AI app");
  if (e.actor == "you") return "you";
  return "zelk";
}

}  // namespace

// Tries an ISO 8601 date first, then digits followed by m, h or d: "7d" gives now − 604800 s and
// "30m" gives now − 1800 s. At most seven digits are taken, so "9999999d" is accepted and
// "10000000d" refused. A lone unit, a sign or a space gives nullopt.
std::optional<double> sinceTime(const std::string& text, double now) {
  if (std::optional<double> date = platform::parseISO8601(text)) return date;
  if (text.size() < 2) return std::nullopt;
  double unit = 0;
  switch (text.back()) {
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  double count = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || i > 6) return std::nullopt;
    count = count * 10 + (text[i] - '0');
  }
  return now - count * unit;
}

int activityCommand(const std::vector<std::string>& words) {
  CommandArgs args(words, "zelk activity", {"--json"}, {"--since"});
  if (args.has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  args.expect(0, 0, "zelk activity [--since 7d] [--json]");
  // Without --since the window is the last seven days.
  const std::string since = args.value("--since").value_or("7d");
  std::optional<double> from = sinceTime(since, platform::now());
  if (!from) {
    throw usageError(
        "zelk activity: --since takes 30m, 12h, 7d or a date like "
        "2026-10-11T00:00:00Z, not \"" +
        since + "\"");
  }
  // kMaxEvents caps how many events the ledger returns.
  std::vector<ActivityLedger::StoredEvent> events =
      ActivityLedger::shared().events(*from, kMaxEvents);
  if (args.has("--json")) {
    JSONArray out;
    for (const auto& e : events) {
      // Absent values become JSON null rather than being left out, so every item has the same
      // keys; question, base and match quality are added only when present.
      auto optionalText = [](const std::optional<std::string>& t) {
        return t ? JSONValue(*t) : JSONValue();
      };
      auto optionalCount = [](const std::optional<long long>& n) {
        return n ? JSONValue(*n) : JSONValue();
      };
      JSONObject item{{"at", platform::iso8601(e.ts)},
                      {"actor", e.actor},
                      {"client", optionalText(e.clientName)},
                      {"kind", e.kind},
                      {"tool", optionalText(e.tool)},
                      {"documents", JSONArray(e.paths.begin(), e.paths.end())},
                      {"tokens_before", optionalCount(e.tokensBefore)},
                      {"tokens_after", optionalCount(e.tokensAfter)},
                      {"hidden", hiddenByCategory(e.detail)}};
      if (e.queryText) item["question"] = *e.queryText;
      if (e.base) item["base"] = *e.base;
      if (e.matchQuality) item["match_quality"] = *e.matchQuality;
      out.push_back(std::move(item));
    }
    std::cout << JSONValue(std::move(out)).encode(JSONValue::Slashes::plain) << "\n";
    return kExitOK;
  }
  if (events.empty()) {
    std::cout << "No activity since " << localTime(*from) << ".\n";
    return kExitOK;
  }
  for (const auto& e : events) {
    std::string line = localTime(e.ts) + "  " + who(e) + "  " + e.tool.value_or(e.kind);
    if (e.base) line += "  base \"" + *e.base + "\"";
    // Index runs carry their base, outcome and file count in the detail. Missing or non-string
    // fields print as empty text, and a count of 1 prints as "1 document".
    if (e.kind == "index_run") {
      auto text = [&](const char* key) {
        auto it = e.detail.find(key);
        return it != e.detail.end() && it->second.isString() ? *it->second.string() : std::string();
      };
      line += "  \"" + text("base") + "\" " + text("outcome");
      if (auto files = e.detail.find("files");
          files != e.detail.end() && files->second.isNumber()) {
        long long count = std::llround(*files->second.number());
        line += ", " + std::to_string(count) + (count == 1 ? " document" : " documents");
      }
    }
    for (size_t i = 0; i < e.paths.size() && i < kNamedDocuments; ++i) {
      line += (i == 0 ? "  " : ", ") + platform::lastPathComponent(e.paths[i]);
    }
    // With five paths, three names print, followed by " and 2 more".
    if (e.paths.size() > kNamedDocuments) {
      line += " and " + std::to_string(e.paths.size() - kNamedDocuments) + " more";
    }
    // A missing side prints "?", as in "1200 -> ? tokens".
    if (e.tokensBefore || e.tokensAfter) {
      line += "  " + (e.tokensBefore ? std::to_string(*e.tokensBefore) : std::string("?")) +
              " -> " + (e.tokensAfter ? std::to_string(*e.tokensAfter) : std::string("?")) +
              " tokens";
    }
    JSONObject hidden = hiddenByCategory(e.detail);
    if (!hidden.empty()) {
      line += "  hidden:";
      for (const auto& [category, count] : hidden) {
        // Each hidden count is rounded to the nearest whole number.
        line += " " + category + " " + std::to_string(std::llround(*count.number()));
      }
    }
    std::cout << line << "\n";
  }
  return kExitOK;
}

}  // namespace zelk::companion
