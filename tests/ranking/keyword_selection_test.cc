// The keyword ranking: its analyzer, its scores against a plain BM25 written out here, the
// feedback, the budgets of the keyword selections and how their confidence separates questions a
// collection answers from questions about other things.
#include "ranking/keyword_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ranking/bm25.h"
#include "ranking/term_lists.h"
#include "ranking/terms.h"

namespace zelk {
namespace {

using namespace SmartSelect;
using Terms = std::vector<std::string>;

// Each case gives the whole expected term list in order: words are lower-cased and stemmed, stop
// words and the endings after an apostrophe are dropped, a repeated word stays repeated, and,
// unlike tokenize, single letters and digits such as "d", "w" and "2" are kept.
TEST(KeywordTerms, StemDropStopWordsAndClitics) {
  struct Case {
    std::string text;
    Terms terms;
  } cases[] = {
      {"What are the taxes on John's cars?", {"what", "tax", "john", "car"}},
      {"Running runs; RUNNER", {"run", "run", "runner"}},
      {"Don't stop, we'll see", {"don", "stop", "we", "see"}},
      {"vitamin D and type 2 diabetes", {"vitamin", "d", "type", "2", "diabet"}},
      {"it\u2019s the company\u2019s policy", {"compani", "polici"}},
      {"a an and are as at be but by for if in into is it no not of on or such that the their "
       "then there these they this to was will with",
       {}},
      {"W-2 forms for 2024", {"w", "2", "form", "2024"}},
      {"", {}},
  };
  // Streaming the text on failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(keywordTerms(c.text), c.terms) << c.text;
}

TEST(KeywordTerms, ListsBuiltFromTextHoldTheKeywordTerms) {
  // Both "owners'" and "owner's" must reduce to "owner", and "houses" and "house" to "hous", so
  // each stem is counted twice in the one passage.
  const std::string text = "The owners' houses and the owner's house";
  TermLists::Builder b;
  // Texts added before endPassage all belong to the current passage, here passage 0.
  b.addKeywordText(text);
  b.endPassage();
  TermLists lists = b.finish();
  ASSERT_TRUE(lists.find("hous"));
  // With a single passage every term has exactly one posting, so element 0 holds its count.
  EXPECT_EQ(lists.postings(*lists.find("hous"))[0].count, 2u);
  EXPECT_EQ(lists.postings(*lists.find("owner"))[0].count, 2u);
  // Stop words are never entered into the lists, so find gives an empty result for them.
  EXPECT_FALSE(lists.find("the"));
  // The passage length is the number of kept terms, four here, not the number of words in the
  // text.
  EXPECT_EQ(lists.length(0), keywordTerms(text).size());
}

TEST(KeywordTerms, BuiltListsMatchKeywordTermsWholeOrAppended) {
  // Builders intern words and stem them per word of the vocabulary at the end; the lists must be
  // those of keywordTerms, passage by passage, also when two builders are joined.
  const Terms words{
      "The",        "owner's",   "HOUSES",           "house", "running", "runs",  "a",     "of",
      "don't",      "it\u2019s", "Caf\xC3\xA9",      "2024",  "x",       "TAXES", "taxed", "with",
      "connection", "connected", "\xC3\x89t\xC3\xA9"};
  // A fixed seed makes the 60 texts the same on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int p = 0; p < 60; ++p) {
    std::string text;
    // rng() % 12 draws 0 to 11 words, so some passages are empty and must get length 0 and no
    // postings; the comma after each word checks that punctuation never reaches the terms.
    for (size_t w = rng() % 12; w > 0; --w) text += words[rng() % words.size()] + ", ";
    texts.push_back(text);
  }
  // Compares finished lists against keywordTerms one passage at a time: the length, then for every
  // distinct term the posting for that passage and its count.
  auto check = [&](const TermLists& lists) {
    ASSERT_EQ(lists.size(), texts.size());
    for (size_t p = 0; p < texts.size(); ++p) {
      const Terms expected = keywordTerms(texts[p]);
      EXPECT_EQ(lists.length(p), expected.size()) << texts[p];
      std::map<std::string, uint32_t> counts;
      // Counting the expected terms per passage turns repeated terms into the counts that postings
      // hold.
      for (const auto& t : expected) ++counts[t];
      for (const auto& [t, n] : counts) {
        auto id = lists.find(t);
        ASSERT_TRUE(id) << t;
        auto posts = lists.postings(*id);
        // A term's postings hold one entry per passage that uses it, so the entry for passage p is
        // looked up by its passage number.
        auto at = std::find_if(posts.begin(), posts.end(),
                               [&](const TermLists::Posting& post) { return post.passage == p; });
        ASSERT_NE(at, posts.end()) << t << " in " << texts[p];
        EXPECT_EQ(at->count, n) << t << " in " << texts[p];
      }
    }
  };
  // whole receives every passage; first takes the first 30 and second the last 30, to be joined
  // afterwards.
  TermLists::Builder whole, first, second;
  for (size_t p = 0; p < texts.size(); ++p) {
    whole.addKeywordText(texts[p]);
    whole.endPassage();
    TermLists::Builder& part = p < texts.size() / 2 ? first : second;
    part.addKeywordText(texts[p]);
    part.endPassage();
  }
  check(whole.finish());
  // After append the passages of second follow those of first, numbered 30 to 59, so check can use
  // the same indices as for whole.
  first.append(std::move(second));
  check(first.finish());
}

TEST(KeywordTerms, ThreadsStemAlike) {
  // Each thread has its own stemmer; many threads at once give the same terms as one.
  const std::string text = "connections connected connecting generously organizations";
  const Terms expected = keywordTerms(text);
  // Each thread writes only its own slot of got, so the threads share nothing but the input text.
  std::vector<Terms> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Repeating the call 200 times keeps the threads stemming long enough for their work to
      // overlap.
      for (int k = 0; k < 200; ++k) got[i] = keywordTerms(text);
    });
  }
  // Joining before the comparison ensures every thread has finished writing its slot.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

// A plain BM25 over lists of terms: k1 1.2, b 0.75, idf ln(1 + (N - df + 0.5) / (df + 0.5)), a
// word asked twice counted twice.
double referenceBM25(const std::vector<Terms>& units, const Terms& query, size_t u) {
  // total and n give the average unit length avgdl that the length normalization divides by.
  double total = 0;
  for (const auto& t : units) total += double(t.size());
  const double n = double(units.size()), avgdl = total / n;
  // Counting each asked word once with its number of repeats lets a word asked twice add its term
  // twice, as the scores under test do.
  std::map<std::string, int> asked;
  for (const auto& q : query) ++asked[q];
  double score = 0;
  for (const auto& [q, times] : asked) {
    double df = 0;
    // df counts the units that hold q at least once, not its occurrences.
    for (const auto& t : units) df += std::count(t.begin(), t.end(), q) > 0 ? 1 : 0;
    double tf = double(std::count(units[u].begin(), units[u].end(), q));
    // A word absent from unit u adds nothing to its score, even when other units hold it.
    if (tf == 0) continue;
    // Adding 1 inside the logarithm keeps idf positive even when q is in more than half of the
    // units.
    double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    // 2.2 is k1 + 1, and 1.2 * (0.25 + 0.75 * len / avgdl) is k1 * (1 - b + b * len / avgdl); with
    // tf 1 and a unit of average length the word adds 2.2 * idf / 2.2, exactly idf.
    score += times * tf * 2.2 * idf / (tf + 1.2 * (0.25 + 0.75 * double(units[u].size()) / avgdl));
  }
  return score;
}

// A random corpus: passage texts, the document each belongs to, and questions to score against
// them.
struct Generated {
  std::vector<std::string> passages;
  // documentOf[p] is the document of passage p; documents are numbered in order from 0, so the
  // last entry is the highest.
  std::vector<uint32_t> documentOf;
  std::vector<std::string> questions;
};

Generated generate(unsigned seed) {
  // The vocabulary mixes content words with stop words, inflected forms and a possessive, so the
  // analyzer is exercised along with the arithmetic.
  const Terms words{"invoice", "payment", "garden",   "tomato", "engine", "oil",
                    "brake",   "flight",  "passport", "recipe", "flour",  "deposit",
                    "lease",   "rent",    "tax",      "refund", "the",    "of",
                    "running", "runs",    "owner's",  "2024"};
  std::mt19937 rng(seed);
  // parts serves twice: one to four passages per document and one to four words per question.
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1), length(1, 25), parts(1, 4);
  Generated g;
  // Twelve documents, each made of one to four passages of 1 to 25 random words.
  for (uint32_t d = 0; d < 12; ++d) {
    for (size_t p = parts(rng); p > 0; --p) {
      std::string text;
      for (size_t w = length(rng); w > 0; --w) text += words[pick(rng)] + " ";
      g.passages.push_back(text);
      g.documentOf.push_back(d);
    }
  }
  for (int q = 0; q < 20; ++q) {
    std::string text;
    for (size_t w = parts(rng); w > 0; --w) text += words[pick(rng)] + " ";
    // On every third question (q % 3 == 0) a further word is appended after the trailing space.
    g.questions.push_back(text + (q % 3 == 0 ? words[pick(rng)] : ""));  // repeats, sometimes
  }
  return g;
}

TEST(KeywordScores, MatchAPlainBM25OfPassagesAndTheirDocuments) {
  // Three seeds give three different corpora and question sets.
  for (unsigned seed : {1u, 2u, 3u}) {
    Generated g = generate(seed);
    // documentOf.back() + 1 is the number of documents, twelve, since the last passage belongs to
    // the last document.
    std::vector<Terms> passages, documents(g.documentOf.back() + 1);
    TermLists::Builder b;
    for (size_t p = 0; p < g.passages.size(); ++p) {
      b.addKeywordText(g.passages[p]);
      b.endPassage();
      passages.push_back(keywordTerms(g.passages[p]));
      auto& doc = documents[g.documentOf[p]];
      // A document's terms are its passages' terms joined in order, so its length is the sum of
      // theirs.
      doc.insert(doc.end(), passages.back().begin(), passages.back().end());
    }
    TermLists lists = b.finish();
    // The empty second and third fields give no prefix terms, so each passage is scored on its own
    // terms alone.
    PassageTerms terms{&lists, {}, {}};
    for (const auto& question : g.questions) {
      const Terms asked = keywordTerms(question);
      // Share 0 checks the passage score alone; share 1 checks that the whole document's BM25 is
      // added at full weight.
      for (double share : {0.0, 1.0}) {
        KeywordTuning plain;
        plain.documentShare = share;
        // Zero feedback passages keep the scores equal to plain BM25, which is all the reference
        // models.
        plain.feedbackPassages = 0;
        auto scores = keywordScores(terms, g.documentOf, nullptr, question, plain);
        ASSERT_EQ(scores.size(), passages.size());
        for (size_t p = 0; p < passages.size(); ++p) {
          // Passage and document statistics are computed apart: a passage's idf and average length
          // come from all passages, a document's from all documents.
          double expected = referenceBM25(passages, asked, p) +
                            share * referenceBM25(documents, asked, g.documentOf[p]);
          // 1e-9 allows only rounding differences between the two computations.
          EXPECT_NEAR(scores[p], expected, 1e-9) << question << " passage " << p;
        }
      }
    }
  }
}

TEST(KeywordScores, FeedbackBringsPassagesThatShareTheBestOnesWords) {
  // "escrow" is asked; the passages that hold it also speak of "closing" and "title", and so
  // does a passage that never says "escrow". Feedback puts that one above the unrelated ones.
  std::vector<std::string> texts{"escrow closing title deed", "escrow closing title fees",
                                 "closing title deed transfer"};
  // Enough other passages that "closing" and "title" are rare words.
  const Terms other{"garden", "tomato", "engine", "brake", "flight", "visa", "flour", "rent"};
  // Forty filler passages make "closing" and "title" rare enough to carry weight.
  for (size_t i = 0; i < 40; ++i) {
    // Each filler pairs two of the eight words: i = 0 gives "garden tomato", i = 1 gives "tomato
    // flight".
    texts.push_back(other[i % other.size()] + " " + other[(i * 3 + 1) % other.size()]);
  }
  TermLists::Builder b;
  std::vector<uint32_t> documentOf;
  for (const auto& t : texts) {
    b.addKeywordText(t);
    b.endPassage();
    // Every passage is its own document, so no document score ties passages together.
    documentOf.push_back(uint32_t(documentOf.size()));
  }
  TermLists lists = b.finish();
  PassageTerms terms{&lists, {}, {}};
  // textOf gives feedback the text of a passage by its number; feedback draws its words from these
  // texts.
  auto textOf = [&](size_t p) { return std::string_view(texts[p]); };
  KeywordTuning none;
  none.feedbackPassages = 0;
  // Passage 2 holds no asked word, so without feedback it scores exactly 0.
  EXPECT_EQ(keywordScores(terms, documentOf, nullptr, "escrow", none, textOf)[2], 0);
  KeywordTuning feedback;
  feedback.feedbackPassages = 2;
  // With two feedback passages, passages 0 and 1, the two that hold "escrow", share "closing" and
  // "title" with passage 2, which lifts it above zero.
  auto scores = keywordScores(terms, documentOf, nullptr, "escrow", feedback, textOf);
  EXPECT_GT(scores[2], 0);
  for (size_t p = 3; p < texts.size(); ++p) EXPECT_GT(scores[2], scores[p]) << texts[p];
  // A passage holding the asked word itself still ranks above the one reached only through
  // feedback.
  EXPECT_GT(scores[0], scores[2]);
  // Without the passages' texts there is nothing to learn from.
  EXPECT_EQ(keywordScores(terms, documentOf, nullptr, "escrow", feedback)[2], 0);
}

// Passages of about 400 characters: `relevant` of them about leases, the rest about gardens.
std::vector<std::string> leaseAndGardenTexts(size_t relevant, size_t other) {
  // Relevant passages come first: indices below relevant repeat the lease sentence, the rest the
  // garden sentence.
  std::vector<std::string> out;
  for (size_t i = 0; i < relevant + other; ++i) {
    std::string text;
    // Whole sentences are added until the text reaches 400 characters, so every passage of a kind
    // holds the same number of them.
    while (text.size() < 400) {
      text += i < relevant ? "The lease deposit for the apartment is returned when the lease ends. "
                           : "Tomatoes in the garden need compost and water every morning. ";
    }
    // Indices below 10 get an extra 0, so "Item 05" and "Item 12" have the same length; this holds
    // while there are fewer than 100 passages.
    text += (i < 10 ? "Item 0" : "Item ") + std::to_string(i) + ".";  // one length for all
    out.push_back(text);
  }
  return out;
}

// Builds the passages and their term lists from texts and runs the keyword selection with a budget
// in characters.
CrossDocResult selectFrom(const std::vector<std::string>& texts, const std::string& question,
                          int64_t budget) {
  std::vector<Passage> passages;
  std::vector<std::string> names;
  // Reserving keeps the strings in names at fixed addresses while elements are added and passages
  // are built from them.
  names.reserve(texts.size());
  TermLists::Builder b;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Passages are spread over seven file names by i % 7, so several passages share a document.
    names.push_back("doc" + std::to_string(i % 7) + ".txt");
    // Each passage is numbered i + 1 of texts.size(), with no location text.
    passages.push_back({texts[i], names.back(), {}, uint32_t(i + 1), uint32_t(texts.size())});
    b.addKeywordText(texts[i]);
    b.endPassage();
  }
  TermLists lists = b.finish();
  // The 7 matches the seven file names as the count of documents searched that the result reports.
  return selectByKeywords(passages, PassageTerms{&lists, {}, {}}, nullptr, question, 7, budget);
}

// Sums the characters of every hit's excerpt, the measure the budget is checked against.
size_t characterTotal(const CrossDocResult& r) {
  size_t total = 0;
  for (const auto& h : r.hits) total += characters(h.excerpt);
  return total;
}

TEST(KeywordSelection, LargerBudgetsReturnMoreRelevantPassagesUntilTheyRunOut) {
  const auto texts = leaseAndGardenTexts(30, 30);
  size_t previous = 0;
  const size_t each = characters(texts[0]);  // the relevant passages are of one length
  // The budgets reach from about two passages to more than the thirty relevant ones; 1200 fits two
  // passages of a little over 400 characters but not three.
  for (int64_t budget : {1200, 8000, 80000, 800000}) {
    CrossDocResult r = selectFrom(texts, "when is the lease deposit returned", budget);
    // The count is the budget divided by one passage's length, capped at 30 because only thirty
    // passages mention the lease.
    EXPECT_EQ(r.hits.size(), std::min<size_t>(30, size_t(budget) / each)) << budget;
    EXPECT_LE(characterTotal(r), size_t(budget)) << budget;
    // A larger budget never returns fewer characters than a smaller one.
    EXPECT_GE(characterTotal(r), previous) << budget;
    previous = characterTotal(r);
    // No garden passage is ever chosen, however large the budget.
    for (const auto& h : r.hits) EXPECT_NE(h.excerpt.find("lease"), std::string::npos);
  }
}

TEST(KeywordSelection, TheFirstHitIsTakenWhateverTheBudget) {
  const auto texts = leaseAndGardenTexts(3, 3);
  // A budget of 10 is smaller than any passage, yet one passage is still returned.
  CrossDocResult r = selectFrom(texts, "lease deposit", 10);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_GT(characters(r.hits[0].excerpt), 10u);
  // Relevance is scaled to the best hit, so the first hit is 1.0.
  EXPECT_DOUBLE_EQ(r.hits[0].relevance, 1.0);
  // A question none of whose words a passage holds gets one passage, for the floor to judge,
  // with no confidence.
  CrossDocResult unmatched = selectFrom(texts, "helicopter rotor", 8000);
  ASSERT_EQ(unmatched.hits.size(), 1u);
  EXPECT_EQ(unmatched.hits[0].relevance, 0);
  EXPECT_EQ(unmatched.confidence, 0);
}

// Each document has six sections under "# " headings, each a heading line and one passage of a
// little over 400 characters.
TEST(KeywordSelection, SectionSelectionsKeepTheirBudgets) {
  std::string a, b;
  for (int i = 0; i < 6; ++i) {
    a += "# Lease " + std::to_string(i) + "\n" + leaseAndGardenTexts(1, 0)[0] + "\n\n";
    b += "# Garden " + std::to_string(i) + "\n" + leaseAndGardenTexts(0, 1)[0] + "\n\n";
  }
  // Budgets in characters and the number of lease sections they yield: 100 still gives the first
  // section, 1000 holds two sections of about 430 characters but not three, and 8000 holds all
  // six.
  struct Case {
    int64_t budget;
    size_t sections;
  } cases[] = {{100, 1}, {1000, 2}, {8000, 6}};
  for (const auto& c : cases) {
    CrossDocResult across =
        selectAcross({{a, "lease.md"}, {b, "garden.md"}}, "lease deposit", c.budget);
    EXPECT_EQ(across.hits.size(), c.sections) << c.budget;
    for (const auto& h : across.hits) EXPECT_EQ(h.filename, "lease.md");
    // select runs on both documents joined into one text and returns the chosen sections as one
    // string, so its sections are counted by their headings.
    SmartSelectResult one = select(a + b, "lease deposit", c.budget);
    size_t sections = 0;
    // Each search resumes one character past the last match, so every "# Lease" heading is counted
    // once.
    for (size_t at = one.text.find("# Lease"); at != std::string::npos;
         at = one.text.find("# Lease", at + 1)) {
      ++sections;
    }
    EXPECT_EQ(sections, c.sections) << c.budget;
    // No garden section enters the single-text selection either.
    EXPECT_EQ(one.text.find("# Garden"), std::string::npos);
  }
  // When no question word matches, the text returned is cut to exactly the budget: 300 of the 9004
  // characters.
  EXPECT_EQ(select("# A\n" + std::string(9000, 'x'), "the of", 300).text.size(), 300u);
}

// Documents on five everyday subjects, each about one narrower matter, in the plain words such
// documents use; the questions are the ones a person would ask of them, and questions from other
// fields that share a few everyday words ("time", "cost", "new", "best").
struct Subject {
  // One list of words per matter; every subject here has four matters.
  std::vector<Terms> matters;  // the words of each matter
};

// Five subjects of four matters each, built once as a static and shared by every call.
const std::vector<Subject>& subjects() {
  static const std::vector<Subject> s{
      {{{"tomato", "plants", "water", "watering", "soil", "morning", "roots", "summer"},
        {"fertilizer", "vegetable", "seedlings", "grow", "compost", "nitrogen", "spring"},
        {"harvest", "vegetables", "garden", "ripe", "picking", "beans", "squash"},
        {"pests", "leaves", "aphids", "spray", "insects", "neem", "damage"}}},
      {{{"deadline", "filing", "tax", "return", "april", "extension", "irs"},
        {"deduction", "work", "expenses", "claim", "receipts", "home", "office"},
        {"refund", "withholding", "calculated", "paycheck", "credits", "owed", "bracket"},
        {"penalty", "late", "quarterly", "estimated", "payments", "interest", "underpayment"}}},
      {{{"engine", "oil", "change", "miles", "synthetic", "filter", "viscosity"},
        {"brake", "inspection", "pads", "rotors", "squeal", "fluid", "shop"},
        {"tires", "alignment", "rotation", "tread", "pressure", "wheels", "pull"},
        {"battery", "warranty", "covered", "replacement", "dealer", "terminals", "cold"}}},
      {{{"bread", "dough", "rise", "yeast", "proof", "knead", "loaf"},
        {"oven", "temperature", "cake", "bake", "degrees", "layers", "preheat"},
        {"sugar", "butter", "recipe", "cups", "cream", "flour", "cookies"},
        {"sauce", "burning", "pan", "stir", "heat", "simmer", "garlic"}}},
      {{{"visa", "flight", "passport", "embassy", "application", "entry", "country"},
        {"arrive", "airport", "departure", "security", "early", "checkin", "gate"},
        {"luggage", "carry", "bag", "liquids", "weight", "cabin", "allowance"},
        {"hotel", "reservation", "change", "booking", "cancel", "dates", "fee"}}},
  };
  return s;
}

// Words common to every subject, used both in passages and in the unrelated questions, so matching
// them alone is what confidence must not reward.
const Terms& everyday() {
  static const Terms w{"time",  "year",  "week",    "day",    "cost",   "good",  "best",   "use",
                       "need",  "make",  "new",     "check",  "keep",   "every", "before", "after",
                       "about", "more",  "most",    "high",   "low",    "small", "large",  "first",
                       "last",  "often", "usually", "people", "should", "your",  "you",    "can"};
  return w;
}

TEST(KeywordConfidence, SeparatesAnsweredQuestionsFromOtherFields) {
  // A fixed seed makes the corpus, and so the counts below, the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  std::vector<Passage> passages;
  std::vector<std::string> names;
  names.reserve(200);
  for (size_t s = 0; s < subjects().size(); ++s) {
    const auto& matters = subjects()[s].matters;
    for (size_t m = 0; m < matters.size(); ++m) {
      for (int copy = 0; copy < 2; ++copy) {  // two documents on each matter
        // Names take the form "s<subject>/m<matter>-<copy>.txt", one per document, 40 in all.
        names.push_back("s" + std::to_string(s) + "/m" + std::to_string(m) + "-" +
                        std::to_string(copy) + ".txt");
        // Each document has three passages of five twelve-word sentences.
        for (int part = 0; part < 3; ++part) {
          // Sentences of the matter's words, now and then a word of another matter of the
          // subject, among everyday words and stop words.
          std::string text;
          for (int sentence = 0; sentence < 5; ++sentence) {
            for (int w = 0; w < 12; ++w) {
              // The roll chooses the word: 0 to 4 a word of the matter (half), 5 a word of any
              // matter of the subject, 6 and 7 an everyday word, 8 and 9 "the" or "and".
              unsigned roll = rng() % 10;
              if (roll < 5) {
                text += matters[m][rng() % matters[m].size()];
              } else if (roll < 6) {
                // The other matter is drawn from all four, so it may be the passage's own.
                const auto& other = matters[rng() % matters.size()];
                text += other[rng() % other.size()];
              } else if (roll < 8) {
                text += everyday()[rng() % everyday().size()];
              } else {
                text += (rng() % 2) ? "the" : "and";
              }
              text += ' ';
            }
            text += ". ";
          }
          texts.push_back(text);
        }
      }
    }
  }
  // texts was filled document by document, three at a time, so at walks it in step with names.
  size_t at = 0;
  for (size_t d = 0; d < names.size(); ++d) {
    for (int part = 0; part < 3; ++part, ++at) {
      // Each passage is part part + 1 of 3 of its document.
      passages.push_back({texts[at], names[d], {}, uint32_t(part + 1), 3});
    }
  }
  TermLists::Builder b;
  for (const auto& t : texts) {
    b.addKeywordText(t);
    b.endPassage();
  }
  TermLists lists = b.finish();
  // Per-term passage counts of the corpus, passed to selectByKeywords with every question.
  TermCounts counts = termCounts(lists);
  PassageTerms terms{&lists, {}, {}};
  auto confidence = [&](const std::string& q) {
    // names.size(), 40, is the count of documents searched; only the result's confidence is used.
    return selectByKeywords(passages, terms, &counts, q, int64_t(names.size())).confidence;
  };
  // One question for each of the twenty matters, in the order of subjects(), asked with words of
  // that matter.
  const std::vector<std::string> answered{
      "how often should I water my tomato plants in summer",
      "what fertilizer helps vegetable seedlings grow",
      "when should I harvest the beans and squash",
      "how do I keep aphids off the leaves",
      "when is the deadline for filing my tax return",
      "can I claim a deduction for home office expenses",
      "how is my refund calculated from withholding",
      "what penalty applies to late quarterly estimated payments",
      "how often should I change the engine oil",
      "why do my brake pads squeal",
      "when do the tires need an alignment",
      "is the battery replacement covered by the warranty",
      "how long should bread dough rise with yeast",
      "what oven temperature is best for a cake",
      "how much sugar and butter go in the cookies recipe",
      "how do I keep the sauce from burning in the pan",
      "do I need a visa for my flight",
      "how early should I arrive at the airport before departure",
      "can I carry liquids in my cabin bag",
      "how do I change the dates of my hotel reservation",
  };
  // Questions outside all five subjects; several share everyday words such as "time", "best",
  // "new" or "every" with the corpus.
  const std::vector<std::string> otherFields{
      "what is the lift coefficient of a wing at high speed",
      "how many moons does jupiter have",
      "who composed the first symphony of the baroque period",
      "what is the statute of limitations for a small claims case",
      "how do I tune a guitar before a concert",
      "what time does the stock market open every day",
      "which vaccine is best for a new puppy",
      "how large is the orbit of the space station",
      "what are the rules of chess for castling",
      "how much does a new roof cost",
      "what is the boiling point of mercury",
      "how do I reset the router password",
      "who won the football league last year",
      "what is the half life of carbon",
      "how many calories does running burn every week",
      "which programming language is best for a small website",
      "how do bees make honey",
      "what causes thunder during a storm",
      "how long does a cat sleep every day",
      "what is the capital city of australia",
  };
  // medium counts answered questions at 0.5 or above, low counts other-field questions below 0.5.
  size_t medium = 0, low = 0;
  for (const auto& q : answered) {
    double c = confidence(q);
    if (c >= 0.5) ++medium;
    // Confidence is a share, so it must stay within 0 and 1 for every question.
    EXPECT_GE(c, 0.0);
    EXPECT_LE(c, 1.0);
  }
  for (const auto& q : otherFields) low += confidence(q) < 0.5 ? 1 : 0;
  // At least 70% of the answered questions are "medium", at least 90% of the others "low".
  EXPECT_GE(medium * 10, answered.size() * 7) << medium << " of " << answered.size();
  // 90% of 20 is 18: at most two other-field questions may reach 0.5.
  EXPECT_GE(low * 10, otherFields.size() * 9) << low << " of " << otherFields.size();
}

TEST(KeywordConfidence, IsTheShareOfTheQuestionsWeightThePassageHolds) {
  // "lease" is in passages 0 and 1, "deposit" only in 0, "garden" and "tomato" only in 2.
  std::vector<std::string> texts{"lease deposit returned", "lease signed", "garden tomato"};
  TermLists::Builder b;
  for (const auto& t : texts) {
    b.addKeywordText(t);
    b.endPassage();
  }
  TermLists lists = b.finish();
  PassageTerms terms{&lists, {}, {}};
  // The idf of the reference BM25 with three passages: idf(2) = ln 1.6 ≈ 0.47, idf(1) = ln(8/3) ≈
  // 0.98, idf(0) = ln 8 ≈ 2.08.
  auto idf = [](double df) { return std::log(1 + (3 - df + 0.5) / (df + 0.5)); };
  // "lease" (2 passages) is found in passage 1, "deposit" (1) and "refund" (none) are not;
  // "what" and "my" weigh nothing.
  EXPECT_NEAR(keywordCoverage(terms, 1, nullptr, "what lease deposit for my refund"),
              idf(2) / (idf(2) + idf(1) + idf(0)), 1e-12);
  // Coverage is the asked weight a passage holds over all asked weight; the case above gives 0.47
  // / 3.53 ≈ 0.13, with "refund", held nowhere, still counting against it, while passage 0 holds
  // every weighted word here and reaches 1.0.
  EXPECT_DOUBLE_EQ(keywordCoverage(terms, 0, nullptr, "lease deposit"), 1.0);
  // Asked twice, a word weighs twice.
  EXPECT_NEAR(keywordCoverage(terms, 1, nullptr, "lease lease deposit"),
              2 * idf(2) / (2 * idf(2) + idf(1)), 1e-12);
  // A question of frame words alone is judged on them.
  EXPECT_DOUBLE_EQ(keywordCoverage(terms, 0, nullptr, "what"), 0.0);
  // With only stop words there is no asked weight, and coverage is reported as 0.
  EXPECT_DOUBLE_EQ(keywordCoverage(terms, 0, nullptr, "the of"), 0.0);
}

}  // namespace
}  // namespace zelk
