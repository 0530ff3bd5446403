/*
 * Answers a question about a CSV, TSV or .xlsx table, or gives its layout. tableQuestion resolves
 * the path, borrows a copy when the file can't be opened directly, opens a TableReader and picks a
 * workbook sheet. It then reads or reuses a cached layout and either returns that layout or runs
 * the parsed TableQuestion over the rows. Each answer it returns, refusals included, records one
 * ledger event through recordEvent. tableBrief does the same layout reading on a detached thread,
 * capped by a shared worker count, and waits a bounded time for it through a Signal and a
 * BriefBox. Layouts live in one small process-wide list keyed by layoutKey.
 */
#include "tools/table_question_tool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "documents/document_format.h"
#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "documents/read_service.h"
#include "documents/text_util.h"
#include "ledger/activity_ledger.h"
#include "optimize/optimizer.h"
#include "platform/file_state.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "tables/table_answer.h"
#include "tables/table_hidden.h"
#include "tables/table_question.h"
#include "tables/xlsx_table_workbook.h"
#include "tools/internal/quoted_names.h"
#include "tools/resolve_file.h"

namespace zelk::MCPTools {

namespace {

// Written as the tool of every ledger event this file records.
constexpr const char* kTool = "table_question";
// The query text recorded when the question argument could not be parsed, since no words can be
// taken from it.
constexpr const char* kUnreadableWords = "a question zelk couldn't read";
// Background layouts for smart_select run on their own threads; beyond this many at once a brief
// is answered without one rather than piling up readers of large tables.
constexpr int kMaxBriefWorkers = 4;

// Never destroyed: tableBrief's detached workers may still use it while the process exits.
struct LayoutCache {
  // Held only while the list is searched or changed, never while a table is read.
  std::mutex layoutLock;
  // Kept in insertion order, oldest first; lookups are a linear search and eviction removes the
  // front entry.
  std::vector<std::pair<std::string, TableLayout>> layouts;  // guarded by layoutLock
};

// A function-local static pointer, so it is created on first use with the language's thread-safe
// initialization and is never deleted.
LayoutCache& cache() {
  static LayoutCache* instance = new LayoutCache;
  return *instance;
}

// The number of tableBrief workers now running; each worker decrements it at its very end, so it
// is never freed either.
std::atomic<int>& briefWorkers() {
  static std::atomic<int>* count = new std::atomic<int>(0);
  return *count;
}

// Expects an already lowercased extension without the dot, as DocumentFormats::lowerExtension
// gives; "CSV" would not match.
bool isTableExtension(const std::string& ext) {
  return ext == "csv" || ext == "tsv" || ext == "xlsx";
}

// What one ledger event needs. url stays empty until the path is resolved, so refusals made before
// that record no document.
struct CallInfo {
  std::optional<std::filesystem::path> url;
  std::string words;
  std::optional<std::string> base;
  const ToolCall* toolCall = nullptr;  // records for the call's client
};

// Builds one tableQuestion event. The document format is "XLSX" for .xlsx and "CSV" for anything
// else, TSV included. searched is 1 only once a file was resolved.
void recordEvent(const CallInfo& call, JSONObject detail, long long excerptTokens) {
  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::tableQuestion;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = kTool;
  if (call.url) {
    ActivityLedger::Document doc;
    doc.path = call.url->string();
    doc.format = DocumentFormats::lowerExtension(call.url->string()) == "xlsx" ? "XLSX" : "CSV";
    event.documents.push_back(std::move(doc));
  }
  ActivityLedger::Query query;
  try {
    // A fresh placeholder map each time, so the redacted text carries no placeholders shared with
    // other calls.
    PlaceholderMap map;
    query.text = SensitiveData::redact(call.words, SensitiveRules::current(), map);
  } catch (const std::exception&) {
    // A summary that could not be checked is not stored.
    query.text.clear();
  }
  query.base = call.base;
  query.matchQuality = "unknown";
  query.excerptTokens = excerptTokens;
  query.searched = call.url ? 1 : 0;
  query.total = 1;
  event.query = std::move(query);
  event.detail = std::move(detail);
  // Events from refused() arrive without a toolCall, so every refusal goes to the shared ledger;
  // only layout, choose_sheet and answer events go through the call.
  if (call.toolCall) {
    call.toolCall->record(event);
  } else {
    ActivityLedger::shared().record(event);
  }
}

// Drops call.toolCall when passing on, which is why refusal events take the shared ledger path in
// recordEvent.
std::string refuse(const std::string& message, const std::string& kind,
                   const std::optional<std::string>& rule, const CallInfo& call) {
  return refused(message, kind, rule, call.url, call.words, call.base);
}

// The bounded read's refusals (not a regular file, past the table limit) say why; any other
// failure to read gives the generic message.
std::string unreadableMessage(const std::exception& error, const std::filesystem::path& url,
                              const std::string& generic) {
  // Only DocumentParser::ParseError carries a kind, a size and a limit; any other exception gets
  // the generic text.
  const auto* refusal = dynamic_cast<const DocumentParser::ParseError*>(&error);
  if (!refusal) return generic;
  if (refusal->kind() == DocumentParser::ParseError::Kind::notRegularFile) {
    // A folder named like a table is a path to correct, which the generic message asks for.
    std::error_code ec;
    // The error_code overload makes a failed check return false rather than throw, so the
    // refusal's own text is used then.
    return std::filesystem::is_directory(url, ec) ? generic : refusal->what();
  }
  if (refusal->kind() == DocumentParser::ParseError::Kind::fileTooLarge) {
    // For example a file "sales.csv" over its limit yields "sales.csv is " followed by FileLimit's
    // reason and a full stop.
    return url.filename().string() + " is " +
           FileLimit::reason({refusal->size(), refusal->limit()}) + ".";
  }
  return generic;
}

// The "hidden" key appears only for hidden sheets, so its absence means visible.
JSONArray sheetList(const std::vector<TableLayout::SheetInfo>& infos) {
  JSONArray list;
  for (const auto& info : infos) {
    JSONObject entry;
    entry["name"] = info.name;
    entry["has_data"] = info.hasData;
    if (info.hidden) entry["hidden"] = true;
    list.push_back(std::move(entry));
  }
  return list;
}

// Removes a borrowed copy when the call ends.
struct BorrowedCopy {
  // Set only when a copy was borrowed. The error_code overload of remove keeps the destructor from
  // throwing when the copy is already gone.
  std::optional<std::string> path;
  ~BorrowedCopy() {
    if (path) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }
};

// done lets the waiter's predicate see a worker that finished before wait_for began, and guards
// against spurious wakeups.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // guarded by mutex
};

}  // namespace

// Recurses through every level. For example {"a": null, "b": [null, {"c": null}]} becomes {"b":
// [null, {}]}; a bare null gives nullopt.
std::optional<JSONValue> plain(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::null:
      return std::nullopt;
    case JSONValue::Kind::array: {
      JSONArray out;
      for (const JSONValue& element : *value.array()) {
        std::optional<JSONValue> p = plain(element);
        // A null element is kept as null so later elements keep their positions.
        out.push_back(p ? std::move(*p) : JSONValue(nullptr));
      }
      return JSONValue(std::move(out));
    }
    case JSONValue::Kind::object: {
      JSONObject out;
      for (const auto& [key, member] : *value.object()) {
        if (std::optional<JSONValue> p = plain(member)) out.emplace(key, std::move(*p));
      }
      return JSONValue(std::move(out));
    }
    default:
      return value;
  }
}

std::string answerText(const JSONObject& object) {
  try {
    // Encoding may throw; the fallback keeps the handler's answer valid JSON.
    return JSONValue(object).encode(JSONValue::Slashes::plain);
  } catch (const std::exception&) {
    return "{}";
  }
}

// The ledger detail carries use "refused", the reason kind and any rule. It records 0 excerpt
// tokens because no table content is returned. The answer holds only status, message and rule.
std::string refused(const std::string& message, const std::string& kind,
                    const std::optional<std::string>& rule,
                    const std::optional<std::filesystem::path>& url, const std::string& words,
                    const std::optional<std::string>& base) {
  JSONObject detail;
  detail["use"] = "refused";
  detail["reason"] = kind;
  if (rule) detail["rule"] = *rule;
  recordEvent({url, words, base}, std::move(detail), 0);
  JSONObject object;
  object["status"] = "refused";
  object["message"] = message;
  if (rule) object["rule"] = *rule;
  return answerText(object);
}

// A changed modification time or size gives a new key, so an edited file never gets a stale
// layout. An unknown time is written as "0.0" and an unknown size as -1.
std::string layoutKey(const std::filesystem::path& source, const std::string& sheet,
                      const SensitiveRules& rules) {
  platform::FileState state = platform::fileState(source);
  std::string key = platform::standardizedPath(source.string());
  // U+001F separates the parts.
  key += '\x1F';
  key += sheet;
  key += '\x1F';
  key += state.modified ? TableHidden::secondsText(*state.modified) : "0.0";
  key += '\x1F';
  key += std::to_string(state.size.value_or(-1));
  key += '\x1F';
  key += TableHidden::redactedCategories(rules);
  return key;
}

void clearLayouts() {
  LayoutCache& c = cache();
  std::lock_guard<std::mutex> hold(c.layoutLock);
  c.layouts.clear();
}

TableLayout layout(TableReader& reader, const std::filesystem::path& source,
                   const TableReader::Sheet* sheet, const SensitiveRules& rules,
                   const ToolCall* toolCall) {
  // A CSV or TSV, which has no sheet, is keyed with an empty sheet name.
  const std::string key = layoutKey(source, sheet ? sheet->name : std::string(), rules);
  LayoutCache& c = cache();
  {
    std::lock_guard<std::mutex> hold(c.layoutLock);
    // A hit returns a copy of the cached layout. The entry does not move to the back, so eviction
    // follows insertion order rather than use.
    for (const auto& [k, cached] : c.layouts)
      if (k == key) return cached;
  }
  // Read outside the lock, so two callers with the same key may both read the table; the erase
  // below keeps only the later copy.
  TableLayout fresh = TableHidden::layout(reader, sheet, rules);
  // A reading cut short by a cancelled call must not be kept as the table's layout.
  if (toolCall) toolCall->checkCancelled();
  {
    std::lock_guard<std::mutex> hold(c.layoutLock);
    // Removing any entry with the same key first keeps each key in the list at most once, with the
    // newest at the back.
    std::erase_if(c.layouts, [&](const auto& entry) { return entry.first == key; });
    c.layouts.emplace_back(key, fresh);
    // Each insert adds one entry, so dropping one from the front holds the list at
    // kMaxCachedLayouts. For example, a ninth distinct key evicts the first one inserted.
    if (c.layouts.size() > kMaxCachedLayouts) c.layouts.erase(c.layouts.begin());
  }
  return fresh;
}

// Refusals are returned as text rather than thrown. Cancellation is the exception:
// ToolCallCancelled is rethrown, and no ledger event is recorded for that call.
std::string tableQuestion(const ToolCall& toolCall) {
  const JSONObject& arguments = toolCall.arguments();
  CallInfo call;
  call.toolCall = &toolCall;
  std::string filePath;
  // A missing or non-string file_path leaves filePath empty, which the extension check below
  // refuses with the "file_path is needed" message.
  if (auto it = arguments.find("file_path"); it != arguments.end() && it->second.string())
    filePath = std::string(documents::trimSpacesAndTabs(*it->second.string()));
  if (auto it = arguments.find("base_name"); it != arguments.end() && it->second.string())
    call.base = *it->second.string();

  // The question: an object, or the JSON text of one.
  std::optional<JSONObject> question;
  // No question means a layout request. A question that is neither an object nor a string, such as
  // a number, also leaves question empty and is treated as one.
  if (auto it = arguments.find("question"); it != arguments.end()) {
    const JSONValue& q = it->second;
    if (q.isObject()) {
      // plain drops null members, so {"limit": null} reads the same as leaving limit out.
      question = std::move(*plain(q)->object());
    } else if (const std::string* text = q.string()) {
      try {
        JSONValue parsed = JSONValue::parse(*text);
        // Text that parses to an array or a number also leaves question empty and is refused
        // below.
        if (parsed.isObject()) question = std::move(*plain(parsed)->object());
      } catch (const JSONParseError&) {
      }
      if (!question) {
        call.words = kUnreadableWords;
        return refuse(
            "question should be an object with filters, group_by, measures, sort and limit",
            "invalid", std::nullopt, call);
      }
    }
  }

  // The top-level sheet argument wins over a "sheet" inside the question. The question's key is
  // always erased, so TableQuestion never sees it.
  std::optional<std::string> sheetName;
  if (auto it = arguments.find("sheet"); it != arguments.end() && it->second.string())
    sheetName = *it->second.string();
  if (question) {
    if (auto it = question->find("sheet"); it != question->end()) {
      if (!sheetName && it->second.string()) sheetName = *it->second.string();
      question->erase(it);
    }
  }

  // The call's own rules; tableBrief instead takes SensitiveRules::current().
  const SensitiveRules& rules = toolCall.rules();

  std::optional<TableQuestion> parsed;
  if (question) {
    try {
      // The constructor validates the question. Its refusals are recorded with the
      // unreadable-question words because words() is not yet available.
      parsed.emplace(*question);
    } catch (const TableRefusal& refusal) {
      call.words = kUnreadableWords;
      return refuse(refusal.message, std::string(toString(refusal.kind)), std::nullopt, call);
    }
    // These words become the ledger's query text, redacted in recordEvent.
    call.words = parsed->words();
  } else {
    call.words = "the table's layout";
  }

  // Runs after the question is parsed, so a malformed question is refused as "invalid" even when
  // the file type is also wrong.
  if (!isTableExtension(DocumentFormats::lowerExtension(filePath))) {
    return refuse(filePath.empty()
                      ? "file_path is needed: a .csv, .tsv or .xlsx file"
                      : "table_question reads CSV, TSV and Excel (.xlsx) files. For a table inside "
                        "a PDF, Word or other document, use smart_select.",
                  "format", std::nullopt, call);
  }
  // Built once and used both for a path that can't be resolved and for any read failure without a
  // more specific reason.
  const std::string unreadable =
      "zelk can't read a table at " + filePath +
      ". Give the full path to a CSV, TSV or Excel file, or its name as smart_select shows it "
      "with base_name.";

  std::filesystem::path url;
  try {
    url = resolveFile(filePath, call.base);
  } catch (const std::exception&) {
    return refuse(unreadable, "unreadable", std::nullopt, call);
  }
  // Set only after resolution, so every later refusal records the document.
  call.url = url;

  BorrowedCopy borrowed;
  std::filesystem::path fileRead = url;
  // The borrowed copy is read, but the layout key and every message use url. The copy is removed
  // when borrowed goes out of scope on any return.
  if (!canOpen(url.string())) {
    borrowed.path = ReadService::borrow(url.string());
    if (!borrowed.path) return refuse(blockedMessage(url.string()), "blocked", std::nullopt, call);
    fileRead = *borrowed.path;
  }

  std::unique_ptr<TableReader> reader;
  try {
    reader = openTableReader(fileRead);
  } catch (const std::exception& error) {
    return refuse(unreadableMessage(error, url, unreadable), "unreadable", std::nullopt, call);
  }
  // The reader calls this with the rows read so far. checkCancelled throws to stop a cancelled
  // read; progress is sent with no known total.
  reader->setCheckpoint([&toolCall](int64_t rows) {
    toolCall.checkCancelled();
    toolCall.progress(static_cast<double>(rows), std::nullopt, "Reading rows");
  });

  // The sheet to read, for a workbook.
  std::vector<TableLayout::SheetInfo> infos;
  const TableReader::Sheet* sheet = nullptr;
  // Sheet choice follows this order: an exact name, then a case-insensitive match, then a refusal
  // listing every sheet. An explicit sheet may name one without data.
  if (reader->hasWorkbook()) {
    infos = TableLayout::sheets(*reader);
    // Checked here because TableLayout::sheets keeps going on errors, including a cancellation
    // raised from the checkpoint.
    toolCall.checkCancelled();  // the sheets' check reads rows and keeps going on any error
    const auto& sheets = reader->sheets();
    std::vector<std::string> withData;
    for (const auto& info : infos)
      if (info.hasData) withData.push_back(info.name);
    if (sheetName) {
      for (const auto& s : sheets)
        if (s.name == *sheetName) {
          sheet = &s;
          break;
        }
      if (!sheet) {
        std::string lowered = platform::lowercased(*sheetName);
        for (const auto& s : sheets)
          if (platform::lowercased(s.name) == lowered) {
            sheet = &s;
            break;
          }
      }
      if (!sheet) {
        std::vector<std::string> names;
        for (const auto& s : sheets) names.push_back(s.name);
        return refuse("there's no sheet named \"" + *sheetName + "\"; the sheets are " +
                          tools_internal::quotedNames(names),
                      "sheet", std::nullopt, call);
      }
    } else if (withData.size() == 1) {
      // With exactly one sheet holding data, that sheet is used for both a layout and a question.
      for (const auto& s : sheets)
        if (s.name == withData.front()) {
          sheet = &s;
          break;
        }
    } else if (withData.empty()) {
      return refuse("no sheet in this workbook has data", "empty", std::nullopt, call);
    } else if (parsed) {
      // For example: "3 sheets have data ("A", "B", "C"); ask again with sheet".
      return refuse(std::to_string(withData.size()) + " sheets have data (" +
                        tools_internal::quotedNames(withData) + "); ask again with sheet",
                    "sheet", std::nullopt, call);
    } else {
      // Without a question, several data sheets produce a choose_sheet answer listing every sheet
      // with its data and hidden flags, not a refusal.
      JSONObject object;
      object["status"] = "choose_sheet";
      object["file"] = url.filename().string();
      object["modified"] = modified(url);
      object["sheets"] = sheetList(infos);
      object["message"] = std::to_string(withData.size()) +
                          " sheets have data. Call again with sheet set to one of them for its "
                          "layout.";
      std::string text = answerText(object);
      JSONObject detail;
      detail["use"] = "layout";
      detail["sheets"] = static_cast<long long>(withData.size());
      recordEvent(call, std::move(detail), 0);
      return text;
    }
  }

  TableLayout tableLayout;
  try {
    // Cancellation is rethrown before the general handler so it is not turned into an "unreadable"
    // refusal.
    tableLayout = layout(*reader, url, sheet, rules, &toolCall);
  } catch (const ToolCallCancelled&) {
    throw;
  } catch (const std::exception& error) {
    return refuse(unreadableMessage(error, url, unreadable), "unreadable", std::nullopt, call);
  }

  if (!parsed) {
    // The layout answer. The ledger counts how many columns the privacy rules hid.
    JSONObject object = layoutObject(tableLayout, url);
    if (!infos.empty()) object["sheets"] = sheetList(infos);
    std::string text = answerText(object);
    long long hiddenColumns = 0;
    for (const auto& c : tableLayout.columns)
      if (c.hiddenBy) ++hiddenColumns;
    JSONObject detail;
    detail["use"] = "layout";
    detail["rows_read"] = tableLayout.rows;
    detail["columns"] = static_cast<long long>(tableLayout.columns.size());
    detail["hidden_columns"] = hiddenColumns;
    recordEvent(call, std::move(detail), 0);
    return text;
  }

  // Pads the header list with empty names up to the column count, so each column has a header for
  // TableHidden::Cells.
  std::vector<std::string> headers;
  for (size_t i = 0; i < tableLayout.columns.size(); ++i)
    headers.push_back(i < tableLayout.headers.size() ? tableLayout.headers[i] : std::string());
  TableHidden::Cells cells(std::move(headers), rules);
  // The answer reads cells through this adapter, which applies the hidden-column rules built from
  // headers and rules.
  HiddenCellsAdapter protectedCells(cells);
  std::optional<TableAnswer> answer;
  try {
    answer.emplace(parsed->answer(*reader, sheet, tableLayout, protectedCells));
  } catch (const TableRefusal& refusal) {
    // Question refusals may carry the privacy rule that blocked them, which refused passes into
    // both the ledger and the answer.
    return refuse(refusal.message, std::string(toString(refusal.kind)), refusal.rule, call);
  } catch (const ToolCallCancelled&) {
    throw;
  } catch (const std::exception& error) {
    return refuse(unreadableMessage(error, url, unreadable), "unreadable", std::nullopt, call);
  }

  std::optional<std::string> shownSheet;
  if (sheet) shownSheet = sheet->name;
  std::string text = answerText(answer->object(url.filename().string(), modified(url), shownSheet));
  long long skipped = 0;
  // skipped holds row counts by reason; the ledger keeps only their sum.
  for (const auto& [reason, rows] : answer->skipped) skipped += rows;
  JSONObject detail;
  detail["use"] = "question";
  detail["rows_read"] = answer->rowsRead;
  detail["rows_used"] = answer->rowsUsed;
  detail["rows_filtered_out"] = answer->rowsFiltered;
  detail["rows_skipped"] = skipped;
  detail["groups"] = answer->groups;
  detail["result_rows"] = static_cast<long long>(answer->rows.size());
  // Redaction counts by label are recorded only when something was hidden.
  if (!answer->hidden.empty()) {
    JSONObject redactions;
    for (const auto& [label, count] : answer->hidden) redactions[label] = count;
    detail["redactions"] = std::move(redactions);
  }
  // Excerpt tokens are estimated from the exact text returned to the client.
  recordEvent(call, std::move(detail), Optimizer::estimateTokens(text));
  return text;
}

// Returns only {"source_file": path} on any early exit: a non-table extension, a path that can't
// be resolved, a file that can't be opened (no copy is borrowed here), a file over the size limit,
// the worker cap reached, or a failure to start the thread.
JSONObject tableBrief(const std::string& path, const std::optional<std::string>& baseName,
                      double wait) {
  JSONObject result;
  result["source_file"] = path;
  const std::string ext = DocumentFormats::lowerExtension(path);
  if (!isTableExtension(ext)) return result;
  std::string url;
  try {
    url = resolveFile(path, baseName);
  } catch (const std::exception&) {
    return result;
  }
  if (!canOpen(url)) return result;
  platform::FileState state = platform::fileState(url);
  // 50,000,000 bytes for .xlsx and 100,000,000 otherwise; a file of unknown size is not turned
  // away.
  if (state.size && *state.size > (ext == "xlsx" ? kBriefWorkbookLimit : kBriefTableLimit))
    return result;

  // fetch_add returns the earlier count, so a fifth concurrent brief sees 4, undoes its increment
  // and returns the bare result.
  if (briefWorkers().fetch_add(1) >= kMaxBriefWorkers) {
    briefWorkers().fetch_sub(1);
    return result;
  }
  // Shared with the worker, which may outlive this call.
  auto box = std::make_shared<BriefBox>();
  // Both are shared pointers so the worker keeps them alive after this call returns on a timeout.
  auto signal = std::make_shared<Signal>();
  SensitiveRules rules = SensitiveRules::current();
  try {
    // Captures only copies, since the worker may outlive every local of this call.
    std::thread([box, signal, url, rules] {
      try {
        std::unique_ptr<TableReader> reader = openTableReader(url);
        const TableReader::Sheet* sheet = nullptr;
        bool go = true;
        // One data sheet yields a layout. No data sheet stores an empty object, which adds
        // nothing. Several store a "sheets" list and no layout.
        if (reader->hasWorkbook()) {
          std::vector<std::string> withData;
          for (const auto& info : TableLayout::sheets(*reader))
            if (info.hasData) withData.push_back(info.name);
          if (withData.size() == 1) {
            for (const auto& s : reader->sheets())
              if (s.name == withData.front()) sheet = &s;
          } else {
            go = false;
            JSONObject value;
            if (withData.size() > 1) {
              value["sheets"] = JSONArray(withData.begin(), withData.end());
            }
            std::lock_guard<std::mutex> hold(box->lock);
            box->value = std::move(value);
          }
        }
        if (go) {
          // Called without a ToolCall, so nothing cancels this read. It fills the shared cache, so
          // a later table_question on the unchanged file can reuse the layout.
          TableLayout tableLayout = layout(*reader, url, sheet, rules);
          JSONObject value;
          value["rows"] = tableLayout.rows;
          JSONArray columns;
          for (const auto& c : tableLayout.columns) columns.push_back(columnObject(c, false));
          value["columns"] = std::move(columns);
          if (tableLayout.sheet) value["sheet"] = *tableLayout.sheet;
          std::lock_guard<std::mutex> hold(box->lock);
          box->value = std::move(value);
        }
      } catch (...) {
        // The brief stays {"source_file": path}.
      }
      {
        // done is set under the mutex before the notify, so the waiter cannot miss it.
        std::lock_guard<std::mutex> hold(signal->mutex);
        signal->done = true;
      }
      signal->cv.notify_all();
      // Decremented last, after the result is handed over.
      briefWorkers().fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // Thread construction throws std::system_error when no thread can start; the count taken above
    // is given back.
    briefWorkers().fetch_sub(1);
    return result;
  }

  bool inTime;
  {
    std::unique_lock<std::mutex> hold(signal->mutex);
    // A negative wait is treated as 0, which only checks once whether the worker is already done.
    // wait_for with a predicate returns the predicate's value.
    inTime = signal->cv.wait_for(hold, std::chrono::duration<double>(wait < 0 ? 0 : wait),
                                 [&] { return signal->done; });
  }
  // On a timeout the result stays bare. The worker runs on, and its layout still reaches the
  // cache, but not this answer.
  if (inTime) {
    std::lock_guard<std::mutex> hold(box->lock);
    // Copies the worker's keys (rows, columns, sheet or sheets) beside source_file.
    if (box->value)
      for (auto& [key, value] : *box->value) result[key] = value;
  }
  return result;
}

// nullptr (unset) gives true, and so does any value but exactly "0", including "" or "false".
bool mapTablesSetting(const char* value) { return !(value && std::string(value) == "0"); }

bool mapTablesOn() {
  // Read once on first call; later changes to the environment have no effect.
  static const bool on = mapTablesSetting(std::getenv("ZELK_MAP_TABLES"));
  return on;
}

namespace {

// The JSON schema of the question argument: filters, group_by, measures, sort, limit, date_order
// and decimal, each item type with its required keys.
JSONObject tableQuestionSchema() {
  using namespace ToolSchema;
  JSONObject filterItem{
      {"type", "object"},
      {"properties",
       JSONObject{
           {"column", text("A column name as the layout gives it")},
           {"operation",
            JSONObject{{"type", "string"},
                       {"enum", names({"equals", "not_equals", "one_of", "greater_than",
                                       "less_than", "between", "contains", "is_blank"})},
                       {"description", "How to compare"}}},
           {"value",
            JSONObject{{"description",
                        "The value to compare with: a string or number (give long numbers as "
                        "strings and dates as YYYY-MM-DD). A list for one_of, and [low, high] "
                        "for between (both ends included). Leave out for is_blank, or false "
                        "for not blank."}}}}},
      {"required", names({"column", "operation"})}};
  JSONObject groupItem{
      {"type", "object"},
      {"properties",
       JSONObject{
           {"column", text("A column name as the layout gives it")},
           {"period",
            JSONObject{{"type", "string"},
                       {"enum", names({"day", "week", "month", "quarter", "year"})},
                       {"description", "For a date column (weeks are ISO weeks, Monday first)"}}}}},
      {"required", names({"column"})}};
  JSONObject measureItem{
      {"type", "object"},
      {"properties",
       JSONObject{{"operation", JSONObject{{"type", "string"},
                                           {"enum", names({"count", "count_distinct", "sum",
                                                           "average", "median", "min", "max"})},
                                           {"description", "count with no column counts rows"}}},
                  {"column", text("The column to measure")}}},
      {"required", names({"operation"})}};
  JSONObject sortItem{
      {"type", "object"},
      {"properties",
       JSONObject{{"by", text("A group column, or a measure as the answer names it, such as \"sum "
                              "of Amount\"")},
                  {"direction", JSONObject{{"type", "string"},
                                           {"enum", names({"ascending", "descending"})},
                                           {"description", "Ascending when left out"}}}}},
      {"required", names({"by"})}};
  return {
      {"type", "object"},
      {"description",
       "Leave out for the layout. Every part is optional; with no measures the answer is a "
       "count of rows."},
      {"properties",
       JSONObject{
           {"filters", JSONObject{{"type", "array"},
                                  {"description", "Rows to keep; all must match."},
                                  {"items", std::move(filterItem)}}},
           {"group_by",
            JSONObject{{"type", "array"},
                       {"description", "Up to 3 columns. A date column can be grouped by period."},
                       {"items", std::move(groupItem)}}},
           {"measures", JSONObject{{"type", "array"}, {"items", std::move(measureItem)}}},
           {"sort", JSONObject{{"type", "array"},
                               {"description", "Without sort, the largest groups come first."},
                               {"items", std::move(sortItem)}}},
           {"limit", JSONObject{{"type", "integer"},
                                {"description", "At most this many result rows (never more than " +
                                                    std::to_string(kTableResultRowCeiling) + ")"}}},
           {"date_order",
            JSONObject{{"type", "string"},
                       {"enum", names({"day_first", "month_first"})},
                       {"description", "Only when the layout says a date column reads both ways"}}},
           {"decimal",
            JSONObject{
                {"type", "string"},
                {"enum", names({"point", "comma"})},
                {"description", "Only when the layout says a number column reads both ways"}}}}}};
}

}  // namespace

// Only file_path is required; tableQuestion is the handler.
ToolDefinition tableQuestionTool() {
  using namespace ToolSchema;
  return {
      "table_question",
      "Works out exact figures from a table on this Mac: counts, sums, averages, medians, "
      "minimums and maximums over every row of a CSV, TSV or Excel sheet, with filters and "
      "groups. Use it for totals, averages, counts or rankings instead of reading a table's rows "
      "or estimating from passages. Call it first without question for the layout (columns, the "
      "type zelk read each as, row count, blanks, examples), then ask with question using the "
      "column names it gives. When smart_select's tables[] already lists the file's columns, "
      "skip the layout and ask straight away. Returns only the result and how it was reached. "
      "Columns hidden by the user's privacy rules can be counted but not grouped, filtered or "
      "shown.",
      readOnly("Answer a question about a table"),
      {{"file_path", text("Absolute path to a .csv, .tsv or .xlsx file, or its name as "
                          "smart_select shows it")},
       {"base_name", text("The base the named file is in, when file_path is a name from "
                          "smart_select (optional)")},
       {"sheet", text("For an Excel file with more than one sheet with data: the sheet to use, as "
                      "the layout lists it")},
       {"question", tableQuestionSchema()}},
      names({"file_path"}),
      &tableQuestion};
}

}  // namespace zelk::MCPTools
