/*
 * Tests for hiding sensitive table data. A reservoir sample is drawn from the rows, and each
 * column is judged from that sample under the redaction rules. A column is either hidden whole,
 * partly hidden, or left plain. Those verdicts flow into the table layout, its notes and examples,
 * and the JSON column objects, and they are cached in a JSON file beside the prefs. Cache entries
 * are keyed by path and sheet and stamped with file, rule, header and detection details. The Cells
 * tests check the per-cell replacement of values with numbered placeholders that stay the same for
 * the same value.
 */
#include "tables/table_hidden.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/sha256.h"
#include "sensitive/sensitive_data.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

SensitiveRules defaultRules() { return SensitiveRules::defaults(); }

// Starts from the defaults and changes the action of one category, so each test differs from the
// defaults in exactly that rule.
SensitiveRules withAction(SensitiveCategory c, SensitiveAction a) {
  SensitiveRules rules = SensitiveRules::defaults();
  rules.actions[c] = a;
  return rules;
}

// Builds a well-formed SSN from a counter; for example, i = 1 gives "101-11-1001" and i = 3 gives
// "103-13-1003", and the modulo wraps keep every part inside its valid range.
std::string ssn(int i) {
  // Valid area, group and serial numbers.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%03d-%02d-%04d", 100 + i % 500, 10 + i % 80, 1000 + i % 9000);
  return buf;
}

// Writes the text unchanged in binary mode, so line ends and bytes reach the reader as given.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A CSV of `rows` data rows: Id, SSN (three in ten hold a number), Notes (a card number every
// 250 rows).
std::string peopleCSV(int rows) {
  std::string csv = "Id,SSN,Notes\n";
  for (int i = 1; i <= rows; ++i) {
    // Rows where i % 10 is 0, 1 or 2 (such as 1, 2 and 10) get an SSN, which puts the SSN column
    // well over the one-in-ten mark used by the judge.
    csv += std::to_string(i) + "," + (i % 10 < 3 ? ssn(i) : std::string("none")) + ",";
    // Rows 7, 257, 507 and so on carry a card number, so 5000 rows hold 20 of them, far under a
    // tenth of Notes.
    csv += i % 250 == 7 ? "paid with 4111 1111 1111 1111" : "fine";
    csv += "\n";
  }
  return csv;
}

// Passes no sheet, then lays out the file through the hiding path with the given rules, reading
// and storing the verdict cache as it goes.
TableLayout hiddenLayout(const std::string& path, const SensitiveRules& rules) {
  TableReader reader(path);
  return TableHidden::layout(reader, nullptr, rules);
}

// Throws rather than returning a dangling reference when the name is absent, so a renamed header
// fails the test loudly.
const TableColumn& columnNamed(const TableLayout& layout, const std::string& name) {
  for (const auto& c : layout.columns)
    if (c.name == name) return c;
  throw std::runtime_error("no column " + name);
}

TEST(TableHiddenSample, KeepsTheSameThousandRowsOnEveryRun) {
  // Adds rows whose single cell is their index, so the test can tell which part of the stream each
  // kept row came from.
  auto sampleOf = [](int n) {
    TableHidden::Sample s;
    for (int i = 0; i < n; ++i) s.add({std::to_string(i)});
    return s;
  };
  TableHidden::Sample a = sampleOf(5000), b = sampleOf(5000);
  EXPECT_EQ(a.seen, 5000);
  ASSERT_EQ(a.rows.size(), TableHidden::kSampleRows);
  // Two separate samples of the same stream match row for row, which shows that the generator is
  // seeded the same way on every run.
  EXPECT_EQ(a.rows, b.rows);
  int later = 0;
  for (const auto& r : a.rows) later += std::stoi(r[0]) >= 1000;
  // With a 1000-row reservoir over 5000 rows, about four in five kept rows should come from rows
  // 1000 and after.
  EXPECT_GT(later, 500);  // 80% of the rows came after the first thousand

  // The draw itself: the first replacement decision by the fixed generator.
  TableHidden::Sample c = sampleOf(1000);
  // Repeats one step of the 64-bit linear congruential generator from kSampleSeed. For the 1001st
  // row, the top bits modulo 1001 pick a slot, and only a slot below 1000 replaces a kept row.
  uint64_t state = TableHidden::kSampleSeed * 6364136223846793005ull + 1442695040888963407ull;
  uint64_t j = (state >> 33) % 1001;
  c.add({"new"});
  if (j < 1000) {
    EXPECT_EQ(c.rows[j][0], "new");
  } else {
    EXPECT_EQ(std::count(c.rows.begin(), c.rows.end(), std::vector<std::string>{"new"}), 0);
  }
}

TEST(TableHiddenSample, KeepsBoundedRows) {
  std::vector<std::string> wide(100, std::string(10000, 'x'));
  // The cell is 4095 bytes of 'a' plus a two-byte character, 4097 bytes in all. Cutting at 4096
  // would split that character, so it is cut back to 4095 bytes.
  wide[0] = std::string(4095, 'a') + "\u00e9";  // a two-byte character across the cut
  auto kept = TableHidden::Sample::kept(wide);
  // Only the first 16 cells are kept, and each is at most 4096 bytes.
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept[0], std::string(4095, 'a'));
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].size(), 4096u);
  // Empty cells are kept in place, so later cells do not shift columns.
  EXPECT_EQ(TableHidden::Sample::kept({"a", "", "b"}), (std::vector<std::string>{"a", "", "b"}));
}

TEST(TableHiddenJudge, VerdictsPerColumn) {
  struct Case {
    const char* what;
    std::vector<std::string> cells;
    std::string header;
    std::optional<std::string> hiddenBy;
    bool someHidden;
  };
  auto repeat = [](std::vector<std::string> pattern, int times) {
    std::vector<std::string> out;
    for (int t = 0; t < times; ++t) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
  };
  std::vector<std::string> mostlyPlain = repeat({"fine"}, 997);
  for (int i = 0; i < 3; ++i) mostlyPlain.push_back("card 4111 1111 1111 1111");
  std::vector<std::string> tie;
  for (int i = 0; i < 20; ++i) tie.push_back(ssn(i));
  for (int i = 0; i < 20; ++i) tie.push_back("4111 1111 1111 1111");
  for (int i = 0; i < 60; ++i) tie.push_back("ok");
  std::vector<std::string> tenth = repeat({"x", "x", "x", "x", "x", "x", "x", "x", "x"}, 10);
  for (int i = 0; i < 10; ++i) tenth.push_back(ssn(i));  // exactly 10%
  std::vector<std::string> blanksDontCount = repeat({"", "n/a"}, 50);
  blanksDontCount.push_back(ssn(1));

  // Each case gives the cells of the second column, its header and the expected verdict: hiddenBy
  // names the category that hides the whole column, and someHidden marks that at least one value
  // is hidden.
  std::vector<Case> cases = {
      {"a third are SSNs", repeat({ssn(1), "none", "none"}, 30), "SSN", "ssn", true},
      {"three card numbers in a thousand", mostlyPlain, "Notes", std::nullopt, true},
      {"a tie goes to the first raw value", tie, "Notes", "card", true},
      {"exactly a tenth hides", tenth, "Notes", "ssn", true},
      {"blank cells are not counted", blanksDontCount, "Notes", "ssn", true},
      {"nothing protected", repeat({"12.50", "abc"}, 20), "Amount", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Rows rows;
    for (const auto& cell : c.cells) rows.push_back({"k", cell});
    // The judge has to skip rows that are too short for a column instead of reading past them.
    rows.push_back({"short"});  // a row that doesn't reach the column
    auto verdicts = TableHidden::judge(rows, {"Key", c.header}, defaultRules());
    ASSERT_EQ(verdicts.size(), 2u) << c.what;
    // The key column only ever holds "k", so its verdict must be the empty default.
    EXPECT_EQ(verdicts[0], TableHidden::Verdict{}) << c.what;
    EXPECT_EQ(verdicts[1].hiddenBy, c.hiddenBy) << c.what;
    EXPECT_EQ(verdicts[1].someHidden, c.someHidden) << c.what;
  }
  // Just under a tenth does not hide.
  Rows under;
  // Nine SSNs in a hundred cells is 9%, just under the tenth needed to hide the column, yet the
  // values are still marked as partly hidden.
  for (int i = 0; i < 91; ++i) under.push_back({"x"});
  for (int i = 0; i < 9; ++i) under.push_back({ssn(i)});
  auto v = TableHidden::judge(under, {"Notes"}, defaultRules());
  EXPECT_FALSE(v[0].hiddenBy.has_value());
  EXPECT_TRUE(v[0].someHidden);
  // A category the rules don't redact hides nothing.
  auto off = TableHidden::judge({{ssn(1)}, {ssn(2)}}, {"SSN"},
                                withAction(SensitiveCategory::ssn, SensitiveAction::flag));
  // Setting SSN to flag takes it out of the redacted set, so the same SSNs produce no verdict at
  // all.
  EXPECT_EQ(off[0], TableHidden::Verdict{});
}

TEST(TableHiddenLayout, HiddenAndPartlyHiddenColumns) {
  IsolatedHome home;
  TempDir dir;
  std::string path = dir.file("people.csv");
  writeText(path, peopleCSV(5000));
  TableLayout layout = hiddenLayout(path, defaultRules());
  ASSERT_EQ(layout.rows, 5000);
  const TableColumn& ssnColumn = columnNamed(layout, "SSN");
  EXPECT_EQ(ssnColumn.hiddenBy, std::optional<std::string>("ssn"));
  EXPECT_TRUE(ssnColumn.examples.empty());
  ASSERT_FALSE(ssnColumn.notes.empty());
  // A column hidden whole shows no examples and gets this note, which names the category by its
  // placeholder label.
  EXPECT_EQ(ssnColumn.notes.back(),
            "hidden by your rules (SSN): it can be counted, never grouped by, filtered on, "
            "measured or shown");
  // In the JSON form the hidden column carries its label under hidden_by_rule, and the examples
  // key is left out entirely rather than sent empty.
  JSONObject object = MCPTools::layoutObject(layout, path);
  const JSONArray& columns = *object["columns"].array();
  EXPECT_EQ(*columns[1].find("hidden_by_rule")->string(), "SSN");
  EXPECT_EQ(columns[1].find("examples"), nullptr);

  const TableColumn& notes = columnNamed(layout, "Notes");
  EXPECT_FALSE(notes.hiddenBy.has_value());
  EXPECT_TRUE(notes.someHidden);
  ASSERT_FALSE(notes.notes.empty());
  // Notes has 20 card numbers among 5000 rows, so it is partly hidden and gets the placeholder
  // note instead of being hidden whole.
  EXPECT_EQ(notes.notes.back(),
            "some values are hidden by your rules and show as placeholders; filters never match "
            "them");
  EXPECT_FALSE(columnNamed(layout, "Id").someHidden);
}

TEST(TableHiddenLayout, ExamplesShowPlaceholders) {
  IsolatedHome home;
  TempDir dir;
  std::string path = dir.file("notes.csv");
  std::string csv = "Notes,Amount\n";
  // The card row comes first, so the first example shows the placeholder, and no example may let
  // the digits through.
  csv += "card 4111 1111 1111 1111,1\n";
  for (int i = 0; i < 40; ++i) csv += "plain text " + std::to_string(i % 3) + ",2\n";
  writeText(path, csv);
  TableLayout layout = hiddenLayout(path, defaultRules());
  const TableColumn& notes = columnNamed(layout, "Notes");
  EXPECT_TRUE(notes.someHidden);
  ASSERT_FALSE(notes.examples.empty());
  EXPECT_EQ(notes.examples[0], "card [CARD 1]");
  for (const auto& e : notes.examples) EXPECT_EQ(e.find("4111"), std::string::npos);
}

TEST(TableHiddenCache, SecondLayoutReadsTheStoredVerdicts) {
  IsolatedHome home;
  TempDir dir;
  std::string path = dir.file("people.csv");
  writeText(path, peopleCSV(200));
  SensitiveRules rules = defaultRules();
  TableLayout first = hiddenLayout(path, rules);
  ASSERT_TRUE(columnNamed(first, "SSN").hiddenBy.has_value());
  std::string cache = home.supportDir() + "/table-verdicts.json";
  // When no prefs path is set, the cache sits in the isolated support directory under a fixed file
  // name.
  ASSERT_EQ(TableHidden::cachePath(), cache);
  ASSERT_TRUE(std::filesystem::exists(cache));

  // Plant a different verdict under the same key and stamp: the next layout must use it.
  std::vector<std::string> headers = {"Id", "SSN", "Notes"};
  TableHidden::Verdict email{std::string("email"), true};
  // Writes a hand-made verdict (email on Id, nothing on the others) under the current key and
  // stamp. Taking it on the next layout shows that the cache is read rather than the file judged
  // again.
  TableHidden::store({email, {}, {}}, path, "", headers, rules);
  TableLayout second = hiddenLayout(path, rules);
  EXPECT_EQ(columnNamed(second, "Id").hiddenBy, std::optional<std::string>("email"));
  EXPECT_FALSE(columnNamed(second, "SSN").hiddenBy.has_value());

  // A changed rule, a changed file and a changed header each miss the planted entry.
  SensitiveRules phones = withAction(SensitiveCategory::phone, SensitiveAction::redact);
  // A key holds path and sheet, and a stamp holds rules, headers and file details. Any difference
  // in one of them must miss the planted entry.
  EXPECT_FALSE(TableHidden::stored(path, "", headers, phones).has_value());
  EXPECT_FALSE(TableHidden::stored(path, "", {"Id", "SSN", "Note"}, rules).has_value());
  EXPECT_FALSE(TableHidden::stored(path, "Sheet1", headers, rules).has_value());
  EXPECT_FALSE(TableHidden::stored(path, "", {"Id", "SSN"}, rules).has_value());
  EXPECT_TRUE(TableHidden::stored(path, "", headers, rules).has_value());
  // Leaves the access time alone and sets the modification time. The stamp changes, so the old
  // entry misses and the third layout judges the file afresh.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(TableHidden::stored(path, "", headers, rules).has_value());
  TableLayout third = hiddenLayout(path, rules);
  EXPECT_FALSE(columnNamed(third, "Id").hiddenBy.has_value());
  EXPECT_TRUE(columnNamed(third, "SSN").hiddenBy.has_value());
}

TEST(TableHiddenCache, KeepsFiveHundredEntriesDroppingTheOldest) {
  IsolatedHome home;
  std::string cache = TableHidden::cachePath();
  JSONObject root;
  for (int i = 0; i < 500; ++i) {
    JSONObject entry;
    entry["stamp"] = "s";
    entry["verdicts"] = JSONArray{};
    // Every entry gets a used time of 1000 plus its index, except key0, which is raised to 1500.
    // That leaves key1, at 1001, as the least recently used.
    entry["used"] = 1000.0 + (i == 0 ? 500 : i);  // entry 1 is the oldest
    root["key" + std::to_string(i)] = std::move(entry);
  }
  platform::createDirectories(home.supportDir());
  ASSERT_TRUE(platform::writeFileAtomically(cache, JSONValue(root).encode()));
  // Adding one entry to a full cache of 500 evicts the oldest, so the size stays at 500.
  TableHidden::store({{}}, "/nowhere/new.csv", "", {"A"}, defaultRules());
  JSONValue after = JSONValue::parse(*platform::readFile(cache));
  const JSONObject& entries = *after.object();
  EXPECT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.count("key1"), 0u);
  EXPECT_EQ(entries.count("key0"), 1u);
  auto [key, stamp] = TableHidden::keys("/nowhere/new.csv", "", {"A"}, defaultRules());
  ASSERT_EQ(entries.count(key), 1u);
  const JSONValue& entry = entries.at(key);
  EXPECT_EQ(*entry.find("stamp")->string(), stamp);
  // An empty verdict stores only someHidden; hiddenBy is left out when it has no value.
  EXPECT_EQ(entry.find("verdicts")->encode(), R"([{"someHidden":false}])");
  EXPECT_TRUE(entry.find("used")->isNumber());
}

TEST(TableHiddenCache, UnreadableCacheCountsAsEmptyAndLivesBesidePrefs) {
  TempDir dir;
  IsolatedHome home;
  ScopedEnv prefs("ZELK_PREFS_PATH", dir.file("conf/prefs.json"));
  // With ZELK_PREFS_PATH set, the cache goes in the same directory as the prefs file.
  EXPECT_EQ(TableHidden::cachePath(), dir.file("conf/table-verdicts.json"));
  platform::createDirectories(dir.file("conf"));
  // The cache holds malformed JSON. Reading treats it as empty, and the store below replaces it
  // instead of failing.
  writeText(TableHidden::cachePath(), "{not json");
  EXPECT_FALSE(TableHidden::stored("/x.csv", "", {"A"}, defaultRules()).has_value());
  TableHidden::store({{std::string("ssn"), true}}, "/x.csv", "", {"A"}, defaultRules());
  auto stored = TableHidden::stored("/x.csv", "", {"A"}, defaultRules());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)[0], (TableHidden::Verdict{std::string("ssn"), true}));
  // The same file named with "." and ".." components shares the entry.
  EXPECT_TRUE(TableHidden::stored("/a/../x.csv", "", {"A"}, defaultRules()).has_value());
}

TEST(TableHiddenKeys, HashAndStampParts) {
  // SHA-256 of "a" U+001F "b".
  EXPECT_EQ(TableHidden::hash({"a", "b"}), platform::sha256Hex("a\x1F"
                                                               "b"));
  // Hashing an empty list still gives a fixed digest, so the key stays defined when nothing is
  // joined.
  EXPECT_EQ(TableHidden::hash({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The seconds are written in their shortest form with at least one digit after the point, so
  // whole seconds gain ".0".
  EXPECT_EQ(TableHidden::secondsText(1712139300.25), "1712139300.25");
  EXPECT_EQ(TableHidden::secondsText(1712139300), "1712139300.0");
  EXPECT_EQ(TableHidden::secondsText(1700000000), "1700000000.0");
  EXPECT_EQ(TableHidden::secondsText(0.5), "0.5");
  EXPECT_EQ(TableHidden::redactedCategories(SensitiveRules::defaults()),
            "ssn,ein,card,iban,routing,passport_mrz,ca_sin,nz_ird,uk_nino,au_tfn,passport,"
            "drivers_license,bank_account,dob");
  // The sheet is part of the key, so a and b differ there. An extra header leaves the key alone
  // but changes the stamp, which is why a and c share a key and not a stamp.
  auto a = TableHidden::keys("/t/a.csv", "", {"A"}, defaultRules());
  auto b = TableHidden::keys("/t/a.csv", "S", {"A"}, defaultRules());
  auto c = TableHidden::keys("/t/a.csv", "", {"A", ""}, defaultRules());
  EXPECT_NE(a.first, b.first);
  EXPECT_EQ(a.first, c.first);
  EXPECT_NE(a.second, c.second);
  // The stamp is the hash of the parts listed here, which include the redacted categories, the
  // headers and the detection version; a change in any of them misses the cache.
  EXPECT_EQ(a.second,
            TableHidden::hash({"0.0", "-1", TableHidden::redactedCategories(defaultRules()), "1",
                               "A", std::string("detection ") + SensitiveData::kDetectionVersion}));
}

TEST(TableHidden, WorthCheckingAndLabels) {
  SensitiveRules names = withAction(SensitiveCategory::name, SensitiveAction::redact);
  struct Case {
    const char* text;
    bool plain, withNames;
  } cases[] = {{"abc", false, true}, {"a1", true, true}, {"P<<X", true, true},
               {"<x<", false, true}, {"", false, true},  {"١٢٣", false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(TableHidden::worthChecking(c.text, defaultRules()), c.plain) << c.text;
    EXPECT_EQ(TableHidden::worthChecking(c.text, names), c.withNames) << c.text;
  }
  // Labels are the upper-case words used inside placeholders such as "[ACCOUNT 1]".
  EXPECT_EQ(TableHidden::label(SensitiveCategory::passportMRZ), "PASSPORT DATA");
  EXPECT_EQ(TableHidden::label(SensitiveCategory::bankAccount), "ACCOUNT");
  EXPECT_EQ(TableHidden::label(SensitiveCategory::driversLicense), "LICENSE");
}

TEST(TableHiddenCells, HidesValuesWithStablePlaceholders) {
  TableHidden::Cells cells({"Amount", "Account number", "Notes"}, defaultRules());
  const std::string number = "123456789";
  // A plain number under a header that names no category is no identifier (short ones are not
  // even checked); the same number under "Account number" is hidden, always behind the same
  // placeholder.
  EXPECT_EQ(cells.hidden(number, 0), std::nullopt);
  EXPECT_EQ(cells.hidden("12.50", 0), std::nullopt);
  std::optional<std::string> hidden = cells.hidden(number, 1);
  // A number is hidden only under a header that points to a category. Asking again with the same
  // value returns the same numbered placeholder.
  EXPECT_EQ(hidden, std::optional<std::string>("[ACCOUNT 1]"));
  EXPECT_EQ(cells.hidden(number, 1), hidden);
  EXPECT_EQ(cells.hidden("paid " + ssn(3) + " and " + ssn(4), 2),
            std::optional<std::string>("paid [SSN 1] and [SSN 2]"));
  // ssn(4) was given "[SSN 2]" in the previous cell and keeps it here, so placeholders are
  // numbered per category across all cells.
  EXPECT_EQ(cells.hidden("ref " + ssn(4), 2), std::optional<std::string>("ref [SSN 2]"));
  EXPECT_EQ(cells.hidden("nothing here", 2), std::nullopt);
  EXPECT_EQ(cells.hidden("room 12", 2), std::nullopt);
  EXPECT_TRUE(cells.produced("ref [SSN 2]"));
  EXPECT_FALSE(cells.produced("room 12"));
  // Three distinct values got placeholders. The summary instead counts each time a value was
  // hidden, which gives ssn 3 because ssn(4) was seen twice.
  EXPECT_EQ(cells.placeholders().size(), 3u);
  EXPECT_EQ(cells.map().summary(), (std::map<std::string, int>{{"bank_account", 1}, {"ssn", 3}}));

  // With a text category redacted, plain numbers are checked in every column.
  TableHidden::Cells all({"Amount"}, withAction(SensitiveCategory::email, SensitiveAction::redact));
  // Once a text category like email is redacted, text in any column is checked, whatever its
  // header says.
  EXPECT_EQ(all.hidden("write to a@example.com", 0),
            std::optional<std::string>("write to [EMAIL 1]"));
}

TEST(TableHiddenCells, ChecksumValidNumbersAreHiddenUnderAnyHeader) {
  TableHidden::Cells cells({"Number", "Balance"}, defaultRules());
  // Numbers that pass their category's checksum are hidden even under headers that name no
  // category.
  EXPECT_EQ(cells.hidden("4111111111111111", 0), std::optional<std::string>("[CARD 1]"));
  EXPECT_EQ(cells.hidden("121000358", 0), std::optional<std::string>("[ROUTING 1]"));
  EXPECT_EQ(cells.hidden("DE89370400440532013000", 1), std::optional<std::string>("[IBAN 1]"));
  // Long numbers that pass no check, and short ones, stay.
  EXPECT_EQ(cells.hidden("4111111111111112", 0), std::nullopt);
  EXPECT_EQ(cells.hidden("1234567", 0), std::nullopt);
}

}  // namespace
}  // namespace zelk
