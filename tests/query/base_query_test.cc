// Questions over a base's index files: the vector and keyword paths, scopes and budgets, named
// folders and their place blend, superseded versions, the derived-data cache, on-demand
// passages and the answerability floor.
#include "query/base_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "embedding/embedder.h"
#include "embedding/random_bert.h"
#include "floor/floor_judge.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::ScopedEnv;

// The one base ID that every test saves under and queries, so that all index, vectors and places
// files share one name in the isolated home.
const std::string kID = "6B29FC40-CA47-1067-B31D-00DD010662DA";

// A document to save: its name, its passages, and at most one vector per passage. A passage with
// no vector of its own gets the fallback vector picked in save.
struct Doc {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::vector<float>> vectors;  // one per chunk, normalised when saved
};

// Pads with zeros or truncates to d floats, then scales to unit length. For example, {3, 4} with d
// = 2 has a norm of 5 and becomes {0.6, 0.8}. An all-zero input skips the division, since its norm
// is 0, and comes back unchanged.
std::vector<float> unit(std::vector<float> v, size_t d) {
  v.resize(d, 0);
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  if (norm > 0) {
    for (float& x : v) x = float(x / std::sqrt(norm));
  }
  return v;
}

// Writes a random BERT (40-entry vocabulary, seed 5) and a vocab file of four special tokens
// followed by eight words. Tests write it into platform::modelsDir() so that
// Embedder::makeSharedIfInstalled finds a model. A failed ASSERT here returns only from this
// helper, not from the test.
void writeSmallModel(const std::string& folder) {
  ASSERT_TRUE(platform::createDirectories(folder));
  auto model = testing::makeRandomBert(testing::RandomBertSpec{.vocab = 40, .seed = 5});
  ASSERT_TRUE(testing::writeRandomBert(model, platform::joinPath(folder, "model.safetensors")));
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (const char* w : {"acme", "corp", "invoice", "tax", "report", "the", "a", "budget"}) {
    vocab += std::string(w) + "\n";
  }
  ASSERT_TRUE(testing::writeFile(platform::joinPath(folder, "vocab.txt"), vocab));
}

class BaseQueryTest : public ::testing::Test {
 protected:
  // The shared embedder and the ranking settings are process-wide. Resetting them gives each test
  // a start with no model and with settings read from the environment as it is now.
  void SetUp() override {
    Embedder::resetShared();
    RankingSettings::reloadForTesting();
  }
  // The judge and confirmer are also held by a shared provider. Clearing them keeps one floor
  // test's scripted verdicts out of later tests.
  void TearDown() override {
    FloorJudgeProvider::shared().setJudge(nullptr);
    FloorJudgeProvider::shared().setConfirmer(nullptr);
    Embedder::resetShared();
    RankingSettings::reloadForTesting();
  }

  // Saves the documents as the base's index (vectors of d floats; version 2 unless told).
  void save(const std::vector<Doc>& docs, size_t d = 8, std::optional<int64_t> version = 2,
            const std::vector<std::vector<float>>* places = nullptr) {
    // Every entry gets id "1", and its sections repeat its chunks. Vectors are flattened in
    // document order, one per chunk, which is the order the query maps passages back to entries.
    BaseIndex index;
    index.version = version;
    index.baseID = kID;
    index.indexedAt = 1760000000;
    index.embeddingModel = "bge-small-en-v1.5";
    index.vectorDimension = int64_t(d);
    std::vector<std::vector<float>> vectors;
    for (const Doc& doc : docs) {
      BaseIndex::IndexEntry e;
      e.id = "1";
      e.filename = doc.name;
      e.filePath = "/base/" + doc.name;
      for (const auto& c : doc.chunks) e.sections.push_back(c);
      e.chunks = doc.chunks;
      index.entries.push_back(e);
      // A chunk without its own vector gets {0.01}. unit pads that to d floats and scales it to 1,
      // so it lies along the first axis, the same axis most questions here use.
      for (size_t k = 0; k < doc.chunks.size(); ++k) {
        vectors.push_back(
            unit(k < doc.vectors.size() ? doc.vectors[k] : std::vector<float>{0.01f}, d));
      }
    }
    // Only version 2 or later writes a vectors file. A places file is written only when given, and
    // then placesVersion is marked 1. Older or missing versions also clear the dimension, which
    // leaves the keyword path as the only one.
    if (version && *version >= 2) {
      if (places) index.placesVersion = 1;
      indexer_.save(index, &vectors, places);
    } else {
      index.vectorDimension.reset();
      indexer_.save(index);
    }
  }

  // Normalises a question vector to d floats, 8 by default to match save's default dimension.
  std::vector<float> question(std::vector<float> v, size_t d = 8) { return unit(std::move(v), d); }

  std::optional<CrossDocResult> ask(const std::string& q, std::vector<float> v,
                                    const std::set<std::string>* scope = nullptr,
                                    std::optional<int64_t> budget = {}, int64_t next = 0) {
    // A question shorter than 8 floats is widened to 8 so it matches the default index dimension.
    // A longer one keeps its length, which is how a mismatched question is made.
    size_t d = v.size() > 8 ? v.size() : 8;
    std::vector<float> vector = question(std::move(v), d);
    return query_.query(kID, q, scope, budget, false, std::span<const float>(vector), next);
  }

  // Members initialise in declaration order: the isolated home must exist before indexer_ takes
  // its "indexes" folder, and indexer_ must exist before query_ is built over it.
  testing::IsolatedHome home_;
  BaseIndexer indexer_{home_.dir().file("indexes")};
  BaseQuery query_{indexer_};
};

// Filenames of the hits in rank order, for comparing whole rankings at once.
std::vector<std::string> files(const CrossDocResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.filename);
  return out;
}

// Two-dimensional vectors: lease lies along axis 0, bank along axis 1 and parking between them. A
// question of {1, 0} is therefore nearest the lease passage, and {0, 1} nearest bank.
std::vector<Doc> threeDocs() {
  return {
      {"lease.pdf", {"The deposit is two months of rent and is returned at the end."}, {{1, 0}}},
      {"bank.txt", {"Savings accounts pay interest monthly to every holder."}, {{0, 1}}},
      {"notes/parking.md", {"Parking spaces are assigned by the office manager."}, {{0.5f, 0.5f}}}};
}

// Nothing has been saved in this test's isolated home, so there is no index and the query returns
// no result at all.
TEST_F(BaseQueryTest, ABaseWithoutAnIndexGivesNothing) {
  EXPECT_FALSE(query_.query(kID, "deposit"));
}

// The section ID is the filename, then "#", then the passage's index within the document.
// matchQuality stays unknown because no floor judge is set.
TEST_F(BaseQueryTest, TheVectorPathRanksThePassagesOfTheIndex) {
  save(threeDocs());
  auto r = ask("deposit", {1, 0});
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].filename, "lease.pdf");
  EXPECT_EQ(r->hits[0].sourceLocation, "chunk 1 of 1");
  EXPECT_EQ(r->hits[0].sectionID, "lease.pdf#0");
  EXPECT_EQ(r->documentsSearched, 3);
  EXPECT_EQ(r->matchQuality, MatchQuality::unknown);
  EXPECT_TRUE(r->namedFolders.empty());
}

// Each case leaves the vectors unusable in its own way, and then the same keyword question must
// still be answered. Keyword hits carry no section ID, and no named folders or superseded files
// are reported, even though two budget versions are present.
TEST_F(BaseQueryTest, WithoutUsableVectorsTheKeywordRankingAnswers) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    size_t questionLength;
  };
  std::vector<Doc> docs = threeDocs();
  docs.push_back({"Budget v1.txt", {"The budget deposit line, first version."}, {{1, 0}}});
  docs.push_back({"Budget v2.txt", {"The budget deposit line, second version."}, {{1, 0}}});
  Case cases[] = {
      {"an index of version 1", [&] { save(docs, 8, 1); }, 8},
      {"no version", [&] { save(docs, 8, std::nullopt); }, 8},
      {"a vectors file of the wrong size",
       [&] {
         // The saved index has 5 passages × 8 floats, that is 160 bytes of vectors. A 12-byte file
         // holds only 3 floats, and with the checksum removed only this count can reveal the
         // mismatch.
         save(docs);
         // As the desktop app writes it: no checksum, so the count decides.
         auto index = indexer_.load(kID);
         BaseIndex copy = *index;
         copy.vectorsChecksum.reset();
         platform::writeFileAtomically(indexer_.fileURL(kID, ".json"), copy.encode());
         platform::writeFileAtomically(indexer_.fileURL(kID, ".vec"), std::string(12, '\0'));
       },
       8},
      {"a question vector of another length", [&] { save(docs); }, 16},
  };
  // Every setup saves over the previous case's files, so the cases do not depend on each other's
  // state.
  for (const auto& c : cases) {
    c.setup();
    std::vector<float> v = question({1, 0}, c.questionLength);
    auto r = query_.query(kID, "budget deposit", nullptr, {}, false, std::span<const float>(v));
    ASSERT_TRUE(r) << c.what;
    ASSERT_FALSE(r->hits.empty()) << c.what;
    EXPECT_EQ(r->hits[0].sourceLocation, "chunk 1 of 1") << c.what;
    EXPECT_EQ(r->hits[0].sectionID, "") << c.what;
    EXPECT_TRUE(r->namedFolders.empty()) << c.what;
    EXPECT_TRUE(r->supersededFiles.empty()) << c.what;
  }
}

// No model was written, so makeSharedIfInstalled returns null and the query has no vector to use.
// Only the parking passage holds "parking" or "spaces".
TEST_F(BaseQueryTest, WithoutAModelAQuestionIsAnsweredByKeywords) {
  save(threeDocs());
  ASSERT_EQ(Embedder::makeSharedIfInstalled(), nullptr);
  auto r = query_.query(kID, "parking spaces");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].filename, "notes/parking.md");
  EXPECT_EQ(r->hits[0].sourceLocation, "chunk 1 of 1");
  // A question made only of stop words finds nothing by keywords, but still answers.
  auto none = query_.query(kID, "the of");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(none->documentsSearched, 3);
}

// Six short documents with a high "invoice" count face one longer lease passage holding the rare
// "escrow". The top hit's relevance is exactly 1.0, which shows that relevance is scaled to the
// best score.
TEST_F(BaseQueryTest, WithoutAModelPassagesRankByBM25) {
  // Raw term counts would put the short passages that say "invoice" three times first; BM25
  // weighs the rare "escrow" above a word that most passages hold, and discounts length.
  std::vector<Doc> docs;
  for (int i = 0; i < 6; ++i) {
    docs.push_back({"invoices/" + std::to_string(i) + ".txt", {"Invoice invoice invoice."}, {}});
  }
  docs.push_back({"lease.txt",
                  {"The escrow account holds the deposit until the lease ends, and the landlord "
                   "sends an invoice for repairs."},
                  {}});
  save(docs);
  ASSERT_EQ(Embedder::makeSharedIfInstalled(), nullptr);
  auto r = query_.query(kID, "escrow invoice");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].filename, "lease.txt");
  EXPECT_DOUBLE_EQ(r->hits[0].relevance, 1.0);
  EXPECT_EQ(r->documentsSearched, 7);
  // Scoped: the statistics are those of the scope's passages.
  std::set<std::string> scope{"invoices/0.txt", "lease.txt"};
  auto scoped = query_.query(kID, "escrow invoice", &scope);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(files(*scoped), (std::vector<std::string>{"lease.txt", "invoices/0.txt"}));
  EXPECT_EQ(scoped->documentsSearched, 2);
}

// A version 1 index with sections but no chunks: hits name their section as "Section k of n" and
// carry no section ID.
TEST_F(BaseQueryTest, AnIndexWithoutPassagesRanksItsSections) {
  BaseIndex index;
  index.version = 1;
  index.baseID = kID;
  index.indexedAt = 1760000000;
  BaseIndex::IndexEntry e;
  e.id = "1";
  e.filename = "handbook.md";
  e.filePath = "/base/handbook.md";
  e.sections = {"Holidays are booked with the office.", "Parking spaces are assigned monthly."};
  index.entries.push_back(e);
  indexer_.save(index);
  auto r = query_.query(kID, "parking");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);  // the other section scores below 0.3 x the best
  EXPECT_EQ(r->hits[0].sourceLocation, "Section 2 of 2");
  EXPECT_EQ(r->hits[0].excerpt, "Parking spaces are assigned monthly.");
  EXPECT_EQ(r->hits[0].sectionID, "");
}

// The vector path returns no result at all when the scope names no indexed document. The keyword
// path, by contrast, answers with an empty result that has searched 0 documents.
TEST_F(BaseQueryTest, AScopeNamingNoDocument) {
  save(threeDocs());
  std::set<std::string> scope{"missing.pdf"};
  EXPECT_FALSE(ask("deposit", {1, 0}, &scope));  // vector path: nothing in scope
  std::set<std::string> lease{"lease.pdf", "notes/parking.md"};
  // The question points at bank's vector, but bank is outside the scope, so only lease and parking
  // are searched and bank can never be a hit.
  auto scoped = ask("deposit", {0, 1}, &lease);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->documentsSearched, 2);
  for (const auto& h : scoped->hits) EXPECT_NE(h.filename, "bank.txt");
  std::set<std::string> empty;
  EXPECT_EQ(ask("deposit", {1, 0}, &empty)->documentsSearched, 3);  // empty means the whole base

  save(threeDocs(), 8, 1);  // keyword path: a result without hits
  auto keyword = ask("deposit", {1, 0}, &scope);
  ASSERT_TRUE(keyword);
  EXPECT_TRUE(keyword->hits.empty());
  EXPECT_EQ(keyword->documentsSearched, 0);
}

// Each document has one passage of 300 letters plus " passage " and its number. Vectors {1, i/30}
// move further from the question as i grows, so the ranking follows i.
TEST_F(BaseQueryTest, TheTokenBudgetSetsTheCharacterBudget) {
  std::vector<Doc> docs;
  for (int i = 0; i < 30; ++i) {
    docs.push_back({"doc" + std::to_string(i) + ".txt",
                    {std::string(300, char('a' + i % 26)) + " passage " + std::to_string(i)},
                    {{1, float(i) / 30}}});
  }
  save(docs);
  // Even a budget of 0 tokens keeps the first hit, although its excerpt is far longer than the
  // budget.
  auto tiny = ask("passage", {1, 0}, nullptr, 0);  // 4 characters: the first hit only
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->hits.size(), 1u);
  auto fallback = ask("passage", {1, 0});  // 8000 characters
  ASSERT_TRUE(fallback);
  size_t total = 0;
  for (const auto& h : fallback->hits) total += h.excerpt.size() + 2;
  EXPECT_EQ(fallback->hits.size(), 25u);  // 25 x 314 <= 8000 < 26 x 314
  EXPECT_LE(total, 8000u + 2);
  // 100000 tokens is more than all 30 passages need, so every document is returned.
  auto wide = ask("passage", {1, 0}, nullptr, 100000);
  EXPECT_EQ(wide->hits.size(), 30u);
}

TEST_F(BaseQueryTest, WithoutAModelTheTokenBudgetBoundsTheAnswer) {
  // Many passages answer; a larger budget returns more of them, each answer within its budget,
  // until the relevant ones run out (the other documents never come in).
  std::vector<Doc> docs;
  // Each text repeats its sentence until it reaches 700 characters. The lease sentence is 74
  // characters, so every lease passage is 740 characters long and identical to the others. Reports
  // share no content words with the question.
  for (int i = 0; i < 120; ++i) {
    std::string text;
    while (text.size() < 700) {
      text += i < 60 ? "The security deposit is refunded within thirty days after the lease ends. "
                     : "Quarterly reports list the revenue of every region and product line. ";
    }
    docs.push_back(
        {(i < 60 ? "leases/" : "reports/") + std::to_string(1000 + i) + ".txt", {text}, {}});
  }
  save(docs, 8, 1);
  ASSERT_EQ(Embedder::makeSharedIfInstalled(), nullptr);
  size_t previous = 0;
  // Rising budgets must return strictly more characters each time, and never more than four per
  // token, while confidence stays at least 0.5.
  for (int64_t tokens : {300, 2000, 8000, 20000}) {
    auto r = query_.query(kID, "when is my security deposit refunded", nullptr, tokens);
    ASSERT_TRUE(r);
    size_t total = 0;
    for (const auto& h : r->hits) {
      total += SmartSelect::characters(h.excerpt);
      EXPECT_EQ(h.filename.rfind("leases/", 0), 0u) << h.filename;
    }
    EXPECT_LE(total, size_t(tokens) * 4) << tokens;
    EXPECT_GT(total, previous) << tokens;
    EXPECT_GE(r->confidence, 0.5) << tokens;
    previous = total;
  }
  // 100000 tokens is enough for every relevant passage: all 60 leases and none of the 60 reports.
  auto all = query_.query(kID, "when is my security deposit refunded", nullptr, 100000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->hits.size(), 60u);
  // Without a budget the keyword path keeps 8,000 characters.
  auto fallback = query_.query(kID, "when is my security deposit refunded");
  ASSERT_TRUE(fallback);
  // All lease passages have the same length, so the 8000-character default fits the whole number
  // of passages that characters() allows.
  EXPECT_EQ(fallback->hits.size(), 8000u / SmartSelect::characters(docs[0].chunks[0]));
}

// Budget v1's vector matches the question exactly, yet as the older version it ranks below even
// the unrelated memo.
TEST_F(BaseQueryTest, OlderVersionsRankLastUnlessTheQuestionNamesThem) {
  std::vector<Doc> docs{
      {"Budget v1.xlsx", {"budget line items for travel and rent"}, {{1, 0}}},
      {"Budget v2.xlsx", {"budget line items for travel and rent and food"}, {{0.2f, 1}}},
      {"memo.txt", {"a memo about the office"}, {{0, 1}}}};
  save(docs);
  auto r = ask("budget line items", {1, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->supersededFiles, std::set<std::string>{"Budget v1.xlsx"});
  EXPECT_EQ(files(*r), (std::vector<std::string>{"Budget v2.xlsx", "memo.txt", "Budget v1.xlsx"}));
  // Saying "v1" in the question lifts the superseded mark, and the v1 file's vector match puts it
  // first again.
  auto named = ask("what changed in v1 of the budget", {1, 0});
  EXPECT_TRUE(named->supersededFiles.empty());
  EXPECT_EQ(named->hits[0].filename, "Budget v1.xlsx");
  {
    // The setting is read only on reload, so the test reloads after setting the variable and again
    // once the scope restores it.
    ScopedEnv off("ZELK_VERSIONS_LAST", "0");
    RankingSettings::reloadForTesting();
    EXPECT_TRUE(ask("budget line items", {1, 0})->supersededFiles.empty());
  }
  RankingSettings::reloadForTesting();
  // The static helper over the index, on its own.
  auto index = indexer_.load(kID);
  EXPECT_EQ(BaseQuery::supersededFiles(*index, "budget"), std::set<std::string>{"Budget v1.xlsx"});
}

TEST_F(BaseQueryTest, NamedFoldersMatchTheQuestionsWordsExactly) {
  std::vector<std::string> names{"Clients/Acme Corp/invoice 1.pdf",
                                 "Clients/Acme Corp/invoice 2.pdf",
                                 "Clients/Beta/plan.pdf",
                                 "Taxes/return.pdf",
                                 "2024/summary.pdf",
                                 "misc/a.txt",
                                 "misc/b.txt",
                                 "misc/c.txt"};
  // One passage per document; "acme" also appears in a passage of misc/a.txt.
  std::vector<std::vector<std::string>> terms{
      {"invoice", "acme"}, {"invoice"},      {"plan"}, {"tax", "return"},
      {"summary"},         {"acme", "note"}, {"note"}, {"note"}};
  // Passage i belongs to document i, through the entry list below.
  auto lists = SmartSelect::TermLists::fromLists(terms);
  SmartSelect::PassageTerms passageTerms{&lists, {}, {}};
  std::vector<uint32_t> entry{0, 1, 2, 3, 4, 5, 6, 7};
  auto named = [&](const std::string& q) {
    return BaseQuery::namedFolders(q, names, entry, passageTerms);
  };
  // A folder is named when its words appear in the question consecutively and in order. Plural
  // "invoices" still matches here because the folder words are "Acme Corp", not "invoice".
  EXPECT_EQ(named("acme corp invoices"), std::vector<std::string>{"Clients/Acme Corp"});
  EXPECT_TRUE(named("corp acme invoices").empty());           // the words in another order
  EXPECT_TRUE(named("what did the tax folder say").empty());  // tax is not taxes
  EXPECT_EQ(named("what do my taxes say"), std::vector<std::string>{"Taxes"});
  EXPECT_TRUE(named("numbers for 2024").empty());  // a number is never a name
  // Clients holds 3 of the 8 documents, which is not more than half, so it can be named.
  EXPECT_EQ(named("the clients list"), std::vector<std::string>{"Clients"});  // 3 of 8 documents
  EXPECT_EQ(named("misc and taxes"), (std::vector<std::string>{"Taxes", "misc"}));
  // A folder holding more than half of the documents is never named.
  std::vector<std::string> mostly{"Big/a.txt", "Big/b.txt", "Big/c.txt", "other.txt"};
  auto few = SmartSelect::TermLists::fromLists({{"x"}, {"x"}, {"x"}, {"x"}});
  SmartSelect::PassageTerms fewTerms{&few, {}, {}};
  // Big holds 3 of the 4 documents, more than half, so the question "big" names nothing.
  EXPECT_TRUE(BaseQuery::namedFolders("big", mostly, {0, 1, 2, 3}, fewTerms).empty());
}

TEST_F(BaseQueryTest, ANamedFolderBlendsItsPlaceIntoTheRanking) {
  std::vector<Doc> docs{
      {"Clients/Acme Corp/invoice.pdf", {"invoice number seven for the quarter"}, {{0, 1}}},
      {"Clients/Beta/invoice.pdf", {"invoice number eight for the quarter"}, {{1, 0}}},
      {"misc/a.txt", {"notes one"}, {{0, 0, 1}}},
      {"misc/b.txt", {"notes two"}, {{0, 0, 1}}},
      {"misc/c.txt", {"notes three"}, {{0, 0, 1}}}};
  // Without a model there are no place vectors: no blend, no folders reported.
  save(docs);
  auto plain = ask("acme corp invoices", {1, 0});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->namedFolders.empty());

  // Once a model is installed, the index vectors must have the model's dimension. The test embeds
  // a word to learn that dimension and pads every vector to it.
  writeSmallModel(platform::modelsDir());
  ASSERT_TRUE(Embedder::makeSharedIfInstalled());
  const size_t d = Embedder::makeSharedIfInstalled()->embed("x").size();
  std::vector<Doc> wide = docs;
  for (auto& doc : wide) {
    for (auto& v : doc.vectors) v.resize(d, 0);
  }
  save(wide, d);
  std::vector<float> q(d, 0);
  q[0] = 1;
  auto r = query_.query(kID, "acme corp invoices", nullptr, {}, false, std::span<const float>(q));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->namedFolders, std::vector<std::string>{"Clients/Acme Corp"});
  // The place vector came from the model and is remembered.
  auto remembered = query_.placeVectors({SmartSelect::place("Clients/Acme Corp/invoice.pdf")});
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->begin()->second.size(), d);
}

TEST_F(BaseQueryTest, ManyNewPlaceTextsAreEmbeddedInTheBackground) {
  writeSmallModel(platform::modelsDir());
  auto embedder = Embedder::makeSharedIfInstalled();
  ASSERT_TRUE(embedder);
  const size_t d = embedder->embed("x").size();
  std::vector<Doc> docs;
  // 802 documents give many new place texts at once. Acme holds exactly half of them, which is not
  // more than half, so it stays nameable.
  for (int i = 0; i < 401; ++i) {
    docs.push_back({"Acme/file " + std::to_string(i) + ".txt", {"report text"}, {{1}}});
    docs.push_back({"Other/file " + std::to_string(i) + ".txt", {"other text"}, {{0, 1}}});
  }
  for (auto& doc : docs) doc.vectors[0].resize(d, 0);
  save(docs, d);
  std::vector<float> q(d, 0);
  q[0] = 1;
  // The first question finds the place vectors not yet embedded and names no folder. It still
  // answers.
  auto first = query_.query(kID, "acme report", nullptr, {}, false, std::span<const float>(q));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->namedFolders.empty());
  // Polls for up to 600 × 100 ms, that is 60 seconds, for the background embedding to finish.
  for (int i = 0; i < 600 && query_.namedPlacesPending(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(query_.namedPlacesPending());
  auto second = query_.query(kID, "acme report", nullptr, {}, false, std::span<const float>(q));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->namedFolders, std::vector<std::string>{"Acme"});
}

TEST_F(BaseQueryTest, TheWholeBasePlaceBlendUsesThePlacesFile) {
  // Raises the weight of place similarity and reloads the settings so that the new weight takes
  // effect.
  ScopedEnv weight("ZELK_PLACE_WEIGHT", "2");
  RankingSettings::reloadForTesting();
  std::vector<Doc> docs{{"x/a.txt", {"first text here"}, {{1, 0}}},
                        {"y/b.txt", {"second text here"}, {{0.9f, 0.44f}}}};
  // a's place lies along axis 1 and b's along axis 0. The question {1, 0} gives passage
  // similarities of 1 for a and about 0.9 for b, but place similarities of 0 for a and 1 for b.
  // Weighted by 2, b ranks first.
  std::vector<std::vector<float>> places{unit({0, 1}, 8), unit({1, 0}, 8)};
  save(docs, 8, 2, &places);
  // The question is nearest a's passage but points along b's place: the blend lifts b.
  auto r = ask("the", {1, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits[0].filename, "y/b.txt");
  auto index = indexer_.load(kID);
  auto flat = indexer_.cachedFlatVectors(kID, index);
  // passageDot holds one place similarity per passage. The same pointer comes back while the
  // places file is unchanged.
  auto cached = query_.cachedPlaces(kID, index, *flat, 8);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->passageDot.size(), 2u);
  EXPECT_EQ(query_.cachedPlaces(kID, index, *flat, 8), cached);  // kept while the file stays
  // A places file that does not belong to the index gives no blend.
  platform::writeFileAtomically(indexer_.fileURL(kID, ".place"), std::string(64, '\0'));
  EXPECT_FALSE(query_.cachedPlaces(kID, index, *flat, 8));
  EXPECT_EQ(ask("the", {1, 0})->hits[0].filename, "x/a.txt");
}

TEST_F(BaseQueryTest, DerivedDataIsKeptUntilTheIndexChanges) {
  save(threeDocs());
  auto index = indexer_.load(kID);
  // Tokens and term counts are cached per loaded index, so a repeated call returns the same
  // pointer. "deposit" is counted once because only the lease passage holds it.
  auto terms = query_.cachedChunkTokens(kID, index);
  EXPECT_EQ(terms->size(), 3u);
  EXPECT_EQ(query_.cachedChunkTokens(kID, index), terms);
  auto counts = query_.cachedTermCounts(kID, index, terms);
  EXPECT_EQ(query_.cachedTermCounts(kID, index, terms), counts);
  EXPECT_EQ(counts->counts.at("deposit"), 1u);
  std::vector<Doc> more = threeDocs();
  more.push_back({"new.txt", {"A new deposit rule."}, {{1, 1}}});
  // Saving again produces a newly loaded index with four passages, which replaces the cached data.
  save(more);
  auto newer = indexer_.load(kID);
  EXPECT_NE(newer, index);
  EXPECT_EQ(query_.cachedChunkTokens(kID, newer)->size(), 4u);
  // Work done for an index that is no longer cached is not stored over the newer one.
  query_.cachedChunkTokens(kID, index);
  EXPECT_EQ(query_.cachedChunkTokens(kID, newer)->size(), 4u);
}

TEST_F(BaseQueryTest, QuestionsMayRunAtOnce) {
  std::vector<Doc> docs;
  for (int i = 0; i < 200; ++i) {
    docs.push_back({"f" + std::to_string(i) + ".txt",
                    {"passage about topic " + std::to_string(i) + " and deposits"},
                    {{float(i % 7), 1, float(i % 3)}}});
  }
  save(docs);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Four threads ask five questions each. Thread 0 evicts the indexer's cache after its third
  // question, so the other threads race with a reload. All 20 questions must still be answered.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        std::vector<float> v = question({1, float(t), float(k)});
        if (query_.query(kID, "deposits topic", nullptr, {}, false, std::span<const float>(v))) {
          ++answered;
        }
        if (t == 0 && k == 2) indexer_.evictCache(kID);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), 20);
}

TEST_F(BaseQueryTest, OnDemandPassagesNeedAModel) {
  std::vector<BaseQuery::QueryPassage> chunks{
      {"the acme invoice is due", "a.txt", "chunk 1 of 1"},
      {"a tax report for the budget", "b.txt", "chunk 1 of 1"}};
  // With no model installed, an on-demand question returns no result at all.
  EXPECT_FALSE(query_.queryEphemeralOnDemand(chunks, "acme invoice"));
  writeSmallModel(platform::modelsDir());
  auto r = query_.queryEphemeralOnDemand(chunks, "acme invoice");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->documentsSearched, 2);
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].sourceLocation, "chunk 1 of 1");
  EXPECT_EQ(r->matchQuality, MatchQuality::unknown);  // no judge
  // A scope that names no given passage, or an empty list of passages, returns no result at all.
  EXPECT_FALSE(query_.queryEphemeralOnDemand(chunks, "acme", {"c.txt"}));
  EXPECT_FALSE(query_.queryEphemeralOnDemand({}, "acme"));
  auto one = query_.queryEphemeralOnDemand(chunks, "acme invoice", {"b.txt"});
  ASSERT_TRUE(one);
  EXPECT_EQ(files(*one), std::vector<std::string>{"b.txt"});
  // A shortlist of one keeps the best keyword passage only.
  auto shortlisted = query_.queryEphemeralOnDemand(chunks, "acme invoice", {}, {}, 1);
  EXPECT_EQ(files(*shortlisted), std::vector<std::string>{"a.txt"});
}

// Answers with its verdicts in the order it is called, then none once they run out. It records
// every passage it sees, so tests can check what was judged and in what order.
class ScriptedJudge : public FloorJudge {
 public:
  explicit ScriptedJudge(std::vector<FloorVerdict> verdicts) : verdicts_(std::move(verdicts)) {}
  FloorVerdict judge(const std::string&, const std::string& passage) override {
    judged.push_back(passage);
    return judged.size() <= verdicts_.size() ? verdicts_[judged.size() - 1] : FloorVerdict::none;
  }
  std::vector<std::string> judged;

 private:
  std::vector<FloorVerdict> verdicts_;
};

TEST_F(BaseQueryTest, TheFloorGradesTheTopPassages) {
  CrossDocResult ranked;
  for (int i = 0; i < 5; ++i) {
    CrossDocHit h;
    h.excerpt = "passage " + std::to_string(i);
    h.filename = "f.txt";
    // Hit 1 follows hit 0, so the floor skips it: the passages judged are 0, 2 and 3.
    h.follows = i == 1;
    ranked.hits.push_back(h);
  }
  ranked.documentsWithHits = 1;
  ranked.namedFolders = {"A"};
  ranked.supersededFiles = {"old.txt"};
  using V = FloorVerdict;
  EXPECT_EQ(BaseQuery::applyFloor(ranked, "q").matchQuality, MatchQuality::unknown);  // no judge
  struct Case {
    std::vector<V> verdicts;
    std::optional<V> confirmer;
    MatchQuality quality;
    size_t hits;
    size_t judged;
  } cases[] = {
      {{V::none, V::none, V::answers}, {}, MatchQuality::high, 5, 3},
      {{V::answers}, {}, MatchQuality::high, 5, 1},
      {{V::none, V::none, V::none}, {}, MatchQuality::none, 0, 3},
      {{V::none, V::unclear, V::none}, {}, MatchQuality::low, 5, 3},
      {{V::none, V::unclear, V::none}, V::answers, MatchQuality::high, 5, 3},
      {{V::unclear, V::unclear, V::none}, V::none, MatchQuality::low, 5, 3},
  };
  for (const auto& c : cases) {
    auto judge = std::make_shared<ScriptedJudge>(c.verdicts);
    FloorJudgeProvider::shared().setJudge(judge);
    std::shared_ptr<ScriptedJudge> confirmer;
    if (c.confirmer) confirmer = std::make_shared<ScriptedJudge>(std::vector<V>{*c.confirmer});
    FloorJudgeProvider::shared().setConfirmer(confirmer);
    CrossDocResult r = BaseQuery::applyFloor(ranked, "q");
    EXPECT_EQ(r.matchQuality, c.quality);
    EXPECT_EQ(r.hits.size(), c.hits);
    ASSERT_EQ(judge->judged.size(), c.judged);
    // The following passage (index 1) is never judged.
    EXPECT_EQ(judge->judged[1 < c.judged ? 1 : 0], 1 < c.judged ? "passage 2" : "passage 0");
    if (c.quality == MatchQuality::none) {
      EXPECT_EQ(r.heldBack.size(), 5u);
      EXPECT_EQ(r.documentsWithHits, 0);
      EXPECT_TRUE(r.namedFolders.empty());
      EXPECT_TRUE(r.supersededFiles.empty());
    }
    if (confirmer) {
      ASSERT_EQ(confirmer->judged.size(), 1u);
      EXPECT_EQ(confirmer->judged[0], c.verdicts[0] == V::unclear ? "passage 0" : "passage 2");
    }
  }
  // Long passages are judged by their first 1500 characters.
  auto judge = std::make_shared<ScriptedJudge>(std::vector<V>{V::answers});
  FloorJudgeProvider::shared().setJudge(judge);
  CrossDocResult longOne;
  // A 2000-character excerpt reaches the judge cut to its first 1500 characters.
  longOne.hits.push_back({std::string(2000, 'x'), "f.txt", "", 1, "", 1, false});
  BaseQuery::applyFloor(longOne, "q");
  EXPECT_EQ(judge->judged[0].size(), 1500u);
}

}  // namespace
}  // namespace zelk
