// Hybrid ranking: terms, BM25, shortlist, statistics, spelling variants, the fused selection
// with its budget, near copies, following passages, caps and superseded files; and the
// keyword-only selections.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "ranking/bm25.h"
#include "ranking/cross_doc_result.h"
#include "ranking/hybrid_ranking.h"
#include "ranking/keyword_selection.h"
#include "ranking/ranking_settings.h"
#include "ranking/term_lists.h"
#include "ranking/terms.h"
#include "test_support.h"

namespace zelk {
namespace {

using namespace SmartSelect;
using testing::ScopedEnv;

// Unlike keywordTerms, tokenize keeps stop words and does not stem, but drops runs of a single
// character: "a", "b", "I", "W", "2" and the "3" of "v1.3".
TEST(SmartSelectTerms, TokenizeKeepsLowerCasedLetterAndDigitRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"a b cd I x9", {"cd", "x9"}},
      {"The W-2 form, 2024 (v1.3)", {"the", "form", "2024", "v1"}},
      {"Caf\xC3\xA9 NA\xC3\x8FVE", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      {"cafe\xCC\x81s e\xCC\x81", {"cafe\xCC\x81s"}},  // a combining accent is part of its letter
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x80\x82",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}},
      {"\xC2\xBD\xC2\xBD x", {"\xC2\xBD\xC2\xBD"}},  // numbers of any kind
      {"bad\xFF"
       "bytes \xC3",
       {"bad", "bytes"}},
      {"", {}},
  };
  // Each case compares the whole token list in order, the empty text giving none.
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.text;
  // questionTerms drops "is", "the", "for", "and" and "a" from the tokens but keeps "what".
  EXPECT_EQ(questionTerms("what is the tax for 2024 and a car"),
            (std::vector<std::string>{"what", "tax", "2024", "car"}));
}

// place puts the file name without its extension first, then each folder in order, joined by a
// separator.
TEST(SmartSelectTerms, PlaceJoinsTheNameWithItsFolders) {
  EXPECT_EQ(place("Taxes/2024/W2 form.pdf"), "W2 form \xC2\xB7 Taxes \xC2\xB7 2024");
  // A name with no folders comes back alone, and one with no extension unchanged.
  EXPECT_EQ(place("notes.md"), "notes");
  EXPECT_EQ(place("README"), "README");
  // Only the last extension is removed, so "report.v2.pdf" keeps ".v2", and dots inside a folder
  // name stay.
  EXPECT_EQ(place("~/a.b/report.v2.pdf"), "report.v2 \xC2\xB7 ~ \xC2\xB7 a.b");
}

TEST(SmartSelectBM25, ScoresFollowTheFormula) {
  std::vector<std::vector<std::string>> passages{{"cat", "dog", "cat"}, {"cat"}, {"fish", "bird"}};
  // "cat" is asked twice; "zebra" is held by no passage and so adds nothing.
  auto scores = bm25Scores(passages, {"cat", "cat", "zebra"});
  ASSERT_EQ(scores.size(), 3u);
  // Three passages of total length 6 give avgdl 2; "cat" is in two of them, so idf = ln(1.5 / 2.5
  // + 1).
  double avgdl = 6.0 / 3, idf = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1);
  auto expected = [&](double tf, double len) {
    return tf * 2.2 * idf / (tf + 1.2 * (0.25 + 0.75 * len / avgdl));
  };
  EXPECT_DOUBLE_EQ(scores[0], 2 * expected(2, 3));  // asked twice, the term counts twice
  EXPECT_DOUBLE_EQ(scores[1], 2 * expected(1, 1));
  // Passage 2 holds no asked term and scores exactly 0.
  EXPECT_EQ(scores[2], 0);
  // No passages give no scores, whatever the question.
  EXPECT_TRUE(bm25Scores(std::vector<std::vector<std::string>>{}, {"cat"}).empty());
}

TEST(SmartSelectBM25, PrefixTermsCountAsPartOfTheirPassages) {
  std::vector<std::vector<std::string>> own{{"invoice", "total"}, {"total"}, {"acme", "memo"}};
  TermLists lists = TermLists::fromLists(own);
  // The second field picks a prefix list per passage, -1 for none: passages 0 and 2 take ("acme",
  // "corp"), passage 1 takes nothing.
  PassageTerms prefixed{&lists, {0, -1, 0}, {{"acme", "corp"}}};
  auto withPrefix = bm25Scores(prefixed, {"acme", "total"});
  // The same passages with the prefix written in front; passage 2 then holds "acme" twice.
  auto joined = bm25Scores(
      std::vector<std::vector<std::string>>{
          {"acme", "corp", "invoice", "total"}, {"total"}, {"acme", "corp", "acme", "memo"}},
      {"acme", "total"});
  ASSERT_EQ(withPrefix.size(), 3u);
  // Equal scores show that prefix terms count in term frequency, document frequency and passage
  // length alike.
  for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(withPrefix[i], joined[i]);
}

TEST(SmartSelectBM25, ShortlistTakesTheBestScoresInOrder) {
  std::vector<std::vector<std::string>> passages{{"x"}, {"tax"}, {"tax", "tax"}, {"y"}, {"tax"}};
  TermLists lists = TermLists::fromLists(passages);
  PassageTerms terms{&lists, {}, {}};
  // With k 3 the best three come in score order: passage 2 with "tax" twice, then 1 and 4, tied,
  // in passage order.
  EXPECT_EQ(bm25Shortlist(terms, "the tax", 3), (std::vector<uint32_t>{2, 1, 4}));
  // When k covers every passage the shortlist is all of them in passage order, not score order.
  EXPECT_EQ(bm25Shortlist(terms, "the tax", 5), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // A question of stop words alone gives nothing to rank by, so every passage is returned despite
  // k 2.
  EXPECT_EQ(bm25Shortlist(terms, "the of", 2), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(SmartSelectStatistics, TermCountsAndSpellingVariants) {
  std::vector<std::vector<std::string>> passages;
  // Six passages give "receive" and "receipts" six passages each before the ones below.
  for (int i = 0; i < 6; ++i) passages.push_back({"receive", "receipts", "12345", "tiny"});
  passages.push_back({"receeve", "receive"});
  passages.push_back({"receives"});
  for (int i = 0; i < 3; ++i) passages.push_back({"receives"});
  // counts hold the number of passages with each term: "receive" is in the six and in the seventh.
  TermCounts counts = termCounts(passages);
  EXPECT_EQ(counts.counts.at("receive"), 7u);
  EXPECT_EQ(counts.counts.at("receeve"), 1u);
  EXPECT_EQ(counts.counts.count("12345"), 0u);  // only digits
  EXPECT_EQ(counts.counts.count("tiny"), 0u);   // 4 characters
  // Terms are grouped by their first two characters in the order first seen; "receeve", held by
  // one passage, is not in the group.
  EXPECT_EQ(counts.byPrefix.at("re"),
            (std::vector<std::string>{"receive", "receipts", "receives"}));
  // "receeve" (1 passage) finds "receive" (7 > 2 x 1), one edit away; "receives" is more than
  // one edit away; a plural of the term itself is never a variant.
  EXPECT_EQ(spellingVariants({"receeve"}, counts), std::vector<std::string>{"receive"});
  EXPECT_EQ(editDistance("recieve", "receive"), 2u);  // a swap is two edits
  EXPECT_TRUE(spellingVariants({"receive"}, counts).empty());
  EXPECT_TRUE(spellingVariants({"recei"}, counts).empty());  // under 7 characters
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("caf\xC3\xA9", "cafe"), 1u);  // per character, not per byte
  EXPECT_EQ(editDistance("", "abc"), 3u);
}

// A small corpus with hand-made unit vectors: passage j points mostly along axis j % d.
struct Corpus {
  // texts and names run in parallel, one entry per passage.
  std::vector<std::string> texts, names;
  // All vectors in one flat array, d floats per passage in passage order.
  std::vector<float> vectors;
  // The dimension every vector given to add is padded to.
  int d = 8;

  void add(std::string text, std::string name, std::vector<float> v) {
    texts.push_back(std::move(text));
    names.push_back(std::move(name));
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    // Dividing by the square root of the summed squares gives length 1, so scores against a unit
    // question are cosines; {3, 4} would become {0.6, 0.8}.
    for (float& x : v) x = float(x / std::sqrt(norm));
    // Zeros added after scaling leave the length at 1.
    v.resize(size_t(d), 0);
    vectors.insert(vectors.end(), v.begin(), v.end());
  }
  // Every passage is chunk 1 of 1 with an empty location.
  std::vector<Passage> passages() const {
    std::vector<Passage> out;
    for (size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], names[i], "", 1, 1});
    return out;
  }
  // Defaults: an 8000-character budget, no following passages, no per-file cap, no superseded
  // files, no place blend and no shortlist.
  CrossDocResult rank(const std::string& question, std::vector<float> q, int64_t budget = 8000,
                      int64_t next = 0, std::optional<int64_t> cap = {},
                      const std::set<std::string>& superseded = {},
                      const PlaceBlend* blend = nullptr,
                      std::optional<int64_t> shortlist = {}) const {
    // The question vector is padded to d like the passage vectors but is not scaled here.
    q.resize(size_t(d), 0);
    auto p = passages();
    return selectEmbedPrimary(p, vectors, d, question, q, nullptr, nullptr, budget, shortlist, next,
                              blend, cap, superseded);
  }
};

// The file names of the hits in their final order, for comparing whole rankings.
std::vector<std::string> files(const CrossDocResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.filename);
  return out;
}

// Settings come from the environment; reloading before and after each test keeps a variable set in
// one test from reaching another.
class RankingTest : public ::testing::Test {
 protected:
  void SetUp() override { RankingSettings::reloadForTesting(); }
  void TearDown() override { RankingSettings::reloadForTesting(); }
};

TEST_F(RankingTest, AStopWordQuestionRanksByTheEmbeddingAlone) {
  Corpus c;
  c.add("alpha passage about rivers", "a.txt", {1, 0});
  c.add("beta passage about the hills", "b.txt", {0.6f, 0.8f});
  c.add("gamma passage of the sea", "c.txt", {0, 1});
  // With only stop words the keyword side has nothing, and a budget of 60 characters holds c (24)
  // and b (28) together.
  auto r = c.rank("the of and", {0, 1}, 60);
  EXPECT_EQ(files(r), (std::vector<std::string>{"c.txt", "b.txt"}));
  EXPECT_DOUBLE_EQ(r.confidence, 1.0);
  EXPECT_NEAR(r.hits[1].relevance, 0.8, 1e-6);
  // The section ID is the file name followed by the passage's index in the corpus, 2 for c.txt.
  EXPECT_EQ(r.hits[0].sectionID, "c.txt#2");
  // With no location text the source location is built from the chunk numbers, 1 of 1.
  EXPECT_EQ(r.hits[0].sourceLocation, "chunk 1 of 1");
  EXPECT_EQ(r.hits[0].tokens, 6);  // 24 characters / 4
  EXPECT_EQ(r.documentsSearched, 3);
  // a.txt is searched but contributes no hit.
  EXPECT_EQ(r.documentsWithHits, 2);
  EXPECT_EQ(r.matchQuality, MatchQuality::unknown);
  // a.txt's vector is at right angles to the question, so its document relevance is 0.
  EXPECT_NEAR(r.docRelevance.at("a.txt"), 0.0, 1e-6);
  EXPECT_TRUE(r.heldBack.empty());
}

TEST_F(RankingTest, KeywordsAndEmbeddingsAreFusedByRank) {
  Corpus c;
  c.add("unrelated words entirely", "c.txt", {0.2f, 1});
  c.add("nothing to see", "a.txt", {1, 0.1f});
  c.add("the pension contribution limit is stated here", "b.txt", {0.9f, 0.4f});
  // Dense order a, b, c; keyword order b, then c and a by position: b's 1/61 + 1/60 beats
  // a's 1/60 + 1/62.
  auto r = c.rank("pension contribution", {1, 0}, 16);
  ASSERT_FALSE(r.hits.empty());
  EXPECT_EQ(r.hits[0].filename, "b.txt");
  // The first hit is taken even though it alone exceeds the budget.
  EXPECT_EQ(r.hits.size(), 1u);
}

TEST_F(RankingTest, NearCopiesKeepTheLaterYear) {
  std::string text = "The annual fee schedule lists 1,250.00 for members and 300 for guests.";
  Corpus c;
  // Identical texts in two files whose names differ by the year; the vectors differ slightly.
  c.add(text, "fees 2022.pdf", {1, 0});
  c.add(text, "fees 2023.pdf", {1, 0.01f});
  c.add("A different passage about parking rules near the office.", "parking.txt", {0.5f, 0.5f});
  // Only the 2023 copy is kept, though the 2022 one points exactly along the question.
  auto r = c.rank("fee schedule", {1, 0});
  EXPECT_EQ(files(r), (std::vector<std::string>{"fees 2023.pdf", "parking.txt"}));
  {
    // ZELK_NEAR_COPIES set to 0 turns the copy check off; the settings must be reloaded for it to
    // take effect, and the fixture reloads them again afterwards.
    ScopedEnv off("ZELK_NEAR_COPIES", "0");
    RankingSettings::reloadForTesting();
    auto both = c.rank("fee schedule", {1, 0});
    EXPECT_EQ(files(both),
              (std::vector<std::string>{"fees 2022.pdf", "fees 2023.pdf", "parking.txt"}));
  }
  // Different numbers: not a copy.
  Corpus d;
  d.add(text, "fees 2022.pdf", {1, 0});
  d.add("The annual fee schedule lists 1,300.00 for members and 300 for guests.", "fees 2023.pdf",
        {1, 0.01f});  // different numbers: not a copy
  // One changed figure makes the texts differ, so both passages stay.
  EXPECT_EQ(d.rank("fee schedule", {1, 0}).hits.size(), 2u);
}

TEST_F(RankingTest, SupersededFilesComeAfterEveryOtherPassage) {
  Corpus c;
  c.add("budget figures for the year v1", "Budget v1.xlsx", {1, 0});
  c.add("budget figures for the year v2", "Budget v2.xlsx", {0.1f, 1});
  c.add("other notes", "notes.txt", {0, 1});
  // The question vector points at v1, its best match; naming v1 superseded still moves it behind
  // both other files.
  auto r = c.rank("budget figures", {1, 0}, 8000, 0, {}, {"Budget v1.xlsx"});
  EXPECT_EQ(files(r), (std::vector<std::string>{"Budget v2.xlsx", "notes.txt", "Budget v1.xlsx"}));
  // Relevance is relative to the top of the final order, so the held-back passage exceeds 1.
  EXPECT_GT(r.hits[2].relevance, 1.0);
}

TEST_F(RankingTest, FollowingPassagesComeWithTheTopHits) {
  Corpus c;
  c.add("section one of the lease: the deposit is two months of rent", "lease.pdf", {1, 0});
  c.add("section two of the lease: continuation of the terms", "lease.pdf", {0, 1});
  c.add("section three of the lease: pets", "lease.pdf", {0, 1});
  c.add(
      "another longer document that talks at some length about the deposit policies of the "
      "bank and of its many branches",
      "bank.pdf", {0.9f, 0.1f});
  // next = 1 brings one following passage of the same file after a top hit.
  auto r = c.rank("deposit", {1, 0}, 8000, 1);
  ASSERT_GE(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[0].excerpt, c.texts[0]);
  // Section two follows section one although its own vector is at right angles to the question.
  EXPECT_EQ(r.hits[1].excerpt, c.texts[1]);
  EXPECT_TRUE(r.hits[1].follows);
  // A following passage gets 0.9 of the relevance of the hit it follows.
  EXPECT_NEAR(r.hits[1].relevance, 0.9 * r.hits[0].relevance, 1e-9);
  EXPECT_EQ(r.hits[2].filename, "bank.pdf");
  EXPECT_FALSE(r.hits[2].follows);
  // Without following passages the second lease passage comes only by its own rank.
  auto plain = c.rank("deposit", {1, 0}, 8000, 0);
  // Without it bank.pdf, next best by its own rank, comes second.
  EXPECT_EQ(plain.hits[1].filename, "bank.pdf");
}

TEST_F(RankingTest, APerFileCapSpreadsTheFirstPass) {
  Corpus c;
  for (int i = 0; i < 3; ++i)
    c.add("alpha topic passage " + std::to_string(i), "a.txt", {1, 0.01f * float(i)});
  c.add("beta topic passage", "b.txt", {0.8f, 0.6f});
  c.add("gamma topic passage", "c.txt", {0.6f, 0.8f});
  // A cap of 1 lets each file place one passage in the first pass; the remaining a.txt passages
  // follow afterwards in rank order.
  auto capped = c.rank("the", {1, 0}, 8000, 0, 1);
  EXPECT_EQ(files(capped), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "a.txt", "a.txt"}));
  auto plain = c.rank("the", {1, 0});
  EXPECT_EQ(files(plain), (std::vector<std::string>{"a.txt", "a.txt", "a.txt", "b.txt", "c.txt"}));
}

TEST_F(RankingTest, BadInputsGiveAnEmptyResult) {
  Corpus c;
  c.add("one passage", "a.txt", {1, 0});
  auto p = c.passages();
  std::vector<float> shortQuestion(4, 0.5f);
  // The question vector has 4 values where d is 8, so nothing is ranked, though the one passage
  // still counts as searched.
  auto r = selectEmbedPrimary(p, c.vectors, 8, "passage", shortQuestion, nullptr, nullptr, 8000, {},
                              0, nullptr, {}, {});
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(r.confidence, 0);
  EXPECT_EQ(r.documentsSearched, 1);
  EXPECT_TRUE(r.docRelevance.empty());
  std::vector<float> q(8, 0.1f);
  std::vector<float> few(4, 0.1f);
  // 4 floats cannot hold one passage's 8-dimensional vector, so the result is empty.
  EXPECT_TRUE(selectEmbedPrimary(p, few, 8, "x", q, nullptr, nullptr, 10, {}, 0, nullptr, {}, {})
                  .hits.empty());
  // No passages and no vectors give no hits.
  EXPECT_TRUE(selectEmbedPrimary({}, {}, 8, "x", q, nullptr, nullptr, 10, {}, 0, nullptr, {}, {})
                  .hits.empty());
  // Vectors that are not numbers rank last instead of breaking the order.
  Corpus n;
  n.add("first", "a.txt", {1, 0});
  n.add("second", "b.txt", {0.5f, 0.5f});
  // Setting only the first component of a.txt to NaN moves it below b.txt, although a points
  // exactly along the question.
  n.vectors[0] = std::nanf("");
  EXPECT_EQ(n.rank("the", {1, 0}).hits[0].filename, "b.txt");
}

TEST_F(RankingTest, AShortlistLimitsTheCandidates) {
  Corpus c;
  c.add("tax return", "a.txt", {0, 1});
  c.add("unrelated", "b.txt", {1, 0});
  c.add("tax tax form", "c.txt", {0.2f, 0.9f});
  // A shortlist of 2 keeps only the two best BM25 passages, a and c with "tax"; b is never scored,
  // so it has no document relevance, though its vector matches the question best.
  auto r = c.rank("tax", {1, 0}, 8000, 0, {}, {}, nullptr, 2);
  EXPECT_EQ(r.docRelevance.count("b.txt"), 0u);
  for (const auto& h : r.hits) EXPECT_NE(h.filename, "b.txt");
  {
    // The environment variable sets the same shortlist when none is passed.
    ScopedEnv k("ZELK_SHORTLIST_K", "2");
    RankingSettings::reloadForTesting();
    EXPECT_EQ(c.rank("tax", {1, 0}).docRelevance.count("b.txt"), 0u);
  }
  {
    ScopedEnv k("ZELK_SHORTLIST_K", "two");  // not an integer: 0, no shortlist
    RankingSettings::reloadForTesting();
    EXPECT_EQ(c.rank("tax", {1, 0}).docRelevance.count("b.txt"), 1u);
  }
}

TEST_F(RankingTest, APlaceBlendMovesPassagesTowardTheirDocumentsPlace) {
  Corpus c;
  c.add("first text", "x/a.txt", {1, 0});
  c.add("second text", "y/b.txt", {0.9f, 0.44f});
  // b's place points where the question does.
  PlaceBlend blend{1.0f, {0.0f, 1.0f}, {0.0f, 0.44f}};
  // b's own vector ranks it second; the blend lifts it to first.
  auto r = c.rank("the", {1, 0}, 8000, 0, {}, {}, &blend);
  EXPECT_EQ(r.hits[0].filename, "y/b.txt");
  // Place values that are not numbers leave the order to the passage vectors, so a.txt stays
  // first.
  PlaceBlend none{1.0f, {std::nanf(""), std::nanf("")}, {0, 0}};
  EXPECT_EQ(c.rank("the", {1, 0}, 8000, 0, {}, {}, &none).hits[0].filename, "x/a.txt");
}

TEST(SmartSelectKeyword, SelectPicksTheBestSections) {
  std::string text =
      "# Intro\nwelcome text here\n\n# Fees\nthe fee is 10 and the fee rises\n\n# Other\nnothing";
  // select splits the text at "# " headings and returns the best section, heading included.
  auto r = select(text, "what is the fee");
  EXPECT_EQ(r.text, "# Fees\nthe fee is 10 and the fee rises");
  // The location counts sections from 1 among all three.
  EXPECT_EQ(r.location, "Section 2 of 3");
  EXPECT_DOUBLE_EQ(r.confidence, 1.0);  // "fee" found; "what" only frames the question
  std::string longText(9000, 'x');
  // Without a budget argument the selection is limited to 8000 characters, so the 9004-character
  // section is cut.
  auto none = select("# A\n" + longText, "the of");
  EXPECT_EQ(none.text.size(), 8000u);
  EXPECT_EQ(none.location, "Section 1 of 1");
  EXPECT_EQ(none.confidence, 0);
  // An empty text still counts as one section.
  auto empty = select("", "fee");
  EXPECT_EQ(empty.location, "Section 1 of 1");
}

TEST(SmartSelectKeyword, SelectAcrossScoresEverySectionOfEveryDocument) {
  std::vector<Document> docs{{"# A\nthe lease deposit is due\n\n# B\nparking", "lease.pdf"},
                             {"deposit and deposit again", "bank.txt"},
                             {"nothing relevant", "misc.md"}};
  auto r = selectAcross(docs, "deposit");
  // bank.txt holds "deposit" twice in a short text and outranks the lease section.
  EXPECT_EQ(files(r), (std::vector<std::string>{"bank.txt", "lease.pdf"}));
  // The lease hit is the first of its document's two sections.
  EXPECT_EQ(r.hits[1].sourceLocation, "Section 1 of 2");
  EXPECT_DOUBLE_EQ(r.hits[0].relevance, 1.0);
  // Keyword selections fill neither a section ID nor a token count.
  EXPECT_EQ(r.hits[0].sectionID, "");
  EXPECT_EQ(r.hits[0].tokens, 0);
  EXPECT_EQ(r.documentsSearched, 3);
  EXPECT_EQ(r.documentsWithHits, 2);
  // A question of only stop words gives no hits here, unlike select, which always returns a
  // section.
  auto none = selectAcross(docs, "the");
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.documentsSearched, 3);
  EXPECT_EQ(none.confidence, 0);
}

// Generated texts for the differential tests: ASCII and other scripts, upper and lower case,
// terms of every length around the 8-byte boundaries, numbers, headings and line breaks.
class TextMaker {
 public:
  // The seed is scrambled in 32-bit arithmetic before becoming the 64-bit state.
  explicit TextMaker(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  // Each call steps the 64-bit state by a multiply and add and returns its bits from 33 up,
  // reduced modulo bound, so a seed always gives the same texts.
  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t((state_ >> 33) % bound);
  }
  // The ASCII list holds words of 8 and 9 bytes, single letters, stop words, near spellings and a
  // number with separators; the second list is drawn one time in six unless asciiOnly.
  std::string word(bool asciiOnly) {
    static const char* ascii[] = {"tax",
                                  "taxes",
                                  "Syntax",
                                  "TAX",
                                  "invoice",
                                  "Invoices",
                                  "deposit",
                                  "DEPOSITS",
                                  "lease",
                                  "leaseholder",
                                  "leaseholders",
                                  "2024",
                                  "20245",
                                  "x9",
                                  "aa",
                                  "aaa",
                                  "aaaa",
                                  "aaaaaaaa",
                                  "aaaaaaaaa",
                                  "contractmentpayment",
                                  "contractmentpayments",
                                  "Contractmentpaymentx",
                                  "receive",
                                  "receeve",
                                  "a",
                                  "I",
                                  "of",
                                  "the",
                                  "abcdefgh",
                                  "abcdefghi",
                                  "12,500.00"};
    static const char* other[] = {"caf\xC3\xA9",
                                  "NA\xC3\x8FVE",
                                  "stra\xC3\x9F"
                                  "e",
                                  "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
                                  "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                  "cafe\xCC\x81",
                                  "\xC2\xBD\xC2\xBD",
                                  "Tax\xC3\xA9s"};
    if (!asciiOnly && next(6) == 0) return other[next(std::size(other))];
    return ascii[next(std::size(ascii))];
  }
  std::string separator() {
    static const char* seps[] = {" ", " ", " ", ", ", ". ", "\n", "\n\n", "\r\n", "-", "/"};
    return seps[next(std::size(seps))];
  }
  // Writes words with random separators, and before about one word in forty a heading line.
  std::string text(size_t words, bool asciiOnly) {
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      if (next(40) == 0) out += "\n# Heading " + word(asciiOnly) + "\n";
      out += word(asciiOnly);
      out += separator();
    }
    return out;
  }

 private:
  // Advanced by every call to next; all of a maker's randomness comes from it.
  uint64_t state_;
};

// The terms of each passage from tokenize, as the lists must hold them.
void expectListsOf(const TermLists& lists, const std::vector<std::vector<std::string>>& passages) {
  // vocabulary lists terms in the order they first appear, which must match the ids the lists
  // assign.
  std::vector<std::string> vocabulary;
  // For each term, its (passage, count) pairs in passage order.
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings;
  for (size_t p = 0; p < passages.size(); ++p) {
    std::map<std::string, uint32_t> counts;
    for (const auto& t : passages[p]) {
      if (!postings.count(t)) vocabulary.push_back(t);
      // Creating the entry marks the term as seen, so later occurrences do not add it to
      // vocabulary again.
      postings[t];
      ++counts[t];
    }
    for (const auto& [t, c] : counts) postings[t].emplace_back(uint32_t(p), c);
    // Every token counts toward a passage's length, repeats included.
    ASSERT_EQ(lists.length(p), passages[p].size()) << p;
  }
  ASSERT_EQ(lists.size(), passages.size());
  ASSERT_EQ(lists.vocabularySize(), vocabulary.size());
  for (uint32_t id = 0; id < vocabulary.size(); ++id) {
    // term and find must be inverse for every id.
    ASSERT_EQ(lists.term(id), vocabulary[id]) << id;
    ASSERT_EQ(lists.find(vocabulary[id]), id);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& post : lists.postings(id)) got.emplace_back(post.passage, post.count);
    ASSERT_EQ(got, postings[vocabulary[id]]) << vocabulary[id];
  }
  // A string tokenize could never produce as one term must not be found.
  EXPECT_FALSE(lists.find("zzzz-not-a-term"));
}

TEST(SmartSelectTermLists, BuiltListsMatchTokenizeWholeOrInParts) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    TextMaker maker(seed);
    std::vector<std::string> texts;
    // Enough distinct terms that the table grows several times.
    for (int p = 0; p < 300; ++p) {
      // The appended number differs for each passage and seed: p * 7919 + seed; even seeds give
      // ASCII-only text.
      texts.push_back(maker.text(maker.next(60), seed % 2 == 0) + std::to_string(p * 7919 + seed));
    }
    // A final empty passage must get length 0 and no postings.
    texts.push_back("");
    std::vector<std::vector<std::string>> expected;
    for (const auto& t : texts) expected.push_back(tokenize(t));
    TermLists::Builder whole;
    for (const auto& t : texts) {
      whole.addText(t);
      whole.endPassage();
    }
    expectListsOf(whole.finish(), expected);
    // fromLists on the same terms must build identical lists.
    expectListsOf(TermLists::fromLists(expected), expected);
    // Cut into two builders at several points and appended: the same lists.
    for (size_t cut : {size_t(0), size_t(1), texts.size() / 3, texts.size() - 1, texts.size()}) {
      TermLists::Builder first, second;
      for (size_t i = 0; i < texts.size(); ++i) {
        TermLists::Builder& b = i < cut ? first : second;
        // Some passages from two texts, as place terms come before a passage's own.
        if (i % 5 == 0) {
          b.addText(texts[i].substr(0, texts[i].size() / 2));
          b.addText(texts[i].substr(texts[i].size() / 2));
        } else {
          b.addText(texts[i]);
        }
        b.endPassage();
      }
      first.append(std::move(second));
      // The split passages take the tokens of their two halves, since a word cut at the midpoint
      // becomes two terms, or one if a half is a single character.
      std::vector<std::vector<std::string>> split = expected;
      for (size_t i = 0; i < texts.size(); i += 5) {
        split[i] = tokenize(texts[i].substr(0, texts[i].size() / 2));
        for (auto& t : tokenize(texts[i].substr(texts[i].size() / 2))) split[i].push_back(t);
      }
      expectListsOf(first.finish(), split);
    }
  }
}

TEST(SmartSelectTermLists, ContainingCountsOccurrencesInsideEachTerm) {
  TermLists lists = TermLists::fromLists({{"taxes", "syntax", "aaaa"}, {"tax", "ta", "xtax"}});
  using Found = std::vector<std::pair<uint32_t, uint32_t>>;
  auto id = [&](const char* t) { return *lists.find(t); };
  // Results are (term id, occurrences) for each term containing the string, in id order; "syntax"
  // counts though "tax" is not at its start.
  EXPECT_EQ(lists.containing("tax"),
            (Found{{id("taxes"), 1}, {id("syntax"), 1}, {id("tax"), 1}, {id("xtax"), 1}}));
  // "aaaa" holds "aa" twice when matches do not overlap, not three times.
  EXPECT_EQ(lists.containing("aa"), (Found{{id("aaaa"), 2}}));  // not overlapping
  // "ta" + "xtax" are stored side by side: a match across them does not count.
  EXPECT_EQ(lists.containing("tax").size(), 4u);
  EXPECT_EQ(lists.containing("taxt"), Found{});
  // An empty string matches nothing.
  EXPECT_EQ(lists.containing(""), Found{});
}

TEST(SmartSelectKeyword, MatchQualityTexts) {
  for (auto q :
       {MatchQuality::high, MatchQuality::low, MatchQuality::none, MatchQuality::unknown}) {
    // toString and matchQualityFromString round-trip every value.
    EXPECT_EQ(matchQualityFromString(toString(q)), q);
  }
  // Parsing is case-sensitive; an unknown text gives an empty result.
  EXPECT_FALSE(matchQualityFromString("High"));
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST(SmartSelectKeyword, SelectByKeywordsRanksPassagesByBM25) {
  using namespace SmartSelect;
  // The fourth and fifth fields are the chunk number and count; b.txt gives a location text and 0
  // of 0 instead.
  std::vector<Passage> passages{{"apple apple apple", "a.txt", {}, 1, 2},
                                {"apple pie with a rare quince", "b.txt", "page 4", 0, 0},
                                {"apple tart", "a.txt", {}, 2, 2}};
  TermLists lists =
      TermLists::fromLists({keywordTerms(passages[0].text), keywordTerms(passages[1].text),
                            keywordTerms(passages[2].text)});
  PassageTerms terms{&lists, {}, {}};
  // The last argument, 5, is the number of documents reported as searched.
  CrossDocResult r = selectByKeywords(passages, terms, nullptr, "quince apple", 5);
  ASSERT_FALSE(r.hits.empty());
  // "quince" is in b.txt alone, so b ranks first.
  EXPECT_EQ(r.hits[0].filename, "b.txt");
  // A given location text is passed through as the source location.
  EXPECT_EQ(r.hits[0].sourceLocation, "page 4");
  EXPECT_DOUBLE_EQ(r.hits[0].relevance, 1.0);
  EXPECT_EQ(r.hits[0].tokens, 0);
  EXPECT_EQ(r.documentsSearched, 5);
  EXPECT_EQ(r.hits.size(), 1u);  // "apple" is in every passage: the others score below 0.3 x
  EXPECT_EQ(r.documentsWithHits, 1);
  // No question terms, or terms that do not match the passages: no hits.
  EXPECT_TRUE(selectByKeywords(passages, terms, nullptr, "the of", 5).hits.empty());
  PassageTerms none{nullptr, {}, {}};
  // Without term lists nothing can be scored, so there are no hits.
  EXPECT_TRUE(selectByKeywords(passages, none, nullptr, "apple", 5).hits.empty());
}

}  // namespace
}  // namespace zelk
