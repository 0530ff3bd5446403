// What the AI apps did over the last days, from the activity ledger read on a read-only
// connection of its own: calls, documents and tokens by day and by app, the values hidden by
// category, and the latest calls. Only what the ledger recorded is counted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace zelk::dashboard {

class Insights {
 public:
  // A week shows what the apps read lately; a quarter is the most a chart of days stays legible.
  static constexpr int kDefaultDays = 7;
  static constexpr int kMaxDays = 90;
  // The latest calls listed with their documents: a screenful.
  static constexpr size_t kLatestCalls = 50;
  // Events read for one answer at most; a ledger past this in the window is counted from its
  // newest events and says so ("truncated").
  static constexpr size_t kMaxEvents = 200'000;

  struct Figures {
    long long calls = 0;
    long long documents = 0;   // document reads (a document read twice counts twice)
    long long tokensRead = 0;  // estimated tokens of what was read
    long long tokensSent = 0;  // estimated tokens sent to the app

    Figures& operator+=(const Figures& other) {
      calls += other.calls;
      documents += other.documents;
      tokensRead += other.tokensRead;
      tokensSent += other.tokensSent;
      return *this;
    }
  };
  struct Call {
    double ts = 0;
    std::string app, kind, tool;
    std::vector<std::string> documents;
    std::string question, base, matchQuality;
    std::optional<long long> tokensBefore, tokensAfter;
    JSONObject hidden;
  };

  // Days (local dates, "2026-12-13"), oldest first; apps by calls, most first.
  std::vector<std::string> days;
  std::vector<std::string> apps;
  std::map<std::pair<size_t, std::string>, Figures> byDayApp;  // (day index, app)
  Figures totals;
  std::map<std::string, long long> hiddenCounts;  // by category
  std::vector<Call> latest;                       // newest first
  bool ledgerFound = false;
  bool truncated = false;
  double from = 0;  // start of the first day, seconds since 1970

  // The last `days` days up to `now`, read from the ledger at `ledgerPath` (read-only; a missing
  // or unreadable ledger gives empty figures and ledgerFound false).
  static Insights read(const std::string& ledgerPath, int days, double now);

  Figures dayFigures(size_t day) const;
  Figures appFigures(const std::string& app) const;
  JSONObject toJSON() const;
};

// Counts by category from an event's detail: {"redactions": {"ssn": 2}} as the file tools keep
// it, or {"redactions": {"hidden_by_type": {...}}} as the browser bridge and table tool do.
JSONObject hiddenByCategory(const JSONObject& detail);

}  // namespace zelk::dashboard
