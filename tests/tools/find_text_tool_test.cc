// find_text over small indexes written in code: refusals, phrases and whole words, the files
// filter, the two showing limits, sentences in UTF-16 units, redaction of every shown member,
// notices and the ledger event; and over a base indexed by the index builder.
#include "tools/find_text_tool.h"

#include <gtest/gtest.h>

#include <regex>

#include "base_tools_support.h"
#include "indexing/index_builder.h"
#include "platform/unicode.h"
#include "tools/mcp_tool_error.h"

namespace zelk {
namespace {

using testing::EntrySpec;
using testing::errorOf;
using testing::makeBase;
using testing::saveIndex;
using testing::setBases;

// Identifiers for the two bases that SetUp registers; tests call saveIndex only for kNotes, so the
// base named Empty stays without an index and yields the "hasn't been indexed yet" refusal.
const std::string kNotes = "6B29FC40-CA47-4067-B31D-00DD010662DA";
const std::string kEmpty = "7C3AFD51-DB58-4178-A42E-11EE121773EB";

// Runs the tool on a fresh ToolCall and parses the text it returns, so each test reads the answer
// by member rather than by matching strings.
JSONValue find(const JSONObject& arguments) {
  return JSONValue::parse(MCPTools::findText(ToolCall(arguments)));
}

// A missing or mistyped member gives a sentinel instead of a crash: "<not a text>" for str and -1
// for num. A failed expectation then prints a readable value.
std::string str(const JSONValue& v) { return v.string() ? *v.string() : "<not a text>"; }
double num(const JSONValue* v) { return v && v->number() ? *v->number() : -1; }

// With no "results" array, a shared static empty array is returned, so loops and size checks still
// run on answers that carry none.
const JSONArray& results(const JSONValue& answer) {
  static const JSONArray none;
  const JSONValue* r = answer.find("results");
  return r && r->array() ? *r->array() : none;
}

// Notices come back in the answer's own order. An answer without "notices" gives an empty vector,
// which tests compare against directly.
std::vector<std::string> notices(const JSONValue& answer) {
  std::vector<std::string> out;
  if (const JSONValue* n = answer.find("notices"); n && n->array()) {
    for (const JSONValue& v : *n->array()) out.push_back(str(v));
  }
  return out;
}

// The texts of every shown hit, in order.
std::vector<std::string> shownTexts(const JSONValue& answer) {
  std::vector<std::string> out;
  for (const JSONValue& r : results(answer)) {
    // Every result is expected to carry a "matches" array of objects that each have "text"; this
    // helper does not check for it.
    for (const JSONValue& m : *r.find("matches")->array()) out.push_back(str(*m.find("text")));
  }
  return out;
}

// Each test starts with the same two bases registered and the ledger client set to "find-test",
// which RecordsOneQueryEvent reads back as the event's client name.
class FindText : public ::testing::Test {
 protected:
  void SetUp() override {
    setBases({makeBase(kNotes, "Notes"), makeBase(kEmpty, "Empty")});
    ActivityLedger::shared().setClient(ActivityLedger::Client{"find-test", "1", "mcp"});
  }
};

// The rules checked here: a base_name that isn't a string counts as missing. Whitespace-only text
// and an any_of holding only blank or non-string entries count as no phrase. A non-array any_of
// with non-string text does too. The base lookup ignores case, so "EMPTY" reaches the unindexed
// base rather than "No base named".
TEST_F(FindText, RefusesWithTheExactMessages) {
  saveIndex(kNotes, {{"a.txt", {"Nothing here."}}});
  struct Case {
    JSONObject arguments;
    std::string message;
  } cases[] = {
      {{}, "Missing required argument: base_name"},
      {{{"base_name", 5}, {"text", "x"}}, "Missing required argument: base_name"},
      {{{"base_name", "Notes"}}, "Missing required argument: text or any_of"},
      {{{"base_name", "Notes"}, {"text", " \n\t"}, {"any_of", JSONArray{"", 3, "  "}}},
       "Missing required argument: text or any_of"},
      {{{"base_name", "Notes"}, {"text", 7}, {"any_of", "word"}},
       "Missing required argument: text or any_of"},
      {{{"base_name", "Nope"}, {"text", "x"}}, "No base named 'Nope'. Use list_bases to see them."},
      {{{"base_name", "EMPTY"}, {"text", "x"}},
       "'EMPTY' hasn't been indexed yet. Ask again when zelk has finished reading it."},
  };
  // The encoded arguments are streamed on failure so the failing case can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(MCPTools::findText, c.arguments), c.message)
        << JSONValue(c.arguments).encode();
  }
}

// The trimmed text " harbor " and the any_of entry "harbor" are searched as separate phrases and
// are not merged, and the non-string 12 is dropped. Worked count: 2 Harbor hits for each of the
// two harbor phrases, plus 1 for May, gives 5.
TEST_F(FindText, CountsEveryPhraseAndNamesTheOneThatMatched) {
  saveIndex(kNotes, {{"a.txt", {"The Harbor lease ends in May. Harbor fees rise."}}});
  // The base's name is matched without regard to case and echoed as given.
  JSONValue answer = find(
      {{"base_name", "notes"}, {"text", " harbor "}, {"any_of", JSONArray{"harbor", 12, "May"}}});
  // The name is echoed exactly as the caller wrote it ("notes"), even though the base is
  // registered as "Notes".
  EXPECT_EQ(str(*answer.find("base")), "notes");
  EXPECT_EQ(num(answer.find("total_matches")), 5);
  ASSERT_EQ(results(answer).size(), 1u);
  const JSONValue& result = results(answer)[0];
  EXPECT_EQ(str(*result.find("file")), "a.txt");
  EXPECT_EQ(num(result.find("count")), 5);
  std::vector<std::string> matched;
  for (const JSONValue& m : *result.find("matches")->array()) {
    matched.push_back(str(*m.find("matched")) + "@" + str(*m.find("where")) + ":" +
                      str(*m.find("text")));
  }
  // Hits are grouped by phrase in argument order, then by position in the section. Each hit quotes
  // only the sentence around it, not the whole section.
  EXPECT_EQ(matched, (std::vector<std::string>{
                         "harbor@section 1 of 1:The Harbor lease ends in May.",
                         "harbor@section 1 of 1:Harbor fees rise.",
                         "harbor@section 1 of 1:The Harbor lease ends in May.",
                         "harbor@section 1 of 1:Harbor fees rise.",
                         "May@section 1 of 1:The Harbor lease ends in May.",
                     }));
  // One phrase: hits carry no "matched".
  JSONValue one = find({{"base_name", "Notes"}, {"text", "fees"}});
  // With a single phrase, "matched" is left out of each hit. With nothing to report, "notices" and
  // "redactions" are absent rather than empty.
  EXPECT_EQ(results(one)[0].find("matches")->array()->at(0).find("matched"), nullptr);
  EXPECT_EQ(one.find("notices"), nullptr);
  EXPECT_EQ(one.find("redactions"), nullptr);
}

// Counts: "hand" occurs as a substring in Hand, HANDLE, hand, handy and hands, giving 5. As a
// whole word it matches only Hand and hand, giving 2. The cases show that true and the strings
// "YES", "1" and "True" turn whole_word on. The number 1, "on" and an array leave it off.
TEST_F(FindText, WholeWordsAndLetterCase) {
  saveIndex(kNotes, {{"a.txt", {"Hand in the HANDLE. Second hand; handy hands."}}});
  struct Case {
    JSONValue wholeWord;
    double count;
  } cases[] = {
      {JSONValue(), 5},      {JSONValue(false), 5}, {JSONValue(true), 2},
      {JSONValue("YES"), 2}, {JSONValue("1"), 2},   {JSONValue("True"), 2},
      {JSONValue(1), 5},     {JSONValue("on"), 5},  {JSONValue(JSONArray{true}), 5},
  };
  for (const Case& c : cases) {
    JSONObject arguments{{"base_name", "Notes"}, {"text", "hand"}};
    // A null case leaves the argument out entirely, which checks the default.
    if (!c.wholeWord.isNull()) arguments["whole_word"] = c.wholeWord;
    EXPECT_EQ(num(find(arguments).find("total_matches")), c.count) << c.wholeWord.encode();
  }
}

// Phrases are matched as literal text, not as patterns. "." counts exactly the 4 full stops. "c."
// finds 0, even though "c," is in the text, so the dot does not stand for any character.
TEST_F(FindText, FindsRegularExpressionCharactersLiterally) {
  saveIndex(kNotes, {{"a.txt",
                      {"Built with C++ (v2) and C++ v2. Costs $1.50 (a+b)*c, path C:\\temp\\x. "
                       "Tag #1 [draft] ^top| end."}}});
  struct Case {
    std::string phrase;
    double count;
  } cases[] = {{"C++ (v2)", 1},   {"C++", 2},   {"$1.50", 1}, {"(a+b)*c", 1}, {"C:\\temp\\x", 1},
               {"#1 [draft]", 1}, {"^top|", 1}, {".", 4},     {"c.", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(num(find({{"base_name", "Notes"}, {"text", c.phrase}}).find("total_matches")),
              c.count)
        << c.phrase;
  }
}

TEST_F(FindText, FoldsCaseBeyondAsciiInTextThatIsNotAscii) {
  // The Kelvin sign folds to "k": an ASCII phrase may match text that is not ASCII.
  saveIndex(kNotes, {{"a.txt",
                      {"Measured in \xE2\x84\xAA"
                       "elvin."}},
                     {"b.txt", {"KELVIN."}}});
  // One hit comes from each file: the folded Kelvin sign in a.txt, and "KELVIN" in b.txt through
  // ignoring case.
  EXPECT_EQ(num(find({{"base_name", "Notes"}, {"text", "kelvin"}}).find("total_matches")), 2);
}

// "files" behavior: unknown names are reported sorted ("alpha.doc" before "zeta.pdf", the reverse
// of their argument order). The non-string 4 is dropped silently. The absolute path ending in
// c.txt selects c.txt and is not reported as unknown. The total of 3 is b.txt's two sections plus
// c.txt's one.
TEST_F(FindText, SearchesOnlyTheNamedFilesAndSaysWhichNamesMatchedNothing) {
  saveIndex(
      kNotes,
      {{"a.txt", {"rent due"}}, {"Sub/b.txt", {"rent paid", "rent late"}}, {"c.txt", {"rent"}}});
  JSONValue answer = find(
      {{"base_name", "Notes"},
       {"text", "rent"},
       {"files", JSONArray{"zeta.pdf", "Sub/b.txt", 4, "/Users/someone/Base/c.txt", "alpha.doc"}}});
  EXPECT_EQ(num(answer.find("searched_files")), 2);
  EXPECT_EQ(num(answer.find("total_matches")), 3);
  EXPECT_EQ(num(answer.find("files_with_matches")), 2);
  ASSERT_EQ(results(answer).size(), 2u);
  // Sub/b.txt comes first because its count of 2 beats c.txt's 1. "where" names its second
  // section.
  EXPECT_EQ(str(*results(answer)[0].find("file")), "Sub/b.txt");
  EXPECT_EQ(str(*results(answer)[0].find("matches")->array()->at(1).find("where")),
            "section 2 of 2");
  EXPECT_EQ(notices(answer),
            (std::vector<std::string>{"Not in this base, so not searched: \"alpha.doc\", "
                                      "\"zeta.pdf\". Use the names from map or a previous "
                                      "result."}));
  // Anything but an array searches everything.
  EXPECT_EQ(num(find({{"base_name", "Notes"}, {"text", "rent"}, {"files", "a.txt"}})
                    .find("searched_files")),
            3);
}

// three.txt has 3 hits across two sections. one.txt and other-one.txt have 1 each and keep their
// index order. none.txt is searched (4 in all) but is left out of results.
TEST_F(FindText, OrdersFilesByCountKeepingIndexOrderAmongEquals) {
  saveIndex(kNotes, {{"one.txt", {"tax"}},
                     {"three.txt", {"tax tax", "tax"}},
                     {"none.txt", {"nothing"}},
                     {"other-one.txt", {"TAX"}}});
  JSONValue answer = find({{"base_name", "Notes"}, {"text", "tax"}});
  std::vector<std::string> order;
  for (const JSONValue& r : results(answer)) order.push_back(str(*r.find("file")));
  EXPECT_EQ(order, (std::vector<std::string>{"three.txt", "one.txt", "other-one.txt"}));
  EXPECT_EQ(num(answer.find("searched_files")), 4);
}

TEST_F(FindText, ShowsTwoHundredSentencesButCountsEveryMatch) {
  std::string many;
  // Each line ends in a full stop and a newline, so each of the 130 lines is its own sentence with
  // one hit.
  for (int i = 0; i < 130; ++i) many += "Line " + std::to_string(i) + " has a pin.\n";
  // b.txt gets one extra section "pin", so the counts are 131 for b.txt and 130 for a.txt, and 261
  // in total.
  saveIndex(kNotes, {{"a.txt", {many}}, {"b.txt", {many, "pin"}}});
  JSONValue answer = find({{"base_name", "Notes"}, {"text", "pin"}});
  EXPECT_EQ(num(answer.find("total_matches")), 261);
  EXPECT_EQ(shownTexts(answer).size(), 200u);
  // Sorted by count, b.txt is listed first. Yet b.txt shows only 70 hits while a.txt shows all 130
  // (70 + 130 = 200). The 200-hit cut is therefore not taken from the top of the sorted list.
  EXPECT_EQ(num(results(answer)[0].find("count")), 131);
  EXPECT_EQ(str(*results(answer)[0].find("file")), "b.txt");
  EXPECT_EQ(results(answer)[0].find("matches")->array()->size(), 70u);
  EXPECT_EQ(num(results(answer)[1].find("count")), 130);
  EXPECT_EQ(results(answer)[1].find("matches")->array()->size(), 130u);
  EXPECT_EQ(notices(answer),
            (std::vector<std::string>{
                "Showing 200 of 261 matches (the first 200, or about 8k tokens). Every file's full "
                "count is in count; narrow with files or a longer phrase to see the rest."}));
}

TEST_F(FindText, StopsShowingOnceTheSentencesReachEightThousandTokens) {
  // Each sentence is 200 characters, 50 tokens: the 160th brings the sum to 8000.
  std::string section;
  // Each line is "needle " (7 characters), then 192 a's, then "." (1 character): 200 characters.
  // The trailing newline falls outside the sentence.
  for (int i = 0; i < 190; ++i) section += "needle " + std::string(192, 'a') + ".\n";
  saveIndex(kNotes, {{"a.txt", {section}}});
  JSONValue answer = find({{"base_name", "Notes"}, {"text", "needle"}});
  EXPECT_EQ(num(answer.find("total_matches")), 190);
  EXPECT_EQ(shownTexts(answer).size(), 160u);
  ASSERT_FALSE(notices(answer).empty());
  // rfind at position 0 tests for a prefix, because the rest of the notice holds wording not
  // checked here.
  EXPECT_EQ(notices(answer)[0].rfind("Showing 160 of 190 matches", 0), 0u);
  auto events = testing::ledgerEvents("find_text");
  ASSERT_FALSE(events.empty());
  // The ledger records the tokens actually shown (160 × 50), not the 190 × 50 = 9500 tokens of
  // every match.
  EXPECT_EQ(events.back().excerptTokens, 8000);
}

TEST(FindTextSentence, ReachesToTheNearestBoundaryWithinThreeHundredUnits) {
  // The lambda passes the UTF-16 start and end of the word's first occurrence, the units that
  // sentence expects.
  auto around = [](const std::string& text, const std::string& word) {
    icu::UnicodeString u = platform::toUnicode(text);
    int32_t at = u.indexOf(platform::toUnicode(word));
    return MCPTools::sentence(u, at, at + platform::toUnicode(word).length());
  };
  // The cases show these rules. Full stops, ! and ? end a sentence, and the stop after the match
  // is kept. Leading whitespace after a newline is dropped. A stop directly before the match
  // ("a.needle") starts the sentence at the match. A comma is no boundary, while the stop in
  // "1,250.00" is.
  EXPECT_EQ(around("One. Two needle three! Four", "needle"), "Two needle three!");
  EXPECT_EQ(around("needle first? yes", "needle"), "needle first?");
  EXPECT_EQ(around("Before.\n  last needle", "needle"), "last needle");
  EXPECT_EQ(around("a.needle.b", "needle"), "needle.");
  EXPECT_EQ(around("Total 1,250.00 due", "250"), "Total 1,250.");
  // No boundary in a long sentence: 300 units before and 300 after.
  std::string before(400, 'x'), after(400, 'y');
  EXPECT_EQ(around(before + "needle" + after, "needle"),
            std::string(300, 'x') + "needle" + std::string(300, 'y'));
  // Exactly 300 before: the whole start.
  EXPECT_EQ(around(std::string(300, 'x') + "needle", "needle"), std::string(300, 'x') + "needle");
}

TEST(FindTextSentence, CountsUtf16UnitsAndNeverSplitsACharacterOutsideTheBmp) {
  std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string side;
  for (int i = 0; i < 400; ++i) side += smile;
  icu::UnicodeString text = platform::toUnicode(side + " needle " + side);
  int32_t at = text.indexOf(u"needle");
  // 400 characters outside the BMP take 800 units, and the space adds one, so needle starts at
  // unit 801.
  ASSERT_EQ(at, 801);
  // 300 units back falls inside a pair (unit 501), so the sentence starts one unit later; 300
  // units on ends inside one too, so it ends one unit sooner: 149 whole characters each side.
  std::string expected;
  for (int i = 0; i < 149; ++i) expected += smile;
  expected += " needle ";
  for (int i = 0; i < 149; ++i) expected += smile;
  EXPECT_EQ(MCPTools::sentence(text, at, at + 6), expected);
  // An even distance keeps whole characters at both ends: 150 each side.
  icu::UnicodeString even = platform::toUnicode(side + "needle" + side);
  // With needle at 800, 300 back lands on unit 500, the start of a pair. Both ends stay whole: 300
  // + 6 + 300 = 606 units.
  EXPECT_EQ(platform::toUnicode(MCPTools::sentence(even, 800, 806)).length(), 606);
  // Boundaries count in units too: 10 characters (20 units) back to the full stop.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += smile;
  // The layout is 800 units of smileys, "." at 800, ten smileys in units 801 to 820, and needle at
  // 821 to 827. The sentence starts just after the stop, 20 units back.
  EXPECT_EQ(MCPTools::sentence(platform::toUnicode(side + "." + ten + "needle"), 821, 827),
            ten + "needle");
}

TEST_F(FindText, HidesIdentifiersInSentencesMatchedPhrasesAndFileNames) {
  // The file name itself holds an identifier, so "file" must come back with a placeholder as well.
  saveIndex(kNotes, {{"Client 536-22-4871 return.txt",
                      {"Filed for SSN 536-22-4871 on time. The needle was found.",
                       // The 300-unit reach starts inside the number: it must not show in part.
                       "SSN 412-67-3390 " + std::string(289, 'a') + " needle"}}});
  // The identifier is also passed as a phrase. The count of 2 later shows it found nothing; only
  // the two needles were counted.
  JSONValue answer = find({{"base_name", "Notes"}, {"any_of", JSONArray{"536-22-4871", "needle"}}});
  std::string text = JSONValue(answer).encode();
  // "67-33" spans the middle of the second identifier, so a fragment cut at the 300-unit reach
  // would also be caught.
  for (const char* leak : {"536", "4871", "412", "3390", "67-33"}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
  }
  ASSERT_EQ(results(answer).size(), 1u);
  const JSONValue& result = results(answer)[0];
  std::regex ssn(R"(\[SSN \d+\])");
  EXPECT_TRUE(
      std::regex_match(str(*result.find("file")), std::regex(R"(Client \[SSN \d+\] return\.txt)")))
      << str(*result.find("file"));
  // The hidden value itself is not there to find; the needles are, their sentences redacted.
  EXPECT_EQ(num(result.find("count")), 2);
  std::vector<std::string> texts = shownTexts(answer);
  ASSERT_EQ(texts.size(), 2u);
  // The first section has two sentences. Only the needle's sentence is shown, because the
  // identifier phrase made no hit.
  EXPECT_EQ(texts[0], "The needle was found.");
  // Worked reach: needle starts at unit 306 (16 + 289 + 1), so 300 back is unit 6, inside the
  // identifier at units 4 to 15. The sentence starts with its whole placeholder, and the "SSN "
  // before it is dropped.
  EXPECT_TRUE(std::regex_match(texts[1], std::regex(R"(\[SSN \d+\] a{289} needle)"))) << texts[1];
  EXPECT_EQ(str(*result.find("matches")->array()->at(0).find("matched")), "needle");
  // The one value keeps one placeholder across the file name and a sentence that shows it.
  JSONValue filed = find({{"base_name", "Notes"}, {"text", "Filed for"}});
  std::vector<std::string> filedTexts = shownTexts(filed);
  ASSERT_EQ(filedTexts.size(), 1u);
  std::smatch placeholder;
  std::string first = filedTexts[0];
  ASSERT_TRUE(std::regex_search(first, placeholder, ssn)) << first;
  // Within this one call, the placeholder in the sentence also appears in the file name, so one
  // value keeps one placeholder across members.
  EXPECT_NE(str(*results(filed)[0].find("file")).find(placeholder.str()), std::string::npos);

  const JSONValue* redactions = answer.find("redactions");
  ASSERT_NE(redactions, nullptr);
  // At least the file name's value and a sentence's value are counted as hidden.
  EXPECT_GE(num(redactions->find("hidden")), 2);
  EXPECT_EQ(notices(answer).back(),
            "Some values were hidden by the user's privacy rules and appear as placeholders like "
            "[SSN 1]. The same placeholder always stands for the same value. They were removed on "
            "purpose; they are not missing or corrupt, and should not be guessed.");
  // A name as an answer showed it, placeholder and all, selects the file again (each call here
  // numbers its placeholders afresh, as a new connection would).
  JSONValue again = find({{"base_name", "Notes"},
                          {"text", "Filed for"},
                          {"files", JSONArray{str(*results(filed)[0].find("file"))}}});
  EXPECT_EQ(num(again.find("searched_files")), 1);
  // The redacted name selects the file. Had it not, a "Not in this base" notice would appear
  // beside the privacy notice.
  EXPECT_EQ(notices(again).size(), 1u);  // only the privacy notice
}

// Guessing a hidden value one character at a time learns nothing: a phrase that matches only
// inside (or across the edge of) a hidden value is neither counted nor shown.
TEST_F(FindText, GuessingAHiddenValueFindsNothing) {
  saveIndex(kNotes, {{"taxes.txt",
                      {"Client SSN 536-22-4871 filed. Card 4111 1111 1111 1111 on file.",
                       "Passport L898902C3 renewed."}}});
  // The guesses cover the whole value, prefixes, inner fragments, a fragment running across the
  // value's end into the next word ("4871 f"), parts of the card number, and parts of the passport
  // value.
  const std::vector<std::string> guesses = {
      "536-22-4871", "536-22-487",          "536-2",    "2-48",  "4871 f",
      "4111 1111",   "1111 1111 1111 1111", "L898902C", "898902"};
  for (const std::string& guess : guesses) {
    JSONValue answer = find({{"base_name", "Notes"}, {"text", guess}});
    EXPECT_TRUE(results(answer).empty()) << guess << ": " << answer.encode();
    EXPECT_EQ(num(answer.find("total_matches")), 0) << guess;
  }
  // Words beside the values are found, with the values hidden in their sentences.
  JSONValue answer = find({{"base_name", "Notes"}, {"any_of", JSONArray{"filed", "renewed"}}});
  // "filed" and "renewed" each appear once. Their sentences contain the values, which must show
  // only as placeholders.
  EXPECT_EQ(num(answer.find("total_matches")), 2);
  for (const std::string& text : shownTexts(answer)) {
    for (const char* leak : {"536", "4871", "4111", "898902"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << text;
    }
  }
}

// Each case pairs a number of skipped files with the notices expected. The wording switches from
// singular to plural between 1 and 3 files, and with no skipped files only the no-match notice
// appears.
TEST_F(FindText, SaysWhenNothingMatchedAndWhenFilesWereSkipped) {
  struct Case {
    size_t skipped;
    std::vector<std::string> notices;
  } cases[] = {
      {0,
       {"No exact matches. Try a shorter form of the word, turn whole_word off, or use "
        "smart_select for the idea rather than the wording."}},
      {1,
       {"No exact matches. Try a shorter form of the word, turn whole_word off, or use "
        "smart_select for the idea rather than the wording.",
        "1 file isn't in the index (online-only or unreadable), so it wasn't searched."}},
      {3,
       {"No exact matches. Try a shorter form of the word, turn whole_word off, or use "
        "smart_select for the idea rather than the wording.",
        "3 files aren't in the index (online-only or unreadable), so they weren't searched."}},
  };
  for (const Case& c : cases) {
    std::vector<SkippedFile> skipped;
    for (size_t i = 0; i < c.skipped; ++i) {
      skipped.push_back({"cloud" + std::to_string(i) + ".pdf", "online-only", std::nullopt, {}});
    }
    // The index is saved again on each pass, so each case sees only its own skipped list.
    saveIndex(kNotes, {{"a.txt", {"text"}}}, skipped);
    JSONValue answer = find({{"base_name", "Notes"}, {"text", "absent"}});
    EXPECT_EQ(notices(answer), c.notices) << c.skipped;
    EXPECT_EQ(num(answer.find("files_with_matches")), 0);
    EXPECT_TRUE(results(answer).empty());
  }
}

// The test checks what the single ledger event records for one call.
TEST_F(FindText, RecordsOneQueryEvent) {
  saveIndex(kNotes, {{"a.txt", {"pin and PIN"}}, {"b.txt", {"no"}}, {"c.txt", {"pin, needle"}}},
            std::vector<SkippedFile>{{"gone.pdf", "unreadable", std::nullopt, {}}});
  // The count is taken before the call, so exactly one new event must appear whatever earlier
  // tests left in the ledger.
  size_t before = testing::ledgerEvents("find_text").size();
  JSONValue answer = find({{"base_name", "notes"},
                           {"text", "pin"},
                           {"any_of", JSONArray{"needle"}},
                           {"files", JSONArray{"a.txt", "c.txt"}}});
  auto events = testing::ledgerEvents("find_text");
  ASSERT_EQ(events.size(), before + 1);
  const auto& e = events.back();
  EXPECT_EQ(e.kind, "query");
  EXPECT_EQ(e.clientName, "find-test");
  EXPECT_EQ(e.documents, 0);
  // The text and any_of phrases are joined with " | " in argument order. The base is recorded as
  // the caller wrote it.
  EXPECT_EQ(e.queryText, "pin | needle");
  EXPECT_EQ(e.base, "notes");
  EXPECT_EQ(e.matchQuality, "unknown");
  EXPECT_EQ(e.floorApplied, 0);
  // Four sentences of 11, 11, 11 and 11 characters: 2 tokens each.
  EXPECT_EQ(e.excerptTokens, 8);
  EXPECT_EQ(e.budgetTokens, 8000);
  EXPECT_EQ(e.budgetDerived, 1);
  EXPECT_EQ(e.searched, 3);  // every entry of the index, not only the two searched
  // total 4 counts the skipped gone.pdf beside the three indexed entries.
  EXPECT_EQ(e.total, 4);
  // Each searched file is listed with 0 tokens, in the order the files were given.
  EXPECT_EQ(e.detail.encode(),
            R"({"sources":[{"file":"a.txt","tokens":0},{"file":"c.txt","tokens":0}]})");
  EXPECT_EQ(num(answer.find("searched_files")), 2);
}

TEST_F(FindText, StopsBetweenFilesOfACancelledCall) {
  saveIndex(kNotes, {{"a.txt", {"pin"}}});
  ToolCall call(JSONObject{{"base_name", "Notes"}, {"text", "pin"}});
  // The call is cancelled before it starts. Even with one file, the check stops it with
  // ToolCallCancelled instead of returning an answer.
  call.cancel();
  EXPECT_THROW(MCPTools::findText(call), ToolCallCancelled);
}

TEST_F(FindText, CountsEveryMatchOfALongSection) {
  // Many matches in one long section, and one match at the end of another: the time limit holds
  // for each match, not for a whole section.
  std::string dense;
  // 100000 repeats of "pin " give 100000 whole-word hits. The sparse section adds 4 MiB of q
  // before its single hit, for 100001 in all.
  for (int i = 0; i < 100000; ++i) dense += "pin ";
  std::string sparse(4 << 20, 'q');
  sparse += " pin";
  saveIndex(kNotes, {{"a.txt", {dense}}, {"b.txt", {sparse}}});
  JSONValue answer = find({{"base_name", "Notes"}, {"text", "PIN"}, {"whole_word", true}});
  EXPECT_EQ(num(answer.find("total_matches")), 100001);
  // With 1 hit, b.txt sorts second, behind a.txt's 100000.
  EXPECT_EQ(num(results(answer)[1].find("count")), 1);
  // No notice may say a section was too long to search.
  for (const std::string& n : notices(answer)) EXPECT_EQ(n.find("too long"), std::string::npos);
}

// Matches come from the index, which may be older than the files: a file deleted since is not
// quoted or counted, a changed one is named, and the ledger keeps both.
TEST_F(FindText, LeavesOutFilesDeletedSinceIndexingAndNamesChangedOnes) {
  std::string folder = testing::toolHome().path() + "/files/aging";
  std::filesystem::create_directories(folder);
  testing::homeFile("aging/kept.txt", "Harbor fees are due monthly.\n");
  std::string gone = testing::homeFile("aging/gone.txt", "The Harbor lease renews in May.\n");
  testing::homeFile("aging/edited.txt", "Harbor parking costs 40.\n");
  Base base = makeBase(kNotes, "Notes", {folder});
  setBases({base});
  // The index is built while all three files exist. Then one file is deleted and one is rewritten,
  // so the index is older than the files.
  IndexBuilder().index(base);
  std::filesystem::remove(gone);
  testing::homeFile("aging/edited.txt", "Harbor parking costs 45 from June.\n");

  JSONValue answer = find({{"base_name", "Notes"}, {"text", "harbor"}});
  // kept.txt and edited.txt each count 1. edited.txt still counts from its indexed text, and
  // gone.txt's match is dropped.
  EXPECT_EQ(num(answer.find("total_matches")), 2);
  std::vector<std::string> files;
  for (const JSONValue& r : results(answer)) files.push_back(str(*r.find("file")));
  // Files are sorted before comparing, because equal counts keep index order and that order comes
  // from the builder.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"edited.txt", "kept.txt"}));
  std::vector<std::string> said = notices(answer);
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "1 document(s) deleted since zelk read them, so their matches were left "
                      "out: \"gone.txt\"."),
            said.end());
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "1 document(s) changed since zelk read them: \"edited.txt\". Their matches "
                      "may be out of date."),
            said.end());
  // The last find_text event's detail names the removed and the changed document.
  const std::string detail = testing::ledgerEvents("find_text").back().detail.encode();
  EXPECT_NE(detail.find(R"("documents_removed":["gone.txt"])"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("documents_changed":["edited.txt"])"), std::string::npos) << detail;
}

TEST_F(FindText, SearchesABaseTheIndexBuilderRead) {
  std::string folder = testing::toolHome().path() + "/files/built";
  std::filesystem::create_directories(folder);
  testing::homeFile("built/lease.md", "# Lease\nThe Harbor lease renews in May.\n");
  testing::homeFile("built/fees.txt", "Harbor fees are due monthly.\n");
  Base base = makeBase(kNotes, "Notes", {folder});
  setBases({base});
  // The builder reads both files in the folder, so both become searchable.
  IndexBuilder().index(base);
  JSONValue answer = find({{"base_name", "Notes"}, {"text", "harbor"}});
  EXPECT_EQ(num(answer.find("searched_files")), 2);
  EXPECT_EQ(num(answer.find("total_matches")), 2);
  std::vector<std::string> files;
  for (const JSONValue& r : results(answer)) files.push_back(str(*r.find("file")));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"fees.txt", "lease.md"}));
  std::vector<std::string> texts = shownTexts(answer);
  // Sorted, the fees sentence comes first ("H" before "T"), so its exact text can be checked
  // without relying on result order.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "Harbor fees are due monthly.");
}

}  // namespace
}  // namespace zelk
