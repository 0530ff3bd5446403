// Question shaping: questions split by years, their merged results and notice; key words,
// document names ranked by them, and the other base whose names match better.
#include "tools/question_shaping.h"

#include <gtest/gtest.h>

#include "index/base_indexer.h"
#include "test_support.h"

namespace zelk {
namespace {

using YearSplit::YearQuestion;

// Each case pairs a question with the per-year questions YearSplit::parts must return. The year
// words and their joiners ("to", "through", the dash, commas, "and", "&") are dropped, and each
// year goes where the span stood: "sales from 2019 to 2021" becomes three questions. A backwards
// span, a single year, a span as wide as 1990 to 2020, or eleven listed years leave the question
// whole, and so does a question where any one span is refused.
TEST(YearSplit, SplitsRangesAndListsIntoOneQuestionPerYear) {
  struct Case {
    std::string question;
    std::vector<YearQuestion> parts;  // empty: not split
  } cases[] = {
      {"sales from 2019 to 2021",
       {{2019, "sales from 2019"}, {2020, "sales from 2020"}, {2021, "sales from 2021"}}},
      {"compare 2020 and 2022 budgets",
       {{2020, "compare 2020 budgets"}, {2022, "compare 2022 budgets"}}},
      {"revenue 2019\u20132020", {{2019, "revenue 2019"}, {2020, "revenue 2020"}}},
      {"Revenue 2019 THROUGH 2020 please",
       {{2019, "Revenue 2019 please"}, {2020, "Revenue 2020 please"}}},
      {"taxes 2021, 2022, and 2023 filed",
       {{2021, "taxes 2021 filed"}, {2022, "taxes 2022 filed"}, {2023, "taxes 2023 filed"}}},
      // Two spans: the first takes the year, the second goes.
      {"costs 2019-2020 versus 2023 or 2024",
       {{2019, "costs 2019 versus"},
        {2020, "costs 2020 versus"},
        {2023, "costs 2023 versus"},
        {2024, "costs 2024 versus"}}},
      {"\t 2020 & 2021 totals  ", {{2020, "2020 totals"}, {2021, "2021 totals"}}},
      {"sales 2021 to 2019", {}},                    // backwards
      {"sales 1990 to 2020", {}},                    // wider than nine years
      {"sales 2010 to 2020 and 2021 and 2022", {}},  // one range invalid: not split
      {"revenue in 2021", {}},
      {"years 1949 and 1950", {}},                                     // 1949 is no year here
      {"2010 2011 2012 2013 2014 2015 2016 2017 2018 2019 2020", {}},  // eleven
      {"nothing to split", {}},
  };
  // A not-split case must get an empty optional, not an optional holding an empty vector.
  // Streaming the question names the failing case in the output.
  for (const Case& c : cases) {
    auto parts = YearSplit::parts(c.question);
    if (c.parts.empty()) {
      EXPECT_FALSE(parts) << c.question;
    } else {
      ASSERT_TRUE(parts) << c.question;
      EXPECT_EQ(*parts, c.parts) << c.question;
    }
  }
  // Ten listed years are still split.
  auto ten = YearSplit::parts("2010 2011 2012 2013 2014 2015 2016 2017 2018 2019 report");
  // Ten listed years are split while the eleven above are not. The word after the list stays on
  // each part, so the first is "2010 report".
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->front().question, "2010 report");
}

// The excerpt is derived from the section id, so two hits with the same id differ only in
// relevance; tokens is fixed at 10 for every hit.
CrossDocHit hit(const std::string& file, const std::string& section, double relevance) {
  CrossDocHit h;
  h.filename = file;
  h.excerpt = "text of " + section;
  h.sectionID = section;
  h.relevance = relevance;
  h.tokens = 10;
  return h;
}

// The yearly results overlap: b.txt#1 comes from 2020 with relevance 0.5 and from 2021 with 0.9,
// and c holds the same hit with an empty section id twice.
TEST(YearSplit, MergesResultsWithoutRepeatsAndFoldsTheirQuality) {
  CrossDocResult a, b, c;
  a.hits = {hit("a.txt", "a.txt#0", 1), hit("b.txt", "b.txt#1", 0.5)};
  a.confidence = 0.4;
  a.documentsSearched = 3;
  a.docRelevance = {{"a.txt", 1}, {"b.txt", 0.5}};
  a.matchQuality = MatchQuality::none;
  a.heldBack = {hit("z.txt", "z#0", 1)};
  a.namedFolders = {"X"};
  b.hits = {hit("b.txt", "b.txt#1", 0.9), hit("c.txt", "c.txt#0", 0.8)};
  b.confidence = 0.7;
  b.documentsSearched = 2;
  b.docRelevance = {{"b.txt", 0.9}};
  b.matchQuality = MatchQuality::low;
  c.matchQuality = MatchQuality::unknown;
  CrossDocHit noID = hit("d.txt", "", 0.1);
  c.hits = {noID, noID};

  // merged takes (year, result) pairs. The expected order keeps hits as first seen and drops a
  // repeated section id, so b.txt#1 stays where 2020 put it. The two empty-id hits of d.txt also
  // collapse to one, shown once as "|d.txt".
  CrossDocResult m = YearSplit::merged({{2020, a}, {2021, b}, {2022, c}});
  std::vector<std::string> sections;
  for (const auto& h : m.hits) sections.push_back(h.sectionID + "|" + h.filename);
  EXPECT_EQ(sections, (std::vector<std::string>{"a.txt#0|a.txt", "b.txt#1|b.txt", "c.txt#0|c.txt",
                                                "|d.txt"}));
  // Confidence takes b's 0.7 over a's 0.4. documentsSearched is 3, the larger of 3 and 2, not
  // their sum. documentsWithHits counts the distinct files a, b, c and d.
  EXPECT_EQ(m.confidence, 0.7);
  EXPECT_EQ(m.documentsSearched, 3);
  EXPECT_EQ(m.documentsWithHits, 4);
  // b.txt's document relevance keeps the higher value, 0.9 from 2021, over the 0.5 from 2020.
  EXPECT_EQ(m.docRelevance.at("b.txt"), 0.9);
  // Held-back hits and named folders from the yearly results are not carried into the merged
  // result.
  EXPECT_TRUE(m.heldBack.empty());
  EXPECT_TRUE(m.namedFolders.empty());
  // none, then low gives low; then unknown gives unknown.
  EXPECT_EQ(m.matchQuality, MatchQuality::unknown);

  using Q = MatchQuality;
  // Each fold gives the yearly qualities in order and the quality the merge must report. No
  // results give unknown, and high, once seen, stays. None never replaces an earlier value.
  // Between low and unknown the later one wins: unknown then low gives low, but none, low, unknown
  // gives unknown.
  struct Fold {
    std::vector<Q> qualities;
    Q result;
  } folds[] = {{{}, Q::unknown},
               {{Q::none}, Q::none},
               {{Q::none, Q::low}, Q::low},
               {{Q::low, Q::high, Q::unknown}, Q::high},
               {{Q::high, Q::none, Q::low}, Q::high},
               {{Q::unknown, Q::low}, Q::low},
               {{Q::none, Q::unknown, Q::none}, Q::unknown}};
  // Every result gets the same year, 2020, since only quality is folded. The failure message
  // streams the count of qualities to tell the cases apart.
  for (const Fold& f : folds) {
    std::vector<std::pair<int, CrossDocResult>> results;
    for (Q q : f.qualities) {
      CrossDocResult r;
      r.matchQuality = q;
      results.emplace_back(2020, r);
    }
    EXPECT_EQ(YearSplit::merged(results).matchQuality, f.result) << f.qualities.size();
  }
}

// notice takes the years asked and the years where passages were found. It opens by listing the
// asked years and closes by naming found and missing years. Only a partial result carries the
// warning not to fill in a missing year.
TEST(YearSplit, NoticeSaysWhatWasFoundForWhichYear) {
  const std::string opening =
      "zelk asked this once per year (2019, 2020 and 2021) and checked each year on its own. ";
  EXPECT_EQ(YearSplit::notice({2019, 2020, 2021}, {2019, 2020, 2021}),
            opening + "Passages were found for every year.");
  EXPECT_EQ(YearSplit::notice({2019, 2020, 2021}, {}), opening + "Nothing was found for any year.");
  EXPECT_EQ(YearSplit::notice({2019, 2020, 2021}, {2019}),
            opening +
                "Found for 2019; nothing for 2020 and 2021. Don't fill in a missing year from the "
                "other years: tell the user what wasn't found.");
  // yearList joins two years with "and" and no comma, the same joiner that ends "2019, 2020 and
  // 2021" in the opening.
  EXPECT_EQ(YearSplit::yearList({2022, 2023}), "2022 and 2023");
}

// The filler list's size is pinned at 109, so adding or removing a word fails here. The cases show
// that keyWords lowercases and turns a plural into its singular ("Invoices" to "invoice", "decks"
// to "deck"). It keeps one copy of a repeated word ("ACME" and "acme"), drops filler, plain
// numbers such as 2024 and short pieces such as "Q3", keeps "2x4", and keeps accented letters.
TEST(NameMatch, KeyWordsSkipFillerShortPiecesAndNumbers) {
  EXPECT_EQ(NameMatch::filler().size(), 109u);
  struct Case {
    std::string question;
    std::vector<std::string> words;
  } cases[] = {
      {"Where are my Invoices for 2024?", {"invoice"}},
      {"list the ACME invoices, acme receipts and glass", {"acme", "invoice", "receipt", "glass"}},
      {"Q3 board decks 2x4", {"board", "deck", "2x4"}},
      {"Café menus of Zürich", {"café", "menu", "zürich"}},
      {"the of and", {}},
  };
  // The vectors are compared in order, so the order of first appearance in the question is checked
  // too.
  for (const Case& c : cases) EXPECT_EQ(NameMatch::keyWords(c.question), c.words) << c.question;
}

// With two words only names holding both are returned. "Acme/notes.txt" lacks "invoice" and
// "Invoices/other invoice.pdf" lacks "acme". Words match without case across slashes, spaces and
// hyphens, and "Invoices" in the folder counts for "invoice".
TEST(NameMatch, RanksNamesByTheWordsTheyHold) {
  std::vector<std::string> names = {"Acme/notes.txt", "Invoices/ACME invoice 3.pdf",
                                    "Invoices/other invoice.pdf", "acme-invoice-1.pdf"};
  EXPECT_EQ(NameMatch::ranked(names, {"invoice", "acme"}),
            (std::vector<std::string>{"Invoices/ACME invoice 3.pdf", "acme-invoice-1.pdf"}));
  // One word: every name holding it, in the given order.
  EXPECT_EQ(NameMatch::ranked(names, {"acme"}),
            (std::vector<std::string>{"Acme/notes.txt", "Invoices/ACME invoice 3.pdf",
                                      "acme-invoice-1.pdf"}));
  // Three words: two are enough.
  EXPECT_EQ(NameMatch::ranked(names, {"acme", "notes", "invoice"}),
            (std::vector<std::string>{"Acme/notes.txt", "Invoices/ACME invoice 3.pdf",
                                      "acme-invoice-1.pdf"}));
  // No words return no names rather than every name.
  EXPECT_TRUE(NameMatch::ranked(names, {}).empty());
}

// The question is judged as a whole. Leading spaces before "Please find" still count, while
// "findings" is not taken for "find", so the check reads whole words, not prefixes.
TEST(NameMatch, RecognisesQuestionsAboutWhichDocumentsExist) {
  for (const char* yes :
       {"list my invoices", "  Please find the lease", "Which files mention Acme",
        "where did I put the lease", "an inventory of contracts", "Show me the receipts"}) {
    EXPECT_TRUE(NameMatch::isDocumentQuestion(yes)) << yes;
  }
  for (const char* no : {"what is the notice period", "findings of the audit", "how much rent"}) {
    EXPECT_FALSE(NameMatch::isDocumentQuestion(no)) << no;
  }
}

// otherBase passes over the current base ("here", though every name there matches) and the base
// with no saved index. It picks the base with the most matching names: Home with four, over Work
// with one.
TEST(NameMatch, FindsTheOtherBaseWhoseNamesMatchBest) {
  testing::TempDir dir;
  BaseIndexer indexer(dir.file("indexes"));
  auto base = [](const std::string& id, const std::string& name) {
    Base b;
    b.id = id;
    b.name = name;
    return b;
  };
  auto index = [&indexer](const std::string& id, const std::vector<std::string>& files) {
    BaseIndex i;
    // Each index entry gets only a filename and a path under /docs, enough for matching on names.
    i.version = 2;
    i.baseID = id;
    for (const std::string& f : files) {
      BaseIndex::IndexEntry e;
      e.filename = f;
      e.filePath = "/docs/" + f;
      i.entries.push_back(e);
    }
    indexer.save(i);
  };
  const std::string here = "11111111-1111-4111-8111-111111111111";
  const std::string work = "22222222-2222-4222-8222-222222222222";
  const std::string home = "33333333-3333-4333-8333-333333333333";
  const std::string none = "44444444-4444-4444-8444-444444444444";
  index(here, {"acme invoice 1.pdf", "acme invoice 2.pdf", "acme invoice 3.pdf"});
  index(work, {"acme invoice 2023.pdf", "notes.txt"});
  index(home, {"Acme invoice A.pdf", "acme-invoice-b.pdf", "ACME invoice c.pdf",
               "acme invoice d.pdf", "misc.txt"});
  std::vector<Base> bases = {base(here, "Here"), base(work, "Work"), base(home, "Home"),
                             base(none, "Never indexed")};
  // files holds all four matches, while the message names only the first three in index order.
  // Mixed case and hyphens ("acme-invoice-b.pdf", "ACME invoice c.pdf") still match.
  auto other = NameMatch::otherBase(bases, indexer, here, {"acme", "invoice"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->base, "Home");
  EXPECT_EQ(other->files.size(), 4u);
  EXPECT_EQ(other->message,
            "Home has 4 files whose names match this question (Acme invoice A.pdf; "
            "acme-invoice-b.pdf; ACME invoice c.pdf). Try smart_select on Home before telling the "
            "user it isn't in their documents or answering from this base alone.");
  // Shown names go through the caller's hands.
  auto shown = NameMatch::otherBase(bases, indexer, here, {"notes"},
                                    [](const std::string& s) { return "<" + s + ">"; });
  // The function given last wraps both the base name and each file name in the message. With only
  // "notes", Work's notes.txt is the one match, so the message reads "1 file".
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->message,
            "<Work> has 1 file whose names match this question (<notes.txt>). Try smart_select on "
            "<Work> before telling the user it isn't in their documents or answering from this "
            "base alone.");
  // No words, or words no other base's names hold, give no suggestion.
  EXPECT_FALSE(NameMatch::otherBase(bases, indexer, here, {}));
  EXPECT_FALSE(NameMatch::otherBase(bases, indexer, here, {"zebra"}));
}

}  // namespace
}  // namespace zelk
