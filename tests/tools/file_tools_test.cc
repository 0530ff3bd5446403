/*
 * Tests optimize_file, optimize_text and fuse_files through MCPTools, together with their helpers:
 * token formatting, the argument readers of ToolCall, page notices, redaction texts and
 * OptimizerFuse. Every test shares the temporary home from home(), whose environment variables
 * point the bases, the ledger and the prefs into it; test files are written under files/. A paged
 * tool answer is split at Paging::blockBreak into the page text and a JSON details block, and
 * ledgerRows reads the SQLite ledger back to check what each call recorded. The last test runs the
 * built program, feeding JSON-RPC lines to its standard input.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "bases/base_manager.h"
#include "documents/zip_builder.h"
#include "index/base_index.h"
#include "index/base_indexer.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "sensitive/sensitive_rules.h"
#include "session/session_driver.h"
#include "test_support.h"
#include "tools/mcp_tool_error.h"
#include "tools/paging.h"

namespace zelk {
namespace {

using testing::TempDir;

// One home for the whole program: the bases directory, the ledger and the settings are each
// read once per process. The settings file does not exist, so the default rules apply.
const TempDir& home() {
  // The lambda runs on the first call only, so the variables are set once, before any tool reached
  // through home() reads them.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    setenv("ZELK_BASES_DIR", (d->path() + "/bases").c_str(), 1);
    setenv("ZELK_LEDGER_PATH", (d->path() + "/activity.sqlite").c_str(), 1);
    setenv("ZELK_PREFS_PATH", (d->path() + "/prefs.json").c_str(), 1);
    std::filesystem::create_directories(d->path() + "/files");
    return d;
  }();
  return *dir;
}

// Writes text to files/<name>, creating any folders in the name, and returns the full path.
std::string file(const std::string& name, const std::string& text) {
  std::string path = home().path() + "/files/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct Answer {
  std::string page;
  JSONValue details;
};

// Splits a tool answer into the page before the block break and the details JSON after it; without
// a break the test fails and the whole text is returned as the page with empty details.
Answer split(const std::string& text) {
  size_t at = text.find(Paging::blockBreak);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return {text, JSONValue()};
  return {text.substr(0, at), JSONValue::parse(text.substr(at + Paging::blockBreak.size()))};
}

// An absent or non-string member becomes a "<missing key>" text that names the key; num returns
// NaN, which never compares equal, so its checks fail too.
std::string str(const JSONValue& v, const std::string& key) {
  const JSONValue* m = v.find(key);
  return m && m->isString() ? *m->string() : "<missing " + key + ">";
}
double num(const JSONValue& v, const std::string& key) {
  const JSONValue* m = v.find(key);
  return m && m->isNumber() ? *m->number() : std::nan("");
}

// Runs a handler and returns its exception text, or "<no error>" when it returns normally.
std::string errorOf(ToolHandler handler, const JSONObject& arguments) {
  try {
    handler(arguments);
    return "<no error>";
  } catch (const std::exception& error) {
    return error.what();
  }
}

struct LedgerRow {
  std::string kind, tool, detail;
  // The -1 defaults match the coalesce(..., -1) in the query, so a NULL column and an untouched
  // field read alike.
  long long tokensBefore = -1, tokensAfter = -1, numbersIn = -1, ocrPages = -1;
  std::vector<std::string> documents;  // "path|format|before|after"
};

// Reads the home's ledger unless another ledger file is named, as the server test does.
std::vector<LedgerRow> ledgerRows(const std::string& tool, const std::string& path = "") {
  std::vector<LedgerRow> rows;
  sqlite3* db = nullptr;
  std::string at = path.empty() ? home().path() + "/activity.sqlite" : path;
  // A ledger that cannot be opened read-only, for instance because nothing has written it yet,
  // yields no rows.
  if (sqlite3_open_v2(at.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, kind, tool, coalesce(tokens_before,-1), coalesce(tokens_after,-1),"
                     " coalesce(numbers_in,-1), coalesce(ocr_pages,-1), detail FROM events"
                     " WHERE tool = ? ORDER BY ts, rowid",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, tool.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    LedgerRow row;
    // The event's id is kept as text so that it can be bound to the documents query below.
    std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    row.kind = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    row.tool = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    row.tokensBefore = sqlite3_column_int64(st, 3);
    row.tokensAfter = sqlite3_column_int64(st, 4);
    row.numbersIn = sqlite3_column_int64(st, 5);
    row.ocrPages = sqlite3_column_int64(st, 6);
    row.detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 7));
    sqlite3_stmt* docs = nullptr;
    // A second statement per event fetches its documents in the order they were inserted.
    sqlite3_prepare_v2(db,
                       "SELECT path, format, tokens_before, tokens_after FROM documents"
                       " WHERE event_id = ? ORDER BY rowid",
                       -1, &docs, nullptr);
    sqlite3_bind_text(docs, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(docs) == SQLITE_ROW) {
      row.documents.push_back(
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(docs, 0))) + "|" +
          reinterpret_cast<const char*>(sqlite3_column_text(docs, 1)) + "|" +
          std::to_string(sqlite3_column_int64(docs, 2)) + "|" +
          std::to_string(sqlite3_column_int64(docs, 3)));
    }
    sqlite3_finalize(docs);
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// ---- helpers ----

TEST(FileTools, FormatsTokenCounts) {
  // Below 1000 the count is printed as is; above, it gets one decimal with K or M: 12345 gives
  // 12.3K, 999949 gives 999.9K, and 123456789 gives 123.5M.
  struct Case {
    int64_t n;
    std::string text;
  } cases[] = {{0, "0"},           {999, "999"},      {1000, "1.0K"},       {12345, "12.3K"},
               {999949, "999.9K"}, {1500000, "1.5M"}, {123456789, "123.5M"}};
  for (const Case& c : cases) EXPECT_EQ(MCPTools::formatTokens(c.n), c.text) << c.n;
}

TEST(FileTools, ReadsTheCursorArgument) {
  // Numbers are truncated (2.9 gives 2) and strings are read by their leading number ("7.5" gives
  // 7); a leading space, a value below 1, an infinite, NaN or huge number, a boolean or an array
  // gives page 1.
  struct Case {
    std::optional<JSONValue> cursor;
    int page;
  } cases[] = {
      {std::nullopt, 1},
      {JSONValue(0), 1},
      {JSONValue(-3), 1},
      {JSONValue("abc"), 1},
      {JSONValue(2.9), 2},
      {JSONValue("3"), 3},
      {JSONValue(" 3"), 1},
      {JSONValue(1e300), 1},
      {JSONValue(true), 1},
      {JSONValue(std::numeric_limits<double>::infinity()), 1},
      {JSONValue(std::nan("")), 1},
      {JSONValue("7.5"), 7},
      {JSONValue(JSONArray{}), 1},
  };
  for (const Case& c : cases) {
    JSONObject arguments;
    if (c.cursor) arguments["cursor"] = *c.cursor;
    EXPECT_EQ(ToolCall(arguments).cursor(), c.page) << (c.cursor ? c.cursor->encode() : "none");
  }
}

TEST(FileTools, ReadsASwitchArgument) {
  // Only true, and the strings "true", "yes" or "1" in any letter case, turn a switch on; the
  // number 1, null, arrays and padded strings leave it off.
  struct Case {
    std::optional<JSONValue> value;
    bool on;
  } cases[] = {
      {std::nullopt, false},
      {JSONValue(true), true},
      {JSONValue(false), false},
      {JSONValue("true"), true},
      {JSONValue("YES"), true},
      {JSONValue("1"), true},
      {JSONValue("no"), false},
      {JSONValue("maybe"), false},
      {JSONValue(" yes"), false},
      {JSONValue(""), false},
      {JSONValue(1), false},
      {JSONValue(nullptr), false},
      {JSONValue(JSONArray{JSONValue(true)}), false},
  };
  for (const Case& c : cases) {
    JSONObject arguments;
    if (c.value) arguments["whole_word"] = *c.value;
    EXPECT_EQ(ToolCall(arguments).flag("whole_word"), c.on)
        << (c.value ? c.value->encode() : "none");
  }
}

TEST(FileTools, ReadsTheTextsOfAnArrayArgument) {
  ToolCall call(
      JSONObject{{"sections", JSONArray{JSONValue("a.txt"), JSONValue(3), JSONValue("b.txt")}},
                 {"file_paths", "a.txt"}});
  // Non-string elements are dropped, and an argument that is not an array, or is absent, gives an
  // empty list.
  EXPECT_EQ(call.strings("sections"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(call.strings("file_paths").empty());
  EXPECT_TRUE(call.strings("missing").empty());
}

TEST(FileTools, LabelsFusedParts) {
  struct Case {
    // A relative name is used as given; an absolute or "~" name is labelled by the last two
    // components of the resolved path, or just the file name for a file at the root.
    std::string given, url, label;
  } cases[] = {
      {"report.pdf", "/a/b/report.pdf", "report.pdf"},
      {"Taxes/2023/return.pdf", "/x/Taxes/2023/return.pdf", "Taxes/2023/return.pdf"},
      {"/a/b/report.pdf", "/a/b/report.pdf", "b/report.pdf"},
      {"~/x.txt", "/home/u/x.txt", "u/x.txt"},
      {"/x.txt", "/x.txt", "x.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(MCPTools::fuseLabel(c.given, c.url), c.label) << c.given;
}

TEST(FileTools, ThinPageNotices) {
  // One page is named alone; several are listed with commas and a final "and", with the plural
  // wording.
  EXPECT_EQ(MCPTools::thinPagesNotice({3}, "scan.pdf"),
            "Page 3 of scan.pdf gave little text; part of it may be images zelk couldn't read. "
            "Check figures from that page against the totals the document prints.");
  EXPECT_EQ(MCPTools::thinPagesNotice({2, 5, 9}, "scan.pdf"),
            "Pages 2, 5 and 9 of scan.pdf gave little text; part of them may be images zelk "
            "couldn't read. Check figures from those pages against the totals the document "
            "prints.");
  EXPECT_EQ(MCPTools::thinPagesNotice({4, 7}, "b.pdf").substr(0, 19), "Pages 4 and 7 of b.");
}

TEST(FileTools, UnrecognisedPageNotices) {
  EXPECT_EQ(MCPTools::unrecognisedPagesNotice({601}, "scan.pdf"),
            "Page 601 of scan.pdf was not read: zelk recognises the text of at most 600 scanned "
            "pages in one call. Figures on that page are missing from this text; to read it, "
            "split the PDF into smaller files and read each one on its own.");
  // Consecutive pages 601 to 603 are collapsed into a range, while the separate pages 4 and 700
  // are listed on their own.
  EXPECT_EQ(MCPTools::unrecognisedPagesNotice({4, 601, 602, 603, 700}, "scan.pdf"),
            "Pages 4, 601 to 603 and 700 of scan.pdf were not read: zelk recognises the text of "
            "at most 600 scanned pages in one call. Figures on those pages are missing from this "
            "text; to read them, split the PDF into smaller files and read each one on its own.");
}

TEST(FileTools, UnreadPageNoticesSayWhyAndWhatToDo) {
  // Each stop reason gives its own cause: the memory budget speaks of 1 GB, the time budget of 60
  // seconds; pages 3, 4 and 5 become "3 to 5".
  EXPECT_EQ(MCPTools::unreadPagesNotice({2}, "bomb.pdf", documents::PdfStop::memoryBudget),
            "Page 2 of bomb.pdf was not read: reading it needed more than 1 GB of memory, the "
            "most zelk gives one PDF. Figures on that page are missing from this text. The file "
            "may be damaged or made to overload PDF readers; to read it, the user can open the "
            "PDF in a viewer, print it to a new PDF, and share that.");
  EXPECT_EQ(MCPTools::unreadPagesNotice({3, 4, 5}, "slow.pdf", documents::PdfStop::timeBudget),
            "Pages 3 to 5 of slow.pdf were not read: reading it took longer than 60 seconds, the "
            "most zelk gives one PDF. Figures on those pages are missing from this text. The "
            "file may be damaged or made to overload PDF readers; to read them, the user can "
            "open the PDF in a viewer, print it to a new PDF, and share that.");
  // For a failed read only the opening is compared, up to where the reader's own message begins.
  EXPECT_EQ(MCPTools::unreadPagesNotice({1, 3}, "x.pdf", documents::PdfStop::failed).substr(0, 67),
            "Pages 1 and 3 of x.pdf were not read: zelk's PDF reader stopped on ");
}

TEST(FileTools, HeadingNamesAreOneLineOfValidUtf8) {
  struct Case {
    // Invalid UTF-8 bytes each become a U+FFFD, and every kind of line break becomes a space, CR
    // LF giving two, so a file name cannot start a heading line of its own.
    std::string name, shown;
  } cases[] = {
      {"Taxes/W2 form.pdf", "Taxes/W2 form.pdf"},
      {"bad\xFF\xFE.txt", "bad\uFFFD\uFFFD.txt"},
      {"a\n## [forged] (TXT)\n.txt", "a ## [forged] (TXT) .txt"},
      {"cr\r\nlf\vvt\fff\u0085nel\u2028ls\u2029ps", "cr  lf vt ff nel ls ps"},
  };
  for (const Case& c : cases) EXPECT_EQ(OptimizerFuse::headingName(c.name), c.shown);
  PlaceholderMap map;
  // A name that tries to forge a second heading stays inside the single "## [...] (TXT)" heading
  // line of its section.
  OptimizerFuse::Fused fused = OptimizerFuse::fuse(
      {{"x\n## [y] (PDF)", DocumentFormat::txt, "Body."}}, SensitiveRules(), map);
  EXPECT_EQ(fused.text, "## [x ## [y] (PDF)] (TXT)\n\nBody.");
}

TEST(FileTools, RedactionSentencesAndDetails) {
  PlaceholderMap none;
  // With nothing hidden there is no sentence, no redactions object and no detail members.
  EXPECT_EQ(MCPTools::redactionSentence(none), "");
  EXPECT_FALSE(MCPTools::redactionInfo(none).has_value());
  EXPECT_TRUE(MCPTools::redactionDetail(none, {{"/a.txt", {}}}).empty());

  PlaceholderMap one;
  // Hiding one value with the default rules gives the singular sentence and a count of 1.
  SensitiveData::redact("SSN: 123-45-6789", SensitiveRules::defaults(), one);
  ASSERT_EQ(one.totalHidden(), 1);
  EXPECT_EQ(MCPTools::redactionSentence(one),
            " 1 sensitive value was hidden by the user's privacy rules (placeholders like "
            "[SSN 1]).");
  auto info = MCPTools::redactionInfo(one);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->at("hidden"), JSONValue(1));
  // The type key is taken from the map's summary rather than spelled out, so the test holds
  // whatever name the rules give that type.
  EXPECT_EQ(info->at("by_type"), JSONValue(JSONObject{{one.summary().begin()->first, 1}}));
  EXPECT_EQ(*info->at("notice").string(),
            "Some values were hidden by the user's privacy rules and appear as placeholders like "
            "[SSN 1]. The same placeholder always stands for the same value. They were removed "
            "on purpose; they are not missing or corrupt, and should not be guessed.");

  PlaceholderMap two;
  SensitiveData::redact("SSN: 123-45-6789 and 219-09-9999", SensitiveRules::defaults(), two);
  EXPECT_EQ(MCPTools::redactionSentence(two),
            " 2 sensitive values were hidden by the user's privacy rules (placeholders like "
            "[SSN 1]).");
  // Per-path counts add "redactions_by_path", keyed by path, next to the overall "redactions".
  JSONObject detail = MCPTools::redactionDetail(two, {{"/a.txt", two.summary()}});
  EXPECT_EQ(detail.count("redactions"), 1u);
  EXPECT_EQ(detail.at("redactions_by_path"),
            JSONValue(JSONObject{{"/a.txt", detail.at("redactions")}}));
  // Without per-path counts the by-path member is left out.
  EXPECT_EQ(MCPTools::redactionDetail(two, {}).count("redactions_by_path"), 0u);
  // Flagged values that were not hidden are reported under "flagged" with their counts.
  two.flagged()["card_like_number"] = 2;
  EXPECT_EQ(MCPTools::redactionDetail(two, {}).at("flagged"),
            JSONValue(JSONObject{{"card_like_number", 2}}));
}

TEST(FileTools, FuseJoinsRedactedSectionsAndCountsEachPart) {
  PlaceholderMap map;
  auto fused =
      OptimizerFuse::fuse({{"a.txt", DocumentFormat::txt, "SSN: 123-45-6789"},
                           {"b/c.csv", DocumentFormat::csv, "x,y"},
                           {"d.md", DocumentFormat::md, "again SSN: 123-45-6789 and 219-09-9999"}},
                          SensitiveRules(), map);
  // fused.text keeps the values as written; each part is headed "## [name] (FORMAT)" and the parts
  // are joined by "\n\n---\n\n".
  EXPECT_EQ(fused.text,
            "## [a.txt] (TXT)\n\nSSN: 123-45-6789\n\n---\n\n## [b/c.csv] (CSV)\n\nx,y\n\n---\n\n"
            "## [d.md] (MD)\n\nagain SSN: 123-45-6789 and 219-09-9999");
  EXPECT_EQ(fused.redacted,
            "## [a.txt] (TXT)\n\nSSN: [SSN 1]\n\n---\n\n## [b/c.csv] (CSV)\n\nx,y\n\n---\n\n"
            "## [d.md] (MD)\n\nagain SSN: [SSN 1] and [SSN 2]");
  // counts has one map per part, in order; the CSV part hid nothing, so its map is empty.
  ASSERT_EQ(fused.counts.size(), 3u);
  const std::string ssn = map.summary().begin()->first;
  EXPECT_EQ(fused.counts[0], (std::map<std::string, int>{{ssn, 1}}));
  EXPECT_TRUE(fused.counts[1].empty());
  EXPECT_EQ(fused.counts[2], (std::map<std::string, int>{{ssn, 2}}));
  EXPECT_EQ(fused.sections.size(), 3u);
  // A section holds only its own heading and body, without the separator.
  EXPECT_EQ(fused.sections[1], "## [b/c.csv] (CSV)\n\nx,y");
}

// ---- optimize_file ----

TEST(FileTools, OptimizeFileAnswersTextDetailsAndRecordsTheCall) {
  // A CSV with an unnamed empty column, a named empty column, a repeated row and a row of dashes.
  std::string path = file("people.csv",
                          "Name,Amount,,Empty\nAlice,1250.5,,\nBob,3.14159265,,\nBob,3.14159265,,\n"
                          "-,-,,\n");
  // The count before the call, because other tests write to the same ledger.
  size_t before = ledgerRows("optimize_file").size();
  Answer answer = split(MCPTools::optimizeFile(ToolCall({{"file_path", path}})));
  // Two identical rows are two rows and every digit stays; the unnamed empty column and the row
  // of dashes go, the named one keeps its header.
  EXPECT_EQ(answer.page, "Name,Amount,Empty\nAlice,1250.5\nBob,3.14159265\nBob,3.14159265");
  const JSONValue& d = answer.details;
  EXPECT_EQ(str(d, "format"), "CSV");
  EXPECT_GT(num(d, "original_tokens"), num(d, "optimized_tokens"));
  EXPECT_GT(num(d, "reduction_percent"), 0);
  ASSERT_NE(d.find("fidelity"), nullptr);
  const JSONValue* sent = d.find("fidelity")->find("sent_as_written");
  ASSERT_NE(sent, nullptr);
  // sent_as_written is present and false: the text was changed before it was sent.
  EXPECT_EQ(sent->boolean() && !*sent->boolean(), true);
  EXPECT_EQ(d.find("redactions"), nullptr);
  EXPECT_EQ(d.find("pdf"), nullptr);
  EXPECT_EQ(d.find("page"), nullptr);  // one page: no paging members
  std::string summary = str(d, "summary");
  EXPECT_EQ(summary.rfind("Optimized people.csv (CSV). Reduced from ", 0), 0u) << summary;
  // The summary gives the reduction, then the arrow and percentage in brackets.
  EXPECT_NE(summary.find(" tokens (\xE2\x86\x93"), std::string::npos) << summary;

  auto rows = ledgerRows("optimize_file");
  ASSERT_EQ(rows.size(), before + 1);
  const LedgerRow& row = rows.back();
  EXPECT_EQ(row.kind, "optimize");
  // The ledger row carries the same token counts as the details of the answer.
  EXPECT_EQ(row.tokensBefore, static_cast<long long>(num(d, "original_tokens")));
  EXPECT_EQ(row.tokensAfter, static_cast<long long>(num(d, "optimized_tokens")));
  // The numeric values of the file are counted; no page needed text recognition.
  EXPECT_GE(row.numbersIn, 2);
  EXPECT_EQ(row.ocrPages, 0);
  ASSERT_EQ(row.documents.size(), 1u);
  // The single document row is "path|format|tokens before|tokens after".
  EXPECT_EQ(row.documents[0], path + "|CSV|" + std::to_string(row.tokensBefore) + "|" +
                                  std::to_string(row.tokensAfter));
  // Nothing was hidden, so the event's detail is an empty object.
  EXPECT_EQ(row.detail, "{}");
}

TEST(FileTools, OptimizeFileReadsOfficeDocumentsAndRedacts) {
  std::string path = home().path() + "/files/letter.docx";
  // A minimal Word package with two paragraphs, the second holding an identifier-shaped number.
  testing::writeZip(
      path, testing::docxPackage(testing::wordParagraph("Dear client,") +
                                 testing::wordParagraph("Your SSN: 123-45-6789 is on file.")));
  Answer answer = split(MCPTools::optimizeFile(ToolCall({{"file_path", path}})));
  EXPECT_NE(answer.page.find("[SSN "), std::string::npos) << answer.page;
  // None of the hidden value's digits reach the page.
  EXPECT_EQ(answer.page.find("6789"), std::string::npos);
  EXPECT_EQ(str(answer.details, "format"), "DOCX");
  ASSERT_NE(answer.details.find("redactions"), nullptr);
  EXPECT_EQ(num(*answer.details.find("redactions"), "hidden"), 1);
  std::string summary = str(answer.details, "summary");
  EXPECT_NE(summary.find(" 1 sensitive value was hidden by the user's privacy rules"),
            std::string::npos);
  auto rows = ledgerRows("optimize_file");
  ASSERT_FALSE(rows.empty());
  // The recorded detail keeps the redaction counts, though not the values.
  EXPECT_NE(rows.back().detail.find("\"redactions\""), std::string::npos) << rows.back().detail;
}

// A web page's menu and footer are left out on purpose: their figures are counted as such, never
// as kept, and the article's figures all stay.
TEST(FileTools, OptimizeFileReportsTheFiguresOfPageChromeLeftOut) {
  // The nav holds 2024 and 7 and the footer 555 and 0100; the article holds 4,500.25, 2023, 12,
  // 310 and 31.5.
  std::string path = file("report.html",
                          "<html><body><nav>Home | 2024 archive | Page 7</nav><article><p>Revenue "
                          "grew to $4,500.25 in 2023, up 12%.</p><p>Costs fell by 310.</p>"
                          "<p>Margins held at 31.5% across every region this year.</p></article>"
                          "<footer>Call 555 0100 today</footer></body></html>");
  Answer answer = split(MCPTools::optimizeFile(ToolCall({{"file_path", path}})));
  EXPECT_EQ(answer.page.find("archive"), std::string::npos) << answer.page;
  EXPECT_NE(answer.page.find("$4,500.25 in 2023, up 12%"), std::string::npos) << answer.page;
  const JSONValue& fidelity = *answer.details.find("fidelity");
  EXPECT_EQ(num(fidelity, "numeric_values_in"), 9);  // 5 in the article, 4 in the chrome
  EXPECT_EQ(num(fidelity, "numeric_values_preserved"), 5);
  // The four figures from the nav and the footer are both counted under "navigation".
  EXPECT_EQ(num(*fidelity.find("removed_on_purpose"), "navigation"), 4);
  // The flag is false even though every figure that went was left out on purpose.
  EXPECT_FALSE(*fidelity.find("all_numeric_values_preserved")->boolean());
  EXPECT_NE(str(answer.details, "summary").find("left out 4 on purpose (navigation 4)"),
            std::string::npos)
      << str(answer.details, "summary");
}

TEST(FileTools, OptimizeFilePagesLongTextsAndRecordsEveryPage) {
  // 200 paragraphs of about 1,000 characters: three pages of at most 80,003 characters.
  std::string body;
  while (body.size() < 990) body += "lorem ipsum dolor sit amet ";
  std::string text;
  // Each paragraph starts with "p" and its number and ends with "end." and a blank line.
  for (int i = 0; i < 200; ++i) text += "p" + std::to_string(i) + " " + body + "end.\n\n";
  std::string path = file("long.txt", text);
  size_t before = ledgerRows("optimize_file").size();
  Answer first = split(MCPTools::optimizeFile(ToolCall({{"file_path", path}})));
  EXPECT_EQ(num(first.details, "page"), 1);
  EXPECT_EQ(num(first.details, "pages"), 3);
  // next_cursor is a string, and the paging text tells the caller to pass it back.
  EXPECT_EQ(str(first.details, "next_cursor"), "2");
  EXPECT_EQ(str(first.details, "paging"),
            "page 1 of 3. Call again with the same arguments and cursor \"2\" for the next page.");
  Answer second = split(MCPTools::optimizeFile(ToolCall({{"file_path", path}, {"cursor", "2"}})));
  EXPECT_EQ(num(second.details, "page"), 2);
  EXPECT_NE(first.page, second.page);
  // The second page begins at the start of a paragraph, not in the middle of one.
  EXPECT_EQ(second.page.rfind("p", 0), 0u);
  // A cursor past the end gives the last page, here page 3, with no next_cursor.
  Answer last = split(MCPTools::optimizeFile(ToolCall({{"file_path", path}, {"cursor", 9}})));
  EXPECT_EQ(num(last.details, "page"), 3);
  EXPECT_EQ(last.details.find("next_cursor"), nullptr);
  // optimize_file records every page it serves: three calls, three rows.
  EXPECT_EQ(ledgerRows("optimize_file").size(), before + 3);
}

TEST(FileTools, OptimizeFileErrors) {
  file("old.doc", "binary");
  std::string big = home().path() + "/files/big.xlsx";
  { std::ofstream(big) << ""; }
  // A 60 MB sparse file is enough to trip the size limit without writing any data.
  std::filesystem::resize_file(big, 60 * 1048576);  // sparse: no data written
  struct Case {
    JSONObject arguments;
    std::string error;
  } cases[] = {
      {{}, "Missing required argument: file_path"},
      {{{"file_path", 5}}, "Missing required argument: file_path"},
      {{{"file_path", "/no/such/file.txt"}},
       "File not found: /no/such/file.txt. Pass a full path, or the file's name as smart_select "
       "shows it with its base as base_name."},
      {{{"file_path", home().path() + "/files/old.doc"}}, "Unsupported file format: .doc"},
      {{{"file_path", big}},
       "Failed to read file: big.xlsx is 60 MB, over zelk's 50 MB limit for reading a whole file. "
       "Use smart_select with a query to read only the relevant parts."},
      {{{"file_path", "notes.txt"}, {"base_name", "Nope"}},
       "No base named 'Nope'. Use list_bases to see them."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(MCPTools::optimizeFile, c.arguments), c.error)
        << JSONValue(c.arguments).encode();
  }
}

// ---- optimize_text ----

TEST(FileTools, OptimizeTextHidesValuesAndRecordsTheCall) {
  // The count before the call, since optimize_text rows from other tests are in the ledger too.
  size_t before = ledgerRows("optimize_text").size();
  std::string answer = MCPTools::optimizeText(
      ToolCall(JSONObject{{"text", "Client   record.\n\n\nSSN: 123-45-6789\nBalance $1,250.00"}}));
  EXPECT_EQ(answer.find(Paging::blockBreak), std::string::npos);  // one JSON object, not paged
  JSONValue d = JSONValue::parse(answer);
  EXPECT_NE(answer.find("\n  \""), std::string::npos);  // pretty-printed
  std::string text = str(d, "optimized_text");
  EXPECT_NE(text.find("[SSN 1]"), std::string::npos) << text;
  // The money figure stays as written while the identifier is hidden.
  EXPECT_NE(text.find("$1,250.00"), std::string::npos) << text;
  ASSERT_NE(d.find("redactions"), nullptr);
  std::string summary = str(d, "summary");
  EXPECT_EQ(summary.rfind("Optimized text. Reduced from ", 0), 0u) << summary;
  // The summary ends with the redaction sentence, with its leading space.
  const std::string tail =
      " 1 sensitive value was hidden by the user's privacy rules (placeholders like [SSN 1]).";
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);
  for (const char* key : {"original_tokens", "optimized_tokens", "reduction_percent", "fidelity"}) {
    EXPECT_NE(d.find(key), nullptr) << key;
  }
  auto rows = ledgerRows("optimize_text");
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back().kind, "optimize");
  EXPECT_TRUE(rows.back().documents.empty());
  // An absent text and a non-string text are both reported as missing.
  EXPECT_EQ(errorOf(MCPTools::optimizeText, {}), "Missing required argument: text");
  EXPECT_EQ(errorOf(MCPTools::optimizeText, {{"text", JSONValue(JSONArray{})}}),
            "Missing required argument: text");
}

TEST(FileTools, OptimizeTextOfNothing) {
  JSONValue d = JSONValue::parse(MCPTools::optimizeText(ToolCall(JSONObject{{"text", ""}})));
  EXPECT_EQ(str(d, "optimized_text"), "");
  EXPECT_EQ(num(d, "reduction_percent"), 0);
  // Empty text still counts as one original token, and the reduction is 0.
  EXPECT_EQ(num(d, "original_tokens"), 1);
}

// ---- fuse_files ----

TEST(FileTools, FuseFilesJoinsThreeSectionsAndRecordsOnTheFirstPageOnly) {
  std::string a = file("fuse/a.txt", "Alpha   report text.");
  std::string b = file("fuse/b.csv", "Name,Amount\nAlice,100\nBob,200\n");
  std::string c = file("fuse/c.md", "# Title\n\nGamma SSN: 123-45-6789.");
  size_t before = ledgerRows("fuse_files").size();
  JSONObject arguments{{"file_paths", JSONArray{a, b, c}}};
  // Runs of spaces collapse, and each part is labelled by the last two components of its path,
  // such as "fuse/a.txt".
  Answer answer = split(MCPTools::fuseFiles(arguments));
  EXPECT_EQ(answer.page,
            "## [fuse/a.txt] (TXT)\n\nAlpha report text.\n\n---\n\n"
            "## [fuse/b.csv] (CSV)\n\nName,Amount\nAlice,100\nBob,200\n\n---\n\n"
            "## [fuse/c.md] (MD)\n\n# Title\n\nGamma SSN: [SSN 1].");
  EXPECT_EQ(num(answer.details, "files_processed"), 3);
  EXPECT_EQ(str(answer.details, "summary")
                .rfind("Fused 3 files into a single optimized document. "
                       "Reduced from ",
                       0),
            0u);
  ASSERT_NE(answer.details.find("redactions"), nullptr);
  auto rows = ledgerRows("fuse_files");
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back().kind, "fuse");
  EXPECT_EQ(rows.back().documents.size(), 3u);
  JSONValue detail = JSONValue::parse(rows.back().detail);
  ASSERT_NE(detail.find("redactions_by_path"), nullptr);
  // Paths are keyed as given; a.txt hid nothing and gets an empty object, not a missing member.
  EXPECT_NE(detail.find("redactions_by_path")->find(c), nullptr);
  EXPECT_EQ(detail.find("redactions_by_path")->find(a)->object()->size(), 0u);

  // Asking for another page of the same call records nothing more: only the first page is
  // recorded.
  arguments["cursor"] = 2;
  split(MCPTools::fuseFiles(arguments));
  EXPECT_EQ(ledgerRows("fuse_files").size(), before + 1);
}

// Every file left out is named with its reason: an answer must never pass for the whole set.
TEST(FileTools, FuseFilesNamesWhatItCannotRead) {
  std::string good = file("skip/good.txt", "Readable text.");
  std::string odd = file("skip/odd.doc", "no reader");
  std::string broken = file("skip/broken.pdf", "not a pdf at all");
  std::string big = file("skip/big.txt", "");
  // One byte over 100 MB.
  std::filesystem::resize_file(big, 100ll * 1024 * 1024 + 1);
  // The number 7 is neither read nor listed as skipped: the summary counts four skipped files out
  // of six entries.
  Answer answer = split(MCPTools::fuseFiles(
      ToolCall({{"file_paths", JSONArray{"/no/such.txt", good, odd, 7, broken, big}}})));
  EXPECT_EQ(num(answer.details, "files_processed"), 1);
  const std::string summary = str(answer.details, "summary");
  // Skipped files are named by the paths given, each with its reason; the big file's size is shown
  // in whole megabytes, so 100 MB and 1 byte reads "100 MB".
  EXPECT_EQ(summary.rfind("Fused 1 file into a single optimized document. Skipped 4 files: "
                          "/no/such.txt (not found), " +
                              odd + " (.doc is not a type zelk reads), " + broken +
                              " (could not be read: Could not open PDF), " + big +
                              " (100 MB, over zelk's 100 MB limit). Reduced from ",
                          0),
            0u)
      << summary;
  const JSONValue* list = answer.details.find("skipped_files");
  ASSERT_TRUE(list && list->array());
  ASSERT_EQ(list->array()->size(), 4u);
  EXPECT_EQ(*(*list->array())[0].find("file")->string(), "/no/such.txt");
  EXPECT_EQ(*(*list->array())[0].find("reason")->string(), "not found");
  EXPECT_EQ(answer.page, "## [skip/good.txt] (TXT)\n\nReadable text.");
}

// One file listed many times, under several spellings of its path, is read and shown once.
TEST(FileTools, FuseFilesReadsARepeatedPathOnce) {
  std::string good = file("repeat/good.txt", "Readable text 42.");
  std::string other = file("repeat/other.txt", "Other text 7.");
  JSONArray paths;
  const std::string spelled = home().path() + "/files/repeat/../repeat/good.txt";
  // 1500 entries alternate between two spellings of good.txt, then other.txt follows.
  for (int i = 0; i < 1500; ++i) paths.emplace_back(i % 2 ? good : spelled);
  paths.emplace_back(other);
  Answer answer = split(MCPTools::fuseFiles(ToolCall({{"file_paths", paths}})));
  // Both spellings resolve to one file, read once; the 1499 repeats give one skipped entry with
  // the "listed more than once" reason.
  EXPECT_EQ(num(answer.details, "files_processed"), 2);
  EXPECT_EQ(answer.page,
            "## [repeat/good.txt] (TXT)\n\nReadable text 42.\n\n---\n\n## [repeat/other.txt] (TXT)"
            "\n\nOther text 7.");
  const JSONValue* list = answer.details.find("skipped_files");
  ASSERT_TRUE(list && list->array());
  ASSERT_EQ(list->array()->size(), 1u);
  EXPECT_EQ(*(*list->array())[0].find("reason")->string(), "listed more than once (read once)");
}

TEST(FileTools, FuseFilesErrors) {
  std::string odd = file("err/odd.doc", "no reader");
  struct Case {
    JSONObject arguments;
    std::string error;
  } cases[] = {
      {{}, "Missing required argument: file_paths, or base_name to read a whole base"},
      {{{"file_paths", JSONArray{}}},
       "Missing required argument: file_paths, or base_name to read a whole base"},
      {{{"file_paths", "a.txt"}},
       "Missing required argument: file_paths, or base_name to read a whole base"},
      {{{"file_paths", JSONArray{1, true}}}, "Missing required argument: file_paths (empty array)"},
      {{{"file_paths", JSONArray{"/no/such.txt", odd}}},
       "Failed to read file: No files could be processed: /no/such.txt (not found), " + odd +
           " (.doc is not a type zelk reads)."},
      {{{"base_name", "Taxes"}}, "No base named 'Taxes'. Use list_bases to see them."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(MCPTools::fuseFiles, c.arguments), c.error)
        << JSONValue(c.arguments).encode();
  }
}

// ---- fuse_files over a whole base ----

// One base for a whole-base read: its listed paths and, when given, an index of its own.
struct WholeBase {
  std::string id, name;
  std::vector<std::string> paths;
  // nullopt means no index file; an empty vector means an index with no entries.
  std::optional<std::vector<BaseIndex::IndexEntry>> entries;
};

BaseIndex::IndexEntry indexEntry(const std::string& path, const std::string& name, int64_t tokens) {
  BaseIndex::IndexEntry entry;
  // The entry's id comes from a hash of the path, so each path gets its own id.
  entry.id = std::to_string(std::hash<std::string>()(path));
  entry.filename = name;
  entry.filePath = path;
  entry.sections = {"text"};
  entry.originalTokens = tokens;
  entry.optimizedTokens = tokens;
  return entry;
}

// Makes the base the only one in bases.json and writes (or removes) its index.
void install(const WholeBase& base) {
  Base record;
  record.id = base.id;
  record.name = base.name;
  record.paths = base.paths;
  record.createdAt = 1760000000;
  // Replaces bases.json with this one base.
  ASSERT_TRUE(BaseManager::shared().save({record}));
  // Any index already saved under this ID is removed first, so a case without entries really has
  // no index.
  BaseIndexer::shared().remove(base.id);
  if (base.entries) {
    BaseIndex index;
    index.version = 2;
    index.baseID = base.id;
    index.indexedAt = 1760000100;
    index.entries = *base.entries;
    BaseIndexer::shared().save(index);
  }
}

// The section headings of a fused page, in order.
std::vector<std::string> headings(const std::string& page) {
  std::vector<std::string> out;
  size_t at = 0;
  // Collects each line from "## [" to its end; a line in a body that starts the same way would be
  // collected too.
  while ((at = page.find("## [", at)) != std::string::npos) {
    size_t end = page.find('\n', at);
    out.push_back(page.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // The search goes on after the end of the line just taken.
    at = end == std::string::npos ? page.size() : end;
  }
  return out;
}

TEST(FileTools, FuseFilesReadsAWholeBase) {
  const std::string dir = home().path() + "/files/whole";
  std::string f1 = file("whole/file1.txt", "One.");
  std::string f2 = file("whole/File2.txt", "Two.");
  std::string f10 = file("whole/file10.txt", "Ten.");
  std::string apple = file("whole/apple.md", "Apple.");
  std::filesystem::create_directories(dir + "/empty");
  const std::string gone = dir + "/gone.txt";  // listed in an index, deleted since

  struct Case {
    const char* what;
    WholeBase base;
    std::string argument;  // base_name as the caller writes it
    // Exactly one of these is expected.
    std::optional<std::string> error;
    std::vector<std::string> fused;       // section headings, in order
    std::optional<std::string> tooLarge;  // the expected answer object, compact
  };
  const std::string tail =
      " documents, over the 100k-token ceiling for reading a whole base, so nothing was sent. "
      "Use smart_select to find the passages you need, or pass the documents you want from map "
      "as file_paths with this base_name.";
  // Base names match regardless of letter case ("NUMBERS", "empty", "big") but must match whole:
  // "Note" finds no "Notes"; messages repeat the name as the caller wrote it.
  const std::vector<Case> cases = {
      {"no such base",
       {"A1111111-1111-4111-8111-111111111111", "Notes", {dir}, {}},
       "Note",
       "No base named 'Note'. Use list_bases to see them.",
       {},
       {}},
      {"a base with no documents",
       {"A2222222-2222-4222-8222-222222222222", "Empty", {dir + "/empty", dir + "/missing"}, {}},
       "empty",
       "Failed to read file: Base 'empty' has no readable documents",
       {},
       {}},
      {"an index without entries and no files",
       {"A3333333-3333-4333-8333-333333333333",
        "Empty",
        {dir + "/empty"},
        std::vector<BaseIndex::IndexEntry>{}},
       "Empty",
       "Failed to read file: Base 'Empty' has no readable documents",
       {},
       {}},
      {"no index: every listed file, in file-browser order",
       {"A4444444-4444-4444-8444-444444444444", "Numbers", {f10, f2, apple, f1}, {}},
       "NUMBERS",
       {},
       {"## [apple.md] (MD)", "## [file1.txt] (TXT)", "## [File2.txt] (TXT)",
        "## [file10.txt] (TXT)"},
       {}},
      {"an index without entries falls back to the listing",
       {"A5555555-5555-4555-8555-555555555555",
        "Numbers",
        {f2, f1},
        std::vector<BaseIndex::IndexEntry>{}},
       "Numbers",
       {},
       {"## [file1.txt] (TXT)", "## [File2.txt] (TXT)"},
       {}},
      {"an index of exactly 100,000 tokens fuses, labelled by display name",
       {"A6666666-6666-4666-8666-666666666666",
        "Ceiling",
        {dir},
        std::vector<BaseIndex::IndexEntry>{indexEntry(f10, "Ten shown", 60000),
                                           indexEntry(gone, "Gone shown", 0),
                                           indexEntry(f2, "Two shown", 40000)}},
       "Ceiling",
       {},
       {"## [Two shown] (TXT)", "## [Ten shown] (TXT)"},
       {}},
      {"an index of 100,001 tokens answers the map",
       {"A7777777-7777-4777-8777-777777777777",
        "Big",
        {dir},
        std::vector<BaseIndex::IndexEntry>{indexEntry(f10, "Ten shown", 60001),
                                           indexEntry(gone, "Gone shown", 0),
                                           indexEntry(f2, "Two shown", 40000)}},
       "big",
       {},
       {},
       JSONValue(
           JSONObject{{"result", "too_large"},
                      {"map", JSONArray{JSONObject{{"source_file", "Two shown"}, {"tokens", 40000}},
                                        JSONObject{{"source_file", "Ten shown"}, {"tokens", 60001}},
                                        JSONObject{{"source_file", "Gone shown"}, {"tokens", 0}}}},
                      {"total_original_tokens", 100001},
                      {"summary", "'big' is about 100.0K tokens across 3" + tail}})
           .encode()},
      {"negative counts in a damaged index do not hide a large base",
       {"A8888888-8888-4888-8888-888888888888",
        "Odd",
        {dir},
        std::vector<BaseIndex::IndexEntry>{indexEntry(f1, "one", -5000000),
                                           indexEntry(f2, "two", 150000)}},
       "Odd",
       {},
       {},
       JSONValue(
           JSONObject{{"result", "too_large"},
                      {"map", JSONArray{JSONObject{{"source_file", "one"}, {"tokens", 0}},
                                        JSONObject{{"source_file", "two"}, {"tokens", 150000}}}},
                      {"total_original_tokens", 150000},
                      {"summary", "'Odd' is about 150.0K tokens across 2" + tail}})
           .encode()},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Installs this case's base and index before its row count is taken.
    install(c.base);
    size_t recorded = ledgerRows("fuse_files").size();
    JSONObject arguments{{"base_name", c.argument}};
    if (c.error) {
      // A failed whole-base read records nothing.
      EXPECT_EQ(errorOf(MCPTools::fuseFiles, arguments), *c.error);
      EXPECT_EQ(ledgerRows("fuse_files").size(), recorded);
      continue;
    }
    std::string text = MCPTools::fuseFiles(arguments);
    if (c.tooLarge) {
      // The too-large answer is one pretty-printed JSON object with no block break, and nothing is
      // recorded because no document was read.
      EXPECT_EQ(text.find(Paging::blockBreak), std::string::npos);
      EXPECT_NE(text.find("\n  \""), std::string::npos) << text;  // pretty-printed
      EXPECT_EQ(JSONValue::parse(text).encode(), *c.tooLarge);
      EXPECT_EQ(ledgerRows("fuse_files").size(), recorded);  // nothing was read
      continue;
    }
    Answer answer = split(text);
    // Every fused document is both counted in files_processed and listed in the recorded event.
    EXPECT_EQ(headings(answer.page), c.fused) << answer.page;
    EXPECT_EQ(num(answer.details, "files_processed"), static_cast<double>(c.fused.size()));
    auto rows = ledgerRows("fuse_files");
    ASSERT_EQ(rows.size(), recorded + 1);
    EXPECT_EQ(rows.back().documents.size(), c.fused.size());
  }
  // Removes the indexes saved by the cases that had entries, so they do not stay in the shared
  // bases directory.
  BaseIndexer::shared().remove("A6666666-6666-4666-8666-666666666666");
  BaseIndexer::shared().remove("A7777777-7777-4777-8777-777777777777");
  BaseIndexer::shared().remove("A8888888-8888-4888-8888-888888888888");
}

TEST(FileTools, FuseFilesPagesALongWholeBase) {
  // Two files of about 60,000 characters each: more than one page of the paging rule.
  std::string body;
  while (body.size() < 990) body += "lorem ipsum dolor sit amet ";
  std::string text;
  // 60 paragraphs of about 1,000 characters make each file about 60,000 characters, so the two
  // together need more than one page.
  for (int i = 0; i < 60; ++i) text += "p" + std::to_string(i) + " " + body + "end.\n\n";
  std::string a = file("longbase/a.txt", "first " + text);
  std::string b = file("longbase/b.txt", "second " + text);
  install(
      {"B1111111-1111-4111-8111-111111111111", "Long", {home().path() + "/files/longbase"}, {}});
  size_t recorded = ledgerRows("fuse_files").size();

  Answer first = split(MCPTools::fuseFiles(ToolCall(JSONObject{{"base_name", "Long"}})));
  EXPECT_EQ(num(first.details, "files_processed"), 2);
  EXPECT_EQ(num(first.details, "page"), 1);
  EXPECT_EQ(str(first.details, "next_cursor"), "2");
  // The first page starts with a.txt, and b.txt's heading only appears on page 2.
  EXPECT_EQ(first.page.rfind("## [a.txt] (TXT)\n\nfirst p0 ", 0), 0u);
  Answer second = split(MCPTools::fuseFiles(ToolCall({{"base_name", "Long"}, {"cursor", "2"}})));
  EXPECT_EQ(num(second.details, "page"), 2);
  EXPECT_NE(second.page.find("## [b.txt] (TXT)\n\nsecond p0 "), std::string::npos);
  EXPECT_EQ(first.page.find("## [b.txt]"), std::string::npos);
  // Two pages were served, but only the first call was recorded.
  EXPECT_EQ(ledgerRows("fuse_files").size(), recorded + 1);  // the first page only
  auto rows = ledgerRows("fuse_files");
  // That single event still lists both documents, a.txt before b.txt.
  ASSERT_EQ(rows.back().documents.size(), 2u);
  EXPECT_EQ(rows.back().documents[0].rfind(a + "|TXT|", 0), 0u);
  EXPECT_EQ(rows.back().documents[1].rfind(b + "|TXT|", 0), 0u);
}

// ---- through the real program ----

TEST(FileTools, ToolsAnswerThroughTheServer) {
  std::string path = file("served.txt", "Served   text with 12,345 units.");
  std::string ledger = home().path() + "/served.sqlite";
  // The server runs as a separate process, so it gets a ledger file of its own, which this test
  // then reads by path.
  testing::ScopedEnv env("ZELK_LEDGER_PATH", ledger);
  // Three JSON-RPC tool calls, one per line: optimize_file, then optimize_text with no text, then
  // fuse_files on the same file.
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"optimize_file","arguments":{"file_path":")" +
      path +
      R"("}}})"
      "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"optimize_text","arguments":{}}})"
      "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fuse_files","arguments":{"file_paths":[")" +
      path +
      R"("]}}})"
      "\n";
  auto result = testing::runProgram({ZELK_BINARY}, input);
  EXPECT_EQ(result.status, 0);
  auto lines = testing::splitLines(result.out);
  // One response line per request.
  ASSERT_EQ(lines.size(), 3u) << result.out;

  JSONValue first = JSONValue::parse(lines[0]);
  const JSONValue* content = first.find("result")->find("content");
  // A paged answer comes as two content items: the page text and the details JSON.
  ASSERT_EQ(content->array()->size(), 2u);
  EXPECT_EQ(str(content->array()->at(0), "text"), "Served text with 12,345 units.");
  JSONValue details = JSONValue::parse(str(content->array()->at(1), "text"));
  EXPECT_EQ(str(details, "format"), "TXT");
  EXPECT_EQ(*first.find("result")->find("isError")->boolean(), false);

  JSONValue second = JSONValue::parse(lines[1]);
  // A missing argument comes back as a tool result with isError true, not as a JSON-RPC error.
  EXPECT_EQ(*second.find("result")->find("isError")->boolean(), true);
  EXPECT_EQ(str(second.find("result")->find("content")->array()->at(0), "text"),
            "Missing required argument: text");

  JSONValue third = JSONValue::parse(lines[2]);
  // The file is labelled by the last two components of its full path, "files/served.txt".
  EXPECT_EQ(str(third.find("result")->find("content")->array()->at(0), "text"),
            "## [files/served.txt] (TXT)\n\nServed text with 12,345 units.");

  EXPECT_EQ(ledgerRows("optimize_file", ledger).size(), 1u);
  EXPECT_EQ(ledgerRows("fuse_files", ledger).size(), 1u);
  EXPECT_EQ(ledgerRows("optimize_text", ledger).size(), 1u);  // the error, as tool_error
  // The failed optimize_text call is still recorded, with the kind tool_error.
  EXPECT_EQ(ledgerRows("optimize_text", ledger).front().kind, "tool_error");
}

}  // namespace
}  // namespace zelk
