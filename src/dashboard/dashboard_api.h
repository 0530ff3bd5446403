// The dashboard's JSON API and its pages, behind the server's checks (token, Host, Origin): one
// request's method, target and body in, one response out.
//
//   GET  /api/insights[?days=N]         calls, documents and tokens by day and app; latest calls
//   GET  /api/bases                     bases with folders, documents, index state, skipped files
//   POST /api/bases                     {"name", "paths"}: a new base
//   POST /api/bases/{id}/rename         {"name"}
//   DELETE /api/bases/{id}              the base and its index
//   POST /api/bases/{id}/reindex|stop   a build in the background, or its stop
//   GET  /api/proposals                 the waiting proposals
//   POST /api/proposals/{id}/approve    [{"name"}]: the base, then its index in the background
//   POST /api/proposals/{id}/decline
//   GET  /api/settings, PUT /api/settings  prefs.json ({key: value}, null unsets a key)
//   GET  /charts/{calls|documents|tokens}-by-{day|app}.svg[?days=N]
//   GET  /, /app.js, /app.css           the page
//
// Threads: handle() is called by the server's one thread; the builds it starts run on their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/prefs_file.h"
#include "dashboard/reindexer.h"
#include "json/json_value.h"
#include "ledger/activity_ledger.h"

namespace zelk::dashboard {

// The value of `key` in a query string ("days=3&x=1", without the "?"), percent-decoded;
// nullopt when the key is not there.
std::optional<std::string> queryValue(const std::string& query, const std::string& key);

struct DashboardResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the server's own

  // {"error": message} with the status.
  static DashboardResponse error(int status, const std::string& message);
  static DashboardResponse json(const JSONValue& value, int status = 200);
};

class DashboardAPI {
 public:
  struct Options {
    std::string ledgerPath;                  // read-only here; decisions go through the ledger
    PrefsFile::EndpointCheck endpointCheck;  // judgeEndpoint's check
    ActivityLedger* ledger = nullptr;        // where decisions are written; nullptr: shared()
  };
  explicit DashboardAPI(Options options) : options_(std::move(options)) {}

  // target: the path with its query ("/api/insights?days=3").
  DashboardResponse handle(const std::string& method, const std::string& target,
                           const std::string& body);

 private:
  DashboardResponse insights(const std::string& query);
  DashboardResponse chart(const std::string& name, const std::string& query);
  DashboardResponse bases();
  DashboardResponse addBase(const JSONValue& body);
  DashboardResponse baseAction(const std::string& method, const std::string& id,
                               const std::string& action, const JSONValue& body);
  DashboardResponse proposals();
  DashboardResponse answerProposal(const std::string& id, const std::string& action,
                                   const JSONValue& body);
  DashboardResponse settings();
  DashboardResponse putSettings(const JSONValue& body);

  ActivityLedger& ledger() const;

  Options options_;
  Reindexer reindexer_;
};

}  // namespace zelk::dashboard
