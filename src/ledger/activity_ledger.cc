/*
 * Records tool activity in a local SQLite database and reads it back. The shown entry points that
 * touch the database run their work synchronously on queue_, so the connection and the pause
 * deadline are used by one task at a time. A write opens the database lazily, puts the event, its
 * documents and any derived copy-use events in one immediate transaction, and rolls back on any
 * failure. When SQLite still reports another connection's lock after its busy time-out, failed()
 * sets a pause. During the pause openIfNeeded refuses, so callers get nullopt or empty results
 * instead of waiting again. A successful write sends change notifications, both in the process and
 * system-wide.
 */
#include "ledger/activity_ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unicode/brkiter.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <map>
#include <thread>
#include <utility>

#include "ledger/internal/sqlite_db.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/sha256.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "settings/zelk_shared.h"

namespace zelk {

using ledger_internal::log;
using ledger_internal::Row;
using ledger_internal::Statement;

namespace {

// Every statement uses IF NOT EXISTS or OR IGNORE, so the script runs on every open without
// touching existing tables or an existing schema_version.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  id TEXT PRIMARY KEY,
  ts REAL NOT NULL,
  actor TEXT NOT NULL,
  client_name TEXT,
  client_version TEXT,
  client_kind TEXT,
  kind TEXT NOT NULL,
  tool TEXT,
  earned INTEGER NOT NULL DEFAULT 0,
  tokens_before INTEGER,
  tokens_after INTEGER,
  numbers_in INTEGER,
  numbers_dropped INTEGER,
  ocr_pages INTEGER,
  query_text TEXT,
  base TEXT,
  match_quality TEXT,
  floor_applied INTEGER,
  excerpt_tokens INTEGER,
  budget_tokens INTEGER,
  budget_derived INTEGER,
  searched INTEGER,
  total INTEGER,
  detail TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS documents(
  event_id TEXT NOT NULL REFERENCES events(id),
  path TEXT,
  doc_id TEXT,
  format TEXT,
  tokens_before INTEGER,
  tokens_after INTEGER
);
CREATE TABLE IF NOT EXISTS totals(
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE INDEX IF NOT EXISTS events_ts ON events(ts);
CREATE INDEX IF NOT EXISTS events_kind_ts ON events(kind, ts);
CREATE INDEX IF NOT EXISTS events_client_ts ON events(client_name, ts);
CREATE INDEX IF NOT EXISTS documents_event ON documents(event_id);
CREATE INDEX IF NOT EXISTS documents_path ON documents(path);
CREATE INDEX IF NOT EXISTS documents_doc ON documents(doc_id);
INSERT OR IGNORE INTO meta(key, value) VALUES('schema_version', '1');
)sql";

// The 24 placeholders are bound by position in insertEvent, in the column order listed here.
constexpr const char* kInsertEvent =
    "INSERT INTO events(id, ts, actor, client_name, client_version, client_kind, kind, tool, "
    "earned,\n"
    "  tokens_before, tokens_after, numbers_in, numbers_dropped, ocr_pages,\n"
    "  query_text, base, match_quality, floor_applied, excerpt_tokens, budget_tokens, "
    "budget_derived,\n"
    "  searched, total, detail)\n"
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr const char* kInsertDocument =
    "INSERT INTO documents(event_id, path, doc_id, format, tokens_before, tokens_after) "
    "VALUES(?,?,?,?,?,?)";

// A document path with this suffix is looked up as a copy written by a watch run (see
// insertCopyUses).
constexpr std::string_view kCopySuffix = "_zelk.txt";
constexpr size_t kErrorMessageCharacters = 500;
// This is SQLite's busy wait per statement; switchToWriteAheadLog also uses it as its retry
// window.
constexpr int kBusyTimeoutMs = 3000;
// Paths per readByClient query, so that a long list never meets SQLite's statement limits.
constexpr size_t kPathsPerQuery = 500;

// These strings are what is stored in events.kind and matched literally in the SQL queries below.
constexpr std::array<std::pair<ActivityLedger::Kind, const char*>, 15> kKinds = {{
    {ActivityLedger::Kind::optimize, "optimize"},
    {ActivityLedger::Kind::fuse, "fuse"},
    {ActivityLedger::Kind::query, "query"},
    {ActivityLedger::Kind::insert, "insert"},
    {ActivityLedger::Kind::use, "use"},
    {ActivityLedger::Kind::baseChange, "base_change"},
    {ActivityLedger::Kind::suggestion, "suggestion"},
    {ActivityLedger::Kind::review, "review"},
    {ActivityLedger::Kind::watchRun, "watch_run"},
    {ActivityLedger::Kind::skip, "skip"},
    {ActivityLedger::Kind::toolError, "tool_error"},
    {ActivityLedger::Kind::sensitivityOverride, "sensitivity_override"},
    {ActivityLedger::Kind::list, "list"},
    {ActivityLedger::Kind::indexRun, "index_run"},
    {ActivityLedger::Kind::tableQuestion, "table_question"},
}};

constexpr std::array<std::pair<ActivityLedger::Actor, const char*>, 3> kActors = {{
    {ActivityLedger::Actor::aiApp, "ai_app"},
    {ActivityLedger::Actor::you, "you"},
    {ActivityLedger::Actor::zelk, "zelk"},
}};

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first `limit` user-perceived characters of text.
std::string prefixCharacters(const std::string& text, size_t limit) {
  // A text of at most limit bytes cannot hold more than limit characters, so it is returned whole.
  if (text.size() <= limit) return text;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    size_t end = 0;
    for (size_t count = 0; count < limit && end < text.size(); ++count) {
      // In the ASCII path, CR LF counts as one character, as it does in grapheme clusters. For
      // example, "a\r\nb" with limit 2 gives "a\r\n".
      end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    }
    return text.substr(0, end);
  }
  icu::UnicodeString unicode = platform::toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // If ICU gives no break iterator, the text is cut after limit code points instead of limit
    // grapheme clusters.
    int32_t end = unicode.moveIndex32(0, static_cast<int32_t>(limit));
    return platform::toUtf8(unicode.tempSubString(0, end));
  }
  it->setText(unicode);
  int32_t end = 0;
  for (size_t count = 0; count < limit; ++count) {
    int32_t next = it->next();
    // DONE means the text ended before limit clusters were counted, so everything read so far is
    // kept.
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return platform::toUtf8(unicode.tempSubString(0, end));
}

// The detail as stored: the event's own detail with the notices and the query's sources.
std::string storedDetail(const ActivityLedger::Event& event) {
  JSONObject detail = event.detail;
  if (!event.notices.empty()) {
    JSONArray notices(event.notices.begin(), event.notices.end());
    // These keys overwrite any "notices", "sources" or "failed" members already in the event's
    // detail.
    detail["notices"] = std::move(notices);
  }
  if (event.query) {
    detail["sources"] = event.query->sources;
    if (!event.query->failed.empty()) detail["failed"] = event.query->failed;
  }
  try {
    // Keys come out sorted (JSONObject is ordered); the database's JSON functions need UTF-8.
    return platform::sanitizeUtf8(JSONValue(std::move(detail)).encode());
  } catch (const std::exception&) {
    return "{}";
  }
}

// Insert and use events always earn. Optimize and fuse earn only when the AI app asked for them.
bool earns(const ActivityLedger::Event& event) {
  using Kind = ActivityLedger::Kind;
  if (event.kind == Kind::insert || event.kind == Kind::use) return true;
  return (event.kind == Kind::optimize || event.kind == Kind::fuse) &&
         event.actor == ActivityLedger::Actor::aiApp;
}

std::optional<long long> flag(bool value) { return value ? 1LL : 0LL; }

// Whether the connection's last failure was another connection's lock.
bool lockedOut(sqlite3* handle) {
  // Masking the extended code leaves the primary result code, so SQLITE_BUSY_SNAPSHOT and similar
  // codes count as locks too.
  int code = sqlite3_extended_errcode(handle) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// 3000 ms -> "3 seconds", 1 s -> "1 second", 250 ms -> "0.25 seconds".
std::string seconds(std::chrono::milliseconds duration) {
  long long ms = duration.count();
  // For example, 3000 ms gives "3", while 250 ms goes through decimal and becomes "0.25".
  std::string number =
      ms % 1000 == 0 ? std::to_string(ms / 1000) : ledger_internal::decimal(double(ms) / 1000.0);
  return number + (ms == 1000 ? " second" : " seconds");
}

}  // namespace

// Owns one SQLite handle and closes it on destruction. Copying is deleted so the handle is closed
// only once.
struct ActivityLedger::Connection {
  sqlite3* handle = nullptr;
  explicit Connection(sqlite3* h) : handle(h) {}
  ~Connection() { sqlite3_close_v2(handle); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// ---- Names -------------------------------------------------------------------------------------

std::string ActivityLedger::toString(Kind kind) {
  for (const auto& [k, raw] : kKinds) {
    if (k == kind) return raw;
  }
  // Only reached for an enum value missing from kKinds.
  return "optimize";
}

std::string ActivityLedger::toString(Actor actor) {
  for (const auto& [a, raw] : kActors) {
    if (a == actor) return raw;
  }
  return "ai_app";
}

std::optional<ActivityLedger::Kind> ActivityLedger::kindFromString(std::string_view raw) {
  for (const auto& [k, name] : kKinds) {
    if (raw == name) return k;
  }
  return std::nullopt;
}

std::optional<ActivityLedger::Actor> ActivityLedger::actorFromString(std::string_view raw) {
  for (const auto& [a, name] : kActors) {
    if (raw == name) return a;
  }
  return std::nullopt;
}

std::string ActivityLedger::docID(std::string_view text) {
  // The first 16 hex digits of the SHA-256 digest, that is, 64 bits of it.
  return platform::sha256Hex(text).substr(0, 16);
}

// ---- Instance ----------------------------------------------------------------------------------

std::string ActivityLedger::defaultPath() {
  // An empty variable counts as unset.
  if (const char* path = platform::env("ZELK_LEDGER_PATH"); path && *path) return path;
  return platform::joinPath(ZelkShared::supportDir(), "activity.sqlite");
}

ActivityLedger& ActivityLedger::shared() {
  // Never destroyed: tools may still record while other statics are torn down at exit.
  static ActivityLedger* instance = new ActivityLedger(defaultPath());
  return *instance;
}

ActivityLedger::ActivityLedger(std::string path, std::chrono::milliseconds busyPause)
    : url_(std::move(path)), busyPause_(busyPause), queue_("zelk.activity-ledger") {}

ActivityLedger::~ActivityLedger() = default;

void ActivityLedger::setClient(std::optional<Client> client) {
  // The mutex exists because the client may be set and read from threads other than the queue.
  std::lock_guard lock(clientMutex_);
  client_ = std::move(client);
}

std::optional<ActivityLedger::Client> ActivityLedger::client() const {
  std::lock_guard lock(clientMutex_);
  return client_;
}

std::optional<std::string> ActivityLedger::record(const Event& event) {
  // The client is copied before the queue task runs, so a setClient that comes later does not
  // change this event.
  return recordFor(event, client());
}

std::optional<std::string> ActivityLedger::record(const Event& event, const Client& client) {
  return recordFor(event, client);
}

std::optional<std::string> ActivityLedger::recordFor(const Event& event,
                                                     const std::optional<Client>& client) {
  std::optional<std::string> id;
  // The caller blocks until the write finishes. Exceptions are caught inside the task, and the
  // open transaction is rolled back so the next write can BEGIN.
  queue_.sync([&] {
    try {
      id = write(event, client);
    } catch (const std::exception& error) {
      log(std::string("write failed: ") + error.what());
      rollback();
      id.reset();
    }
  });
  // Notifications are sent off the queue, and only for an event that was committed.
  if (id) postChanged();
  return id;
}

ActivityLedger::Event ActivityLedger::errorEvent(const std::string& tool,
                                                 const std::string& message) {
  Event event;
  event.kind = Kind::toolError;
  event.actor = Actor::aiApp;
  event.tool = tool;
  // Long error messages are cut to 500 user-perceived characters before they are stored.
  event.detail["message"] = prefixCharacters(message, kErrorMessageCharacters);
  return event;
}

std::optional<std::string> ActivityLedger::recordError(const std::string& tool,
                                                       const std::string& message) {
  return record(errorEvent(tool, message));
}

std::optional<std::string> ActivityLedger::recordError(const std::string& tool,
                                                       const std::string& message,
                                                       const Client& client) {
  return record(errorEvent(tool, message), client);
}

void ActivityLedger::postChanged() const {
  platform::Notifier::post(didRecord);
  platform::Notifier::postSystemWide(std::string(platform::kDesktopBundleID) + kChangedSuffix);
}

// ---- On the queue ------------------------------------------------------------------------------

bool ActivityLedger::openIfNeeded() {
  // During a pause, no attempt to open is made, so a locked database is not waited on again.
  if (paused()) return false;
  if (db_) return true;
  platform::createDirectories(platform::parentPath(url_));
  // SQLite would make the file 0644; made here first, it is the user's alone, and SQLite gives
  // the write-ahead log and its index the database file's mode.
  if (int fd = platform::openPrivateFile(url_, O_RDWR); fd >= 0) ::close(fd);
  // Side files left by an earlier run are narrowed to the same access.
  platform::tightenFile(url_ + "-wal");
  platform::tightenFile(url_ + "-shm");

  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(url_.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails, and that handle must still be
    // closed.
    sqlite3_close_v2(handle);
    log("could not open " + url_);
    return false;
  }
  db_ = std::make_unique<Connection>(handle);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  // Each step that met a lock has already waited its time-out; the next one must not wait again.
  switchToWriteAheadLog();
  if (!paused()) exec("PRAGMA synchronous=NORMAL");
  // Dropping the connection after a pause or a schema failure means the next call tries to open
  // again from the start.
  if (paused() || !exec(kSchema)) {
    db_.reset();
    return false;
  }
  return true;
}

void ActivityLedger::switchToWriteAheadLog() {
  // Switching the journal needs the whole file; SQLite answers "locked" at once, without its
  // busy wait, while another process opening the new ledger does the same. Retried here for
  // the same time the busy wait would have given it.
  constexpr auto kRetryPause = std::chrono::milliseconds(10);
  // The retry window matches kBusyTimeoutMs, the wait SQLite's busy handler would have given.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    int rc = sqlite3_exec(db_->handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    // Any error other than a lock stops the retries at once.
    if (!lockedOut(db_->handle) || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  // The last attempt goes through exec, so a lingering lock reaches failed() and can start a
  // pause.
  exec("PRAGMA journal_mode=WAL");
}

bool ActivityLedger::paused() const {
  // Once the deadline passes, paused() turns false without pausedUntil_ being reset.
  return pausedUntil_ && std::chrono::steady_clock::now() < *pausedUntil_;
}

void ActivityLedger::failed(const std::string& what, const std::string& error) {
  // Only a lock starts a pause; any other failure is just logged.
  if (db_ && lockedOut(db_->handle)) {
    pausedUntil_ = std::chrono::steady_clock::now() + busyPause_;
    log(error + " after waiting " + seconds(std::chrono::milliseconds(kBusyTimeoutMs)) +
        "; events are not recorded for the next " + seconds(busyPause_));
    return;
  }
  log(what + ": " + error);
}

bool ActivityLedger::exec(const char* sql) {
  sqlite3* handle = db_ ? db_->handle : nullptr;
  if (!handle) {
    log("exec failed: " + ledger_internal::errorMessage(nullptr));
    return false;
  }
  char* error = nullptr;
  if (sqlite3_exec(handle, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  // SQLite's message from sqlite3_exec is preferred, and the handle's last message is used when
  // there is none.
  std::string message = error ? error : ledger_internal::errorMessage(handle);
  sqlite3_free(error);
  failed("exec failed", message);
  return false;
}

void ActivityLedger::rollback() {
  // Some failures end the transaction by themselves; a second ROLLBACK would only log noise.
  if (db_ && !sqlite3_get_autocommit(db_->handle)) exec("ROLLBACK");
}

std::optional<std::string> ActivityLedger::write(const Event& event,
                                                 const std::optional<Client>& client) {
  if (!openIfNeeded()) return std::nullopt;
  std::string id = platform::randomUUID();
  double ts = platform::now();
  // IMMEDIATE takes the write lock at BEGIN, so waiting for another writer happens here and not
  // partway through the inserts.
  if (!exec("BEGIN IMMEDIATE")) return std::nullopt;
  {
    // OR IGNORE keeps the first write's time, so history_start marks when recording began.
    Statement start(db_->handle,
                    "INSERT OR IGNORE INTO meta(key, value) VALUES('history_start', '" +
                        ledger_internal::decimal(ts) + "')");
    start.run();
  }
  // The event row goes in first because the document rows reference its id. Copy uses come last
  // and may add more events in the same transaction.
  if (!insertEvent(id, ts, event, client) || !insertDocuments(id, event.documents) ||
      !insertCopyUses(event, client, ts)) {
    rollback();
    return std::nullopt;
  }
  if (!exec("COMMIT")) {
    rollback();
    return std::nullopt;
  }
  return id;
}

bool ActivityLedger::insertEvent(const std::string& id, double ts, const Event& event,
                                 const std::optional<Client>& client) {
  Statement insert(db_->handle, kInsertEvent);
  if (!insert.ok()) {
    failed("prepare failed", insert.error());
    return false;
  }
  // Client columns are filled only for AI-app events; events by the user or by zelk store nulls
  // there.
  const Client* who = event.actor == Actor::aiApp && client ? &*client : nullptr;
  const Query* q = event.query ? &*event.query : nullptr;
  std::optional<long long> dropped;
  // Only the count of dropped numbers is stored, not the numbers themselves.
  if (event.numbersDropped) dropped = static_cast<long long>(event.numbersDropped->size());

  insert.bind(1, std::optional<std::string>(id));
  insert.bind(2, ts);
  insert.bind(3, std::optional<std::string>(toString(event.actor)));
  insert.bind(4, who ? std::optional<std::string>(who->name) : std::nullopt);
  insert.bind(5, who ? who->version : std::nullopt);
  insert.bind(6, who ? std::optional<std::string>(who->kind) : std::nullopt);
  insert.bind(7, std::optional<std::string>(toString(event.kind)));
  insert.bind(8, event.tool);
  insert.bind(9, flag(earns(event)));
  insert.bind(10, event.tokensBefore);
  insert.bind(11, event.tokensAfter);
  insert.bind(12, event.numbersIn);
  insert.bind(13, dropped);
  insert.bind(14, event.ocrPages);
  insert.bind(15, q ? std::optional<std::string>(q->text) : std::nullopt);
  insert.bind(16, q ? q->base : std::nullopt);
  insert.bind(17, q ? std::optional<std::string>(q->matchQuality) : std::nullopt);
  insert.bind(18, q ? flag(q->floorApplied) : std::nullopt);
  insert.bind(19, q ? std::optional<long long>(q->excerptTokens) : std::nullopt);
  insert.bind(20, q ? std::optional<long long>(q->budgetTokens) : std::nullopt);
  insert.bind(21, q ? flag(q->budgetDerived) : std::nullopt);
  insert.bind(22, q ? std::optional<long long>(q->searched) : std::nullopt);
  insert.bind(23, q ? std::optional<long long>(q->total) : std::nullopt);
  insert.bind(24, std::optional<std::string>(storedDetail(event)));
  if (!insert.run()) {
    failed("insert failed", insert.error());
    return false;
  }
  return true;
}

bool ActivityLedger::insertDocuments(const std::string& id,
                                     const std::vector<Document>& documents) {
  // Without documents, no statement is prepared at all.
  if (documents.empty()) return true;
  Statement insert(db_->handle, kInsertDocument);
  if (!insert.ok()) {
    failed("prepare failed", insert.error());
    return false;
  }
  for (const Document& document : documents) {
    insert.bind(1, std::optional<std::string>(id));
    insert.bind(2, document.path);
    insert.bind(3, document.docID);
    insert.bind(4, document.format);
    insert.bind(5, document.tokensBefore);
    insert.bind(6, document.tokensAfter);
    if (!insert.run()) {
      failed("insert failed", insert.error());
      return false;
    }
  }
  return true;
}

namespace {

// A query's rows; a failed preparation or step gives the rows read so far and its message in
// error.
std::vector<Row> rows(sqlite3* db, const std::string& sql, std::string& error) {
  std::vector<Row> out;
  Statement query(db, sql);
  // A failure keeps the rows read so far and leaves the message in error for the caller to log.
  if (!query.ok() || !query.readAll(out)) error = query.error();
  return out;
}

}  // namespace

bool ActivityLedger::insertCopyUses(const Event& event, const std::optional<Client>& client,
                                    double ts) {
  // Only AI-app optimize and fuse events can read a watch-run copy.
  if ((event.kind != Kind::optimize && event.kind != Kind::fuse) || event.actor != Actor::aiApp) {
    return true;
  }
  for (const Document& document : event.documents) {
    if (!document.path || !endsWith(*document.path, kCopySuffix)) continue;
    std::string error;
    // Finds the newest watch run whose detail names this path as its copy_path. The path goes
    // through quoted() before it is placed in the SQL.
    std::vector<Row> found =
        rows(db_->handle,
             "SELECT e.id, d.path, COALESCE(d.tokens_before, 0), COALESCE(d.tokens_after, 0), "
             "d.format, d.doc_id\n"
             "FROM events e JOIN documents d ON d.event_id = e.id\n"
             "WHERE e.kind = 'watch_run' AND json_extract(e.detail, '$.copy_path') = " +
                 ledger_internal::quoted(*document.path) + " ORDER BY e.ts DESC LIMIT 1",
             error);
    // A failed lookup is logged, found is then empty, and the loop moves on to the next document.
    if (!error.empty()) failed("query failed", error);
    // Fewer than six columns means the row cannot be read, so the document is skipped.
    if (found.empty() || found[0].size() < 6) continue;
    const Row& row = found[0];
    const std::string* source = ledger_internal::text(row[1]);
    if (!source) continue;

    Document original;
    original.path = *source;
    if (const std::string* docID = ledger_internal::text(row[5])) original.docID = *docID;
    if (const std::string* format = ledger_internal::text(row[4])) original.format = *format;
    // A null token count becomes 0.
    original.tokensBefore = ledger_internal::integer(row[2]).value_or(0);
    original.tokensAfter = ledger_internal::integer(row[3]).value_or(0);

    // The derived use event credits the original document's tokens to the AI app. Its copy_of
    // member links it to the watch run.
    Event use;
    use.kind = Kind::use;
    use.actor = Actor::aiApp;
    use.tokensBefore = original.tokensBefore;
    use.tokensAfter = original.tokensAfter;
    const std::string* watchRun = ledger_internal::text(row[0]);
    use.detail["copy_of"] = watchRun ? *watchRun : std::string();
    use.documents.push_back(std::move(original));

    std::string useID = platform::randomUUID();
    // The use event shares the outer transaction and ts, so a failure here rolls back the optimize
    // or fuse event too.
    if (!insertEvent(useID, ts, use, client) || !insertDocuments(useID, use.documents)) {
      return false;
    }
  }
  return true;
}

std::set<std::string> ActivityLedger::readByClient(const std::string& client,
                                                   const std::vector<std::string>& paths) {
  std::set<std::string> found;
  queue_.sync([&] {
    try {
      if (!openIfNeeded() || paths.empty()) return;
      // Each chunk holds at most kPathsPerQuery quoted paths, and the results of all chunks are
      // merged into found.
      for (size_t start = 0; start < paths.size(); start += kPathsPerQuery) {
        std::string list;
        for (size_t i = start; i < paths.size() && i < start + kPathsPerQuery; ++i) {
          if (i > start) list += ",";
          list += ledger_internal::quoted(paths[i]);
        }
        std::string sql =
            "SELECT DISTINCT d.path FROM documents d JOIN events e ON e.id = d.event_id\n"
            "WHERE e.actor = 'ai_app' AND e.client_name = " +
            ledger_internal::quoted(client) +
            " AND e.kind IN ('optimize','fuse','query') AND d.path IN (" + list + ")";
        std::string error;
        for (const Row& row : rows(db_->handle, sql, error)) {
          if (!row.empty()) {
            if (const std::string* path = ledger_internal::text(row[0])) found.insert(*path);
          }
        }
        if (!error.empty()) failed("query failed", error);
        // A lock during a chunk starts a pause, and the remaining chunks are abandoned.
        if (paused()) return;
      }
    } catch (const std::exception& error) {
      log(std::string("query failed: ") + error.what());
    }
  });
  return found;
}

std::vector<ActivityLedger::StoredEvent> ActivityLedger::events(double since, size_t limit) {
  std::vector<StoredEvent> found;
  queue_.sync([&] {
    try {
      // A limit of 0 or a non-finite since gives an empty result without a query.
      if (!openIfNeeded() || limit == 0 || !std::isfinite(since)) return;
      const std::string newest =
          "SELECT id, ts, actor, client_name, kind, tool, tokens_before, tokens_after, "
          "query_text, base, match_quality, detail FROM events WHERE ts >= " +
          ledger_internal::decimal(since) + " ORDER BY ts DESC LIMIT " + std::to_string(limit);
      std::string error;
      std::vector<Row> events = rows(db_->handle, newest, error);
      if (!error.empty()) failed("query failed", error);
      std::map<std::string, size_t> byID;
      for (auto row = events.rbegin(); row != events.rend(); ++row) {
        // Rows with fewer than 12 columns or a null id are skipped.
        if (row->size() < 12) continue;
        const std::string* id = ledger_internal::text((*row)[0]);
        if (!id) continue;
        StoredEvent event;
        event.id = *id;
        event.ts = ledger_internal::real((*row)[1]).value_or(0);
        auto text = [&](size_t column) -> std::optional<std::string> {
          if (const std::string* t = ledger_internal::text((*row)[column])) return *t;
          return std::nullopt;
        };
        event.actor = text(2).value_or("");
        event.clientName = text(3);
        event.kind = text(4).value_or("");
        event.tool = text(5);
        event.tokensBefore = ledger_internal::integer((*row)[6]);
        event.tokensAfter = ledger_internal::integer((*row)[7]);
        event.queryText = text(8);
        event.base = text(9);
        event.matchQuality = text(10);
        if (std::optional<std::string> detail = text(11)) {
          try {
            JSONValue parsed = JSONValue::parse(*detail);
            // A detail that is not a JSON object, or does not parse, leaves event.detail empty.
            if (JSONObject* object = parsed.object()) event.detail = std::move(*object);
          } catch (const JSONParseError&) {
          }
        }
        // byID maps each event id to its index in found, so document rows can be attached to it.
        byID[event.id] = found.size();
        found.push_back(std::move(event));
      }
      if (found.empty()) return;
      std::string documents =
          "SELECT d.event_id, d.path FROM documents d JOIN events e ON e.id = d.event_id "
          "WHERE e.ts >= " +
          ledger_internal::decimal(found.front().ts) + " ORDER BY d.rowid";
      for (const Row& row : rows(db_->handle, documents, error)) {
        if (row.size() < 2) continue;
        const std::string* id = ledger_internal::text(row[0]);
        const std::string* path = ledger_internal::text(row[1]);
        if (!id || !path) continue;
        if (auto it = byID.find(*id); it != byID.end()) found[it->second].paths.push_back(*path);
      }
      if (!error.empty()) failed("query failed", error);
    } catch (const std::exception& error) {
      log(std::string("query failed: ") + error.what());
    }
  });
  return found;
}

std::vector<ActivityLedger::Proposal> ActivityLedger::pendingProposals(double days) {
  std::vector<Proposal> pending;
  queue_.sync([&] {
    try {
      if (!openIfNeeded()) return;
      // days is converted to seconds; for example, 7 days reaches back 604,800 seconds from now.
      double cutoff = platform::now() - days * 86400.0;
      // A non-finite days gives an empty result.
      if (!std::isfinite(cutoff)) return;
      std::string sql =
          "SELECT id, ts, client_name, detail FROM events\n"
          "WHERE kind = 'suggestion' AND ts >= " +
          ledger_internal::decimal(cutoff) + " ORDER BY ts DESC";
      // Rows come newest first, so an outcome is seen before the older proposal it decides, and
      // that proposal is then skipped.
      std::set<std::string> decided;
      std::string error;
      std::vector<Row> found = rows(db_->handle, sql, error);
      if (!error.empty()) failed("query failed", error);
      for (const Row& row : found) {
        if (row.size() < 4) continue;
        JSONObject detail;
        if (const std::string* text = ledger_internal::text(row[3])) {
          try {
            JSONValue parsed = JSONValue::parse(*text);
            if (const JSONObject* object = parsed.object()) detail = *object;
          } catch (const JSONParseError&) {
          }
        }
        auto member = [&](const char* key) -> const JSONValue* {
          auto it = detail.find(key);
          return it == detail.end() ? nullptr : &it->second;
        };
        auto textMember = [&](const char* key) -> std::optional<std::string> {
          const JSONValue* value = member(key);
          if (value && value->isString()) return *value->string();
          return std::nullopt;
        };
        std::optional<std::string> proposalID = textMember("proposal_id");
        // A suggestion event with a proposal_id and any outcome member marks the proposal as
        // decided.
        if (proposalID && member("outcome")) {
          decided.insert(*proposalID);
          continue;
        }
        // Only undecided propose_base suggestions that carry a string proposal_id are returned.
        if (textMember("suggestion") != std::optional<std::string>("propose_base") || !proposalID ||
            decided.count(*proposalID)) {
          continue;
        }
        Proposal proposal;
        proposal.id = *proposalID;
        proposal.at = ledger_internal::real(row[1]).value_or(0);
        if (const std::string* client = ledger_internal::text(row[2])) proposal.client = *client;
        proposal.name = textMember("name").value_or("");
        proposal.description = textMember("description");
        if (const JSONValue* paths = member("paths"); paths && paths->isArray()) {
          // paths is taken only when every element is a string; otherwise the proposal has no
          // paths.
          bool allText = true;
          for (const JSONValue& path : *paths->array()) allText = allText && path.isString();
          if (allText) {
            for (const JSONValue& path : *paths->array()) proposal.paths.push_back(*path.string());
          }
        }
        proposal.reason = textMember("reason");
        pending.push_back(std::move(proposal));
      }
    } catch (const std::exception& error) {
      log(std::string("query failed: ") + error.what());
      // After an exception, the whole list is discarded, so callers never get a partial list.
      pending.clear();
    }
  });
  return pending;
}

}  // namespace zelk
