/*
 * Answers the dashboard's HTTP requests. handle splits the target into a path and a query, serves
 * the built-in page files and the SVG charts, and routes /api/ paths by their percent-decoded
 * segments to one handler per resource. Handlers read bases.json, the activity ledger and the
 * preferences file afresh on each request, and answer with a DashboardResponse built by json or
 * error. A Refusal thrown by any API handler becomes a 409 carrying its message. Index builds
 * started from the page go through the member reindexer_, whose status is merged with the shared
 * BaseIndexer's marker when bases are listed.
 */
#include "dashboard/dashboard_api.h"

#include <cmath>
#include <ctime>

#include "bases/base_manager.h"
#include "dashboard/bar_chart.h"
#include "dashboard/bases_file.h"
#include "dashboard/dashboard_assets.h"
#include "dashboard/insights.h"
#include "dashboard/proposal_answers.h"
#include "index/base_indexer.h"
#include "ledger/activity_ledger.h"
#include "platform/iso_date.h"
#include "sensitive/sensitive_category.h"
#include "sensitive/sensitive_rules.h"
#include "settings/zelk_shared.h"

namespace zelk::dashboard {
namespace {

// Skipped files listed per base; the rest are counted.
constexpr size_t kListedSkipped = 200;

// Assumes the path starts with '/' and skips it. "/api/bases" gives {"api", "bases"}, while a
// trailing slash adds an empty last segment: "/api/bases/" gives {"api", "bases", ""}, which
// routes to baseAction with an empty id and so to a 404.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" only when both following characters are hex digits; a lone or malformed '%' is
// kept as it is. '+' becomes a space, as in form encoding, and this is applied to path segments as
// well as query values.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      out += char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// days=N within [1, kMaxDays]; the default without it; nullopt when it is not a number.
std::optional<int> daysOf(const std::string& query) {
  std::optional<std::string> text = queryValue(query, "days");
  if (!text) return Insights::kDefaultDays;
  // Rejecting more than four digits keeps the accumulated int far from overflow before the range
  // check. For example, "0007" is accepted as 7, and "12345" is refused outright.
  if (text->empty() || text->size() > 4) return std::nullopt;
  int days = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    days = days * 10 + (c - '0');
  }
  if (days < 1 || days > Insights::kMaxDays) return std::nullopt;
  return days;
}

const std::string* textMember(const JSONValue& body, const char* key) {
  const JSONValue* value = body.find(key);
  return value ? value->string() : nullptr;
}

JSONValue optionalText(const std::optional<std::string>& text) {
  return text ? JSONValue(*text) : JSONValue();
}

JSONObject proposalJSON(const ActivityLedger::Proposal& p) {
  return JSONObject{{"id", p.id},
                    {"name", p.name},
                    {"description", optionalText(p.description)},
                    {"paths", JSONArray(p.paths.begin(), p.paths.end())},
                    {"reason", optionalText(p.reason)},
                    {"client", optionalText(p.client)},
                    {"proposed_at", platform::iso8601(p.at)}};
}

const Base* baseWithID(const std::vector<Base>& bases, const std::string& id) {
  for (const Base& base : bases) {
    if (base.id == id) return &base;
  }
  return nullptr;
}

}  // namespace

// Returns the first pair whose key matches exactly. Keys are compared without decoding. A bare
// "key" with no '=' yields an empty string, which daysOf then refuses.
std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1));
    }
    start = amp + 1;
  }
  return std::nullopt;
}

DashboardResponse DashboardResponse::error(int status, const std::string& message) {
  return json(JSONObject{{"error", message}}, status);
}

DashboardResponse DashboardResponse::json(const JSONValue& value, int status) {
  DashboardResponse response;
  response.status = status;
  response.body = value.encode(JSONValue::Slashes::plain);
  return response;
}

DashboardResponse DashboardAPI::handle(const std::string& method, const std::string& target,
                                       const std::string& bodyText) {
  size_t mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  // HEAD is answered exactly like GET, body included.
  const bool get = method == "GET" || method == "HEAD";

  if (path == "/" || path == "/index.html" || path == "/app.js" || path == "/app.css") {
    if (!get) return DashboardResponse::error(405, "Use GET for the page.");
    // "/" and "/index.html" both look up the asset stored under "/".
    const DashboardAsset* asset = findAsset(path == "/index.html" ? "/" : path);
    if (!asset) return DashboardResponse::error(404, "This build has no " + path + ".");
    DashboardResponse response;
    response.contentType = asset->contentType;
    response.body = asset->text;
    return response;
  }
  if (path == "/favicon.ico") {  // browsers ask for one; the page has none
    DashboardResponse none;
    none.status = 204;
    none.contentType = "image/x-icon";
    return none;
  }
  if (path.rfind("/charts/", 0) == 0) {
    if (!get) return DashboardResponse::error(405, "Use GET for a chart.");
    return chart(path.substr(8), query);
  }
  if (path.rfind("/api/", 0) != 0) {
    return DashboardResponse::error(404, "Nothing is at " + path + "; open / for the dashboard.");
  }

  JSONValue body;
  // The body is parsed only for methods other than GET and HEAD. An empty body leaves `body` as a
  // default value, so handlers that look up members find none and answer 400.
  if (!get && !bodyText.empty()) {
    try {
      body = JSONValue::parse(bodyText);
    } catch (const std::exception&) {
      return DashboardResponse::error(400, "The request body is not JSON; send a JSON object.");
    }
  }
  std::vector<std::string> parts = split(path);  // "api", ...
  for (std::string& part : parts) part = percentDecoded(part);
  // Only Refusal is caught here. Any other exception thrown by a handler leaves handle.
  try {
    if (parts.size() == 2 && parts[1] == "insights") {
      if (!get) return DashboardResponse::error(405, "Use GET for /api/insights.");
      return insights(query);
    }
    if (parts.size() == 2 && parts[1] == "bases") {
      if (get) return bases();
      if (method == "POST") return addBase(body);
      return DashboardResponse::error(405, "Use GET or POST for /api/bases.");
    }
    // Three segments address one base ("/api/bases/ID") and four address an action on it
    // ("/api/bases/ID/rename"). The id is matched against stored ids, not names.
    if (parts.size() >= 3 && parts.size() <= 4 && parts[1] == "bases") {
      return baseAction(method, parts[2], parts.size() == 4 ? parts[3] : "", body);
    }
    if (parts.size() == 2 && parts[1] == "proposals") {
      if (!get) return DashboardResponse::error(405, "Use GET for /api/proposals.");
      return proposals();
    }
    if (parts.size() == 4 && parts[1] == "proposals") {
      if (method != "POST") return DashboardResponse::error(405, "Use POST to answer a proposal.");
      return answerProposal(parts[2], parts[3], body);
    }
    if (parts.size() == 2 && parts[1] == "settings") {
      if (get) return settings();
      if (method == "PUT") return putSettings(body);
      return DashboardResponse::error(405, "Use GET or PUT for /api/settings.");
    }
  } catch (const Refusal& refusal) {
    return DashboardResponse::error(409, refusal.what());
  }
  return DashboardResponse::error(404, "No API at " + path +
                                           "; see /api/insights, /api/bases, "
                                           "/api/proposals and /api/settings.");
}

ActivityLedger& DashboardAPI::ledger() const {
  // A ledger given in the options takes the place of the shared one. Insights still read from
  // options_.ledgerPath.
  return options_.ledger ? *options_.ledger : ActivityLedger::shared();
}

DashboardResponse DashboardAPI::insights(const std::string& query) {
  std::optional<int> days = daysOf(query);
  if (!days) {
    return DashboardResponse::error(400, "days is a whole number from 1 to " +
                                             std::to_string(Insights::kMaxDays) +
                                             "; ask again with, for example, ?days=7.");
  }
  JSONObject out = Insights::read(options_.ledgerPath, *days, platform::now()).toJSON();
  out["ledger"] = options_.ledgerPath;
  return DashboardResponse::json(JSONValue(std::move(out)));
}

DashboardResponse DashboardAPI::chart(const std::string& name, const std::string& query) {
  static const char* kMetrics[] = {"calls", "documents", "tokens"};
  std::string metric, by;
  // The name must match one of the six combinations exactly. For example, "tokens-by-app.svg"
  // gives metric "tokens" and by "app".
  for (const char* m : kMetrics) {
    for (const char* b : {"day", "app"}) {
      if (name == std::string(m) + "-by-" + b + ".svg") {
        metric = m;
        by = b;
      }
    }
  }
  if (metric.empty()) {
    return DashboardResponse::error(
        404, "No chart " + name + "; the charts are {calls|documents|tokens}-by-{day|app}.svg.");
  }
  std::optional<int> days = daysOf(query);
  if (!days) {
    return DashboardResponse::error(
        400, "days is a whole number from 1 to " + std::to_string(Insights::kMaxDays) + ".");
  }
  Insights data = Insights::read(options_.ledgerPath, *days, platform::now());
  // The "tokens" metric charts tokensSent.
  auto value = [&](const Insights::Figures& f) {
    if (metric == "calls") return double(f.calls);
    if (metric == "documents") return double(f.documents);
    return double(f.tokensSent);
  };
  BarChart chart;
  std::string what = metric == "calls"       ? "Calls"
                     : metric == "documents" ? "Documents read"
                                             : "Tokens sent";
  if (by == "day") {
    chart.title = what + " by day";
    // By day, each AI app is a series and each day a category. A day on which an app has no
    // figures gets 0, so every row has one value per app.
    chart.series = data.apps;
    for (size_t d = 0; d < data.days.size(); ++d) {
      chart.categories.push_back(data.days[d].substr(5));  // "12-13"
      std::vector<double> row;
      for (const std::string& app : data.apps) {
        auto it = data.byDayApp.find({d, app});
        row.push_back(it == data.byDayApp.end() ? 0 : value(it->second));
      }
      chart.values.push_back(std::move(row));
    }
  } else {
    chart.title = what + " by AI app";
    // By app there is a single series named after the metric, with one bar per app from that app's
    // totals over the period.
    chart.series = {what};
    for (const std::string& app : data.apps) {
      chart.categories.push_back(app);
      chart.values.push_back({value(data.appFigures(app))});
    }
  }
  DashboardResponse response;
  response.contentType = "image/svg+xml";
  response.body = chart.svg();
  return response;
}

DashboardResponse DashboardAPI::bases() {
  std::vector<Base> all = loadBases();
  BaseIndexer& indexer = BaseIndexer::shared();
  JSONArray out;
  for (const Base& base : all) {
    BaseManager::Resolution listing = BaseManager::resolve(base);
    std::shared_ptr<const BaseIndex> index = indexer.load(base.id);
    const std::vector<SkippedFile>& skipped =
        index && index->skippedFiles ? *index->skippedFiles : listing.skipped;
    JSONArray skippedList;
    for (size_t i = 0; i < skipped.size() && i < kListedSkipped; ++i) {
      skippedList.push_back(
          JSONObject{{"file", skipped[i].filename}, {"reason", skipped[i].reason}});
    }
    JSONObject item{{"id", base.id},
                    {"name", base.name},
                    {"description", optionalText(base.description)},
                    {"paths", JSONArray(base.paths.begin(), base.paths.end())},
                    {"documents", JSONValue((long long)listing.files.size())},
                    {"indexed", index != nullptr},
                    {"skipped_count", JSONValue((long long)skipped.size())},
                    {"skipped", std::move(skippedList)}};
    // "documents" counts files the live listing finds now, while documents_indexed counts what the
    // stored index holds, so the two can differ until a rebuild.
    if (index) {
      item["documents_indexed"] = (long long)index->entries.size();
      item["indexed_at"] = platform::iso8601(index->indexedAt);
    }
    std::optional<Reindexer::Status> mine = reindexer_.status(base.id);
    std::optional<BaseIndexer::Status> marker = indexer.indexingStatus(base.id);
    // A build run by this dashboard takes precedence and reports its own phase. Otherwise only the
    // shared marker is known, reported with phase "passages" and by_dashboard false.
    if ((mine && mine->running) || marker) {
      JSONObject now{{"by_dashboard", mine && mine->running}};
      if (mine && mine->running) {
        now["phase"] = mine->phase;
        now["done"] = mine->done;
        now["total"] = mine->total;
      } else {
        now["phase"] = "passages";
        now["done"] = marker->done;
        now["total"] = marker->total;
      }
      item["indexing"] = std::move(now);
    }
    // last_build is shown only once this dashboard's build for the base is no longer running.
    if (mine && !mine->running) item["last_build"] = mine->outcome;
    out.push_back(std::move(item));
  }
  return DashboardResponse::json(JSONObject{{"bases", std::move(out)}});
}

DashboardResponse DashboardAPI::addBase(const JSONValue& body) {
  const std::string* name = textMember(body, "name");
  const JSONValue* paths = body.find("paths");
  // A missing name, a missing or non-array paths, or an empty array are all refused with the same
  // 400 before bases.json is read.
  if (!name || !paths || !paths->array() || paths->array()->empty()) {
    return DashboardResponse::error(
        400, "Send {\"name\": ..., \"paths\": [folders or files]} to add a base.");
  }
  std::vector<std::string> list;
  for (const JSONValue& path : *paths->array()) {
    if (!path.string()) return DashboardResponse::error(400, "Each path is a text.");
    list.push_back(*path.string());
  }
  // Refusals from the file layer, such as a taken name or a missing path, reach handle and become
  // a 409.
  Base base = dashboard::addBase(*name, list);
  return DashboardResponse::json(
      JSONObject{{"id", base.id},
                 {"name", base.name},
                 {"documents", JSONValue((long long)BaseManager::resolve(base).files.size())}},
      201);
}

DashboardResponse DashboardAPI::baseAction(const std::string& method, const std::string& id,
                                           const std::string& action, const JSONValue& body) {
  std::vector<Base> all = loadBases();
  const Base* base = baseWithID(all, id);
  if (!base) {
    return DashboardResponse::error(
        404, "No base has the id " + id + "; reload the page to see the bases there are.");
  }
  if (action.empty()) {
    if (method != "DELETE") return DashboardResponse::error(405, "Use DELETE to remove a base.");
    // This checks builds started by this dashboard. removeBase separately refuses while the shared
    // indexer's marker shows a build.
    if (std::optional<Reindexer::Status> s = reindexer_.status(id); s && s->running) {
      throw Refusal("the index of \"" + base->name +
                    "\" is being built right now; stop that build, then remove the base");
    }
    // Removal goes by the base's current name. removeBase then deletes the index files only if no
    // other record shares the id.
    RemovedBase removed = removeBase(base->name);
    return DashboardResponse::json(
        JSONObject{{"removed", removed.base.name}, {"index_deleted", removed.indexDeleted}});
  }
  if (method != "POST") return DashboardResponse::error(405, "Use POST for " + action + ".");
  if (action == "rename") {
    const std::string* name = textMember(body, "name");
    if (!name) return DashboardResponse::error(400, "Send {\"name\": the new name}.");
    std::string old = renameBase(base->name, *name);
    // Returns the trimmed name, which is the one renameBase stored.
    return DashboardResponse::json(JSONObject{{"renamed", old}, {"name", checkedBaseName(*name)}});
  }
  if (action == "reindex") {
    // start returns false when a build of this base is already running here.
    if (!reindexer_.start(*base)) {
      return DashboardResponse::error(
          409, "\"" + base->name + "\" is being indexed already; wait for it or stop it.");
    }
    return DashboardResponse::json(JSONObject{{"indexing", base->name}}, 202);
  }
  if (action == "stop") {
    if (!reindexer_.stop(id)) {
      return DashboardResponse::error(
          409, "No build of \"" + base->name + "\" started here is running; nothing to stop.");
    }
    return DashboardResponse::json(JSONObject{{"stopping", base->name}}, 202);
  }
  return DashboardResponse::error(404, "A base takes rename, reindex or stop, not " + action + ".");
}

DashboardResponse DashboardAPI::proposals() {
  JSONArray out;
  for (const auto& p : ProposalAnswers::pending(ledger())) {
    out.push_back(proposalJSON(p));
  }
  return DashboardResponse::json(JSONObject{{"proposals", std::move(out)}});
}

DashboardResponse DashboardAPI::answerProposal(const std::string& id, const std::string& action,
                                               const JSONValue& body) {
  if (action != "approve" && action != "decline") {
    return DashboardResponse::error(404,
                                    "A proposal takes approve or decline, not " + action + ".");
  }
  ActivityLedger& ledger = this->ledger();
  ActivityLedger::Proposal proposal;
  try {
    // A Refusal from find means no waiting proposal has this id, so it is answered as a 404
    // instead of a 409.
    proposal = ProposalAnswers::find(ledger, id);
  } catch (const Refusal&) {
    return DashboardResponse::error(
        404, "No proposal waiting has the id " + id +
                 "; it may have been answered already. Reload the page to see those waiting.");
  }
  if (action == "decline") {
    ProposalAnswers::decline(ledger, proposal);
    return DashboardResponse::json(JSONObject{{"declined", proposal.id}});
  }
  std::optional<std::string> name;
  // A name in the body, when it is text, overrides the proposed one. Otherwise approve receives
  // nullopt.
  if (const std::string* given = textMember(body, "name")) name = *given;
  ProposalAnswers::Approved approved = ProposalAnswers::approve(ledger, proposal, name);
  // Approval is followed at once by a build of the new base's index. The response lists under
  // left_out the paths that approve reports as gone.
  reindexer_.start(approved.base);
  return DashboardResponse::json(
      JSONObject{{"approved", proposal.id},
                 {"base", approved.base.name},
                 {"base_id", approved.base.id},
                 {"left_out", JSONArray(approved.gone.begin(), approved.gone.end())}});
}

DashboardResponse DashboardAPI::settings() {
  const std::string path = ZelkShared::prefsURL();
  JSONObject stored = PrefsFile::read(path);
  JSONObject values;
  JSONArray set;
  for (const PrefsFile::Key& key : PrefsFile::keys()) {
    values[key.name] = key.current();
    // "values" holds every key's current value, while "set" lists only the keys written in the
    // preferences file. This lets the page tell stored values from defaults.
    if (stored.count(key.name)) set.push_back(key.name);
  }
  SensitiveRules rules = SensitiveRules::fromSettings(ZelkShared::sensitiveRules(), "labeled");
  SensitiveRules defaults = SensitiveRules::defaults();
  std::map<std::string, std::string> chosen = ZelkShared::sensitiveRules();
  JSONArray categories;
  for (SensitiveCategory c : allSensitiveCategories()) {
    std::string name(toString(c));
    auto it = chosen.find(name);
    // A stored "flag" is honoured as redact by the tools today; the page shows what is stored.
    std::string action =
        it != chosen.end() ? it->second : std::string(toString(rules.actionFor(c)));
    categories.push_back(JSONObject{{"category", name},
                                    {"label", std::string(placeholderLabel(c))},
                                    {"action", action},
                                    {"default", std::string(toString(defaults.actionFor(c)))}});
  }
  std::vector<std::string> styles = PrefsFile::placeholderStyles();
  std::vector<std::string> actions = PrefsFile::actions();
  return DashboardResponse::json(
      JSONObject{{"path", path},
                 {"values", std::move(values)},
                 {"set", std::move(set)},
                 {"categories", std::move(categories)},
                 {"placeholder_styles", JSONArray(styles.begin(), styles.end())},
                 {"actions", JSONArray(actions.begin(), actions.end())}});
}

DashboardResponse DashboardAPI::putSettings(const JSONValue& body) {
  const JSONObject* changes = body.object();
  if (!changes || changes->empty()) {
    return DashboardResponse::error(
        400, "Send a JSON object of the settings to change, {\"key\": value}; null unsets one.");
  }
  const std::string path = ZelkShared::prefsURL();
  JSONObject prefs = PrefsFile::read(path);
  // Every change is checked before any is written: a refused one leaves the file as it was.
  try {
    for (const auto& [name, value] : *changes) {
      // require throws a Refusal for an unknown key, so an unknown name also aborts the whole
      // change before anything is written.
      const PrefsFile::Key& key = PrefsFile::require(name);
      if (value.isNull()) {
        // A null value removes the key from the file, so the setting falls back to its default.
        prefs.erase(name);
      } else {
        prefs[name] = PrefsFile::checked(key, value, options_.endpointCheck);
      }
    }
  } catch (const Refusal& refusal) {
    return DashboardResponse::error(
        400, std::string(refusal.what()) + ". Nothing was changed; correct it and save again.");
  }
  PrefsFile::write(path, prefs);
  // Answers with the settings read back after the write, so the page shows what the file now
  // holds.
  return settings();
}

}  // namespace zelk::dashboard
