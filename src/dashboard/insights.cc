/*
 * Reads the activity ledger's SQLite database read-only and sums the AI apps' calls over the last
 * N local days. The results are figures per day and app, totals, hidden counts by category and the
 * newest calls; toJSON turns them into the insights answer. read lists the days first, so a
 * missing or unreadable ledger still yields the window with no figures. It then maps each event's
 * documents before walking the events newest first. dayFigures and appFigures sum byDayApp on
 * demand.
 */
#include "dashboard/insights.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "platform/iso_date.h"

namespace zelk::dashboard {
namespace {

// A writer holding the ledger (another zelk-mcp, the desktop app) is waited for this long.
constexpr int kBusyMillis = 3000;

std::string localDay(double ts) { return platform::localTimeText(ts, "%Y-%m-%d"); }

// Local midnight `back` days before the day of `now`.
double dayStart(double now, int back) {
  time_t seconds = time_t(now);
  tm local{};
  localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_mday -= back;
  local.tm_isdst = -1;
  return double(mktime(&local));
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // A NULL column reads as an empty string.
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

std::optional<long long> columnInteger(sqlite3_stmt* statement, int column) {
  // NULL stays distinct from 0, so an unknown token count ends up as null in the JSON.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement, column);
}

class ReadOnlyDB {
 public:
  explicit ReadOnlyDB(const std::string& path) {
    // A failed open can still leave a handle, so it is closed and db_ set to null, which callers
    // test. The busy timeout makes reads wait up to kBusyMillis for another writer.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyMillis);
  }
  ~ReadOnlyDB() { sqlite3_close(db_); }
  ReadOnlyDB(const ReadOnlyDB&) = delete;
  ReadOnlyDB& operator=(const ReadOnlyDB&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Query {
 public:
  Query(sqlite3* db, const char* sql) {
    // A statement that fails to prepare stays null; step then returns false, so loops over it see
    // no rows.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Query() { sqlite3_finalize(statement_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  bool step() { return statement_ && sqlite3_step(statement_) == SQLITE_ROW; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

// Reads detail.redactions, using its hidden_by_type object when there is one and the redactions
// object itself otherwise; only positive numbers are kept. Example:
// {"redactions":{"hidden_by_type":{"email":2,"phone":0}}} gives {"email":2}.
JSONObject hiddenByCategory(const JSONObject& detail) {
  JSONObject out;
  auto it = detail.find("redactions");
  if (it == detail.end() || !it->second.isObject()) return out;
  const JSONObject* counts = it->second.object();
  if (const JSONValue* nested = it->second.find("hidden_by_type"); nested && nested->isObject()) {
    counts = nested->object();
  }
  for (const auto& [category, count] : *counts) {
    if (count.isNumber() && *count.number() > 0) out[category] = count;
  }
  return out;
}

Insights Insights::read(const std::string& ledgerPath, int dayCount, double now) {
  Insights out;
  // Days outside 1 to kMaxDays are clamped; from is then local midnight of the oldest day.
  dayCount = std::clamp(dayCount, 1, kMaxDays);
  out.from = dayStart(now, dayCount - 1);
  std::unordered_map<std::string, size_t> dayIndex;
  for (int i = 0; i < dayCount; ++i) {
    // Noon of each day names it whatever the daylight-saving shifts between.
    std::string day = localDay(dayStart(now, dayCount - 1 - i) + 12 * 3600);
    dayIndex[day] = out.days.size();
    out.days.push_back(day);
  }
  struct stat st {};
  // With no ledger file, or one that won't open or prepare, ledgerFound stays false and only the
  // day list is filled.
  if (::stat(ledgerPath.c_str(), &st) != 0) return out;
  ReadOnlyDB db(ledgerPath);
  if (!db.get()) return out;

  // Newest first, so that a window past the bound keeps its latest events. A "use" event is the
  // credit a read of an AI-ready copy passes to its original, written beside the read itself: it
  // is no call of its own.
  Query events(db.get(),
               "SELECT id, ts, COALESCE(client_name, ''), kind, COALESCE(tool, ''), "
               "tokens_before, tokens_after, COALESCE(query_text, ''), COALESCE(base, ''), "
               "COALESCE(match_quality, ''), detail FROM events "
               "WHERE actor = 'ai_app' AND kind <> 'use' AND ts >= ?1 ORDER BY ts DESC LIMIT ?2");
  Query documents(db.get(),
                  "SELECT d.event_id, COALESCE(d.path, d.doc_id, '') FROM documents d "
                  "JOIN events e ON e.id = d.event_id WHERE e.actor = 'ai_app' AND e.kind <> 'use' "
                  "AND e.ts >= ?1");
  if (!events.get() || !documents.get()) return out;
  out.ledgerFound = true;

  // Documents keyed by their event's id as text; a document with no path falls back to its doc_id.
  std::unordered_map<std::string, std::vector<std::string>> paths;
  sqlite3_bind_double(documents.get(), 1, out.from);
  while (documents.step()) {
    paths[columnText(documents.get(), 0)].push_back(columnText(documents.get(), 1));
  }

  sqlite3_bind_double(events.get(), 1, out.from);
  // One row past the bound is asked for, so its arrival marks the window as truncated without
  // being counted.
  sqlite3_bind_int64(events.get(), 2, sqlite3_int64(kMaxEvents) + 1);
  std::map<std::string, long long> callsByApp;
  size_t seen = 0;
  while (events.step()) {
    if (++seen > kMaxEvents) {
      out.truncated = true;
      break;
    }
    sqlite3_stmt* row = events.get();
    Call call;
    call.ts = sqlite3_column_double(row, 1);
    call.app = columnText(row, 2);
    if (call.app.empty()) call.app = "unknown app";
    call.kind = columnText(row, 3);
    call.tool = columnText(row, 4);
    call.tokensBefore = columnInteger(row, 5);
    call.tokensAfter = columnInteger(row, 6);
    call.question = columnText(row, 7);
    call.base = columnText(row, 8);
    call.matchQuality = columnText(row, 9);
    // A detail that won't parse leaves the call with no hidden counts.
    try {
      JSONValue detail = JSONValue::parse(columnText(row, 10));
      if (const JSONObject* object = detail.object()) {
        call.hidden = dashboard::hiddenByCategory(*object);
      }
    } catch (const std::exception&) {
    }
    if (auto it = paths.find(columnText(row, 0)); it != paths.end()) call.documents = it->second;

    // Each event counts as one call; a missing token count adds 0 to the sums.
    const Figures figures{1, (long long)call.documents.size(), call.tokensBefore.value_or(0),
                          call.tokensAfter.value_or(0)};
    // An event whose local day is not in the list, such as one stamped after today, still counts
    // in the totals and its app's call count.
    auto day = dayIndex.find(localDay(call.ts));
    if (day != dayIndex.end()) out.byDayApp[{day->second, call.app}] += figures;
    out.totals += figures;
    callsByApp[call.app] += 1;
    for (const auto& [category, count] : call.hidden) {
      out.hiddenCounts[category] += std::llround(*count.number());
    }
    // Rows come newest first, so these are the kLatestCalls newest calls.
    if (out.latest.size() < kLatestCalls) out.latest.push_back(std::move(call));
  }
  for (const auto& [app, calls] : callsByApp) out.apps.push_back(app);
  // Most calls first; ties keep the map's alphabetical order because the sort is stable.
  std::stable_sort(
      out.apps.begin(), out.apps.end(),
      [&](const std::string& a, const std::string& b) { return callsByApp[a] > callsByApp[b]; });
  return out;
}

// Sums every app's figures for one day index by scanning byDayApp.
Insights::Figures Insights::dayFigures(size_t day) const {
  Figures sum;
  for (const auto& [key, f] : byDayApp) {
    if (key.first == day) sum += f;
  }
  return sum;
}

Insights::Figures Insights::appFigures(const std::string& app) const {
  Figures sum;
  for (const auto& [key, f] : byDayApp) {
    if (key.second == app) sum += f;
  }
  return sum;
}

namespace {

JSONObject figuresJSON(const Insights::Figures& f) {
  return JSONObject{{"calls", f.calls},
                    {"documents", f.documents},
                    {"tokens_read", f.tokensRead},
                    {"tokens_sent", f.tokensSent}};
}

JSONValue optionalCount(const std::optional<long long>& n) {
  return n ? JSONValue(*n) : JSONValue();
}

}  // namespace

// Every day in the window appears, with zero figures when it had no calls. A day's by_app holds
// only the apps it had calls from, and tokens are null where the ledger recorded none.
JSONObject Insights::toJSON() const {
  JSONArray dayList;
  for (size_t i = 0; i < days.size(); ++i) {
    JSONObject day = figuresJSON(dayFigures(i));
    day["day"] = days[i];
    JSONObject perApp;
    for (const std::string& app : apps) {
      auto it = byDayApp.find({i, app});
      if (it != byDayApp.end()) perApp[app] = figuresJSON(it->second);
    }
    day["by_app"] = std::move(perApp);
    dayList.push_back(std::move(day));
  }
  JSONArray appList;
  for (const std::string& app : apps) {
    JSONObject item = figuresJSON(appFigures(app));
    item["app"] = app;
    appList.push_back(std::move(item));
  }
  JSONObject hidden;
  long long hiddenTotal = 0;
  for (const auto& [category, count] : hiddenCounts) {
    hidden[category] = count;
    hiddenTotal += count;
  }
  JSONArray calls;
  for (const Call& c : latest) {
    calls.push_back(JSONObject{{"at", platform::iso8601(c.ts)},
                               {"app", c.app},
                               {"kind", c.kind},
                               {"tool", c.tool},
                               {"documents", JSONArray(c.documents.begin(), c.documents.end())},
                               {"question", c.question},
                               {"base", c.base},
                               {"match_quality", c.matchQuality},
                               {"tokens_read", optionalCount(c.tokensBefore)},
                               {"tokens_sent", optionalCount(c.tokensAfter)},
                               {"hidden", c.hidden}});
  }
  JSONObject totalsJSON = figuresJSON(totals);
  totalsJSON["hidden"] = hiddenTotal;
  return JSONObject{{"days", JSONValue((long long)days.size())},
                    {"from", platform::iso8601(from)},
                    {"ledger_found", ledgerFound},
                    {"truncated", truncated},
                    {"totals", std::move(totalsJSON)},
                    {"by_day", std::move(dayList)},
                    {"by_app", std::move(appList)},
                    {"hidden_by_category", std::move(hidden)},
                    {"latest", std::move(calls)}};
}

}  // namespace zelk::dashboard
