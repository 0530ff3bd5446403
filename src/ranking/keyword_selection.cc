/*
 * Ranks sections or passages against a question by BM25 over keyword terms, then picks which to
 * return within a character budget. questionOf turns the query into weighted terms and, given term
 * counts, spelling variants. scoresFor scores passages, adds a share of the whole document's BM25
 * when tuned to, and can rescore once with RM3 feedback terms from the top passages. choose walks
 * the scores in descending order under the budget, and coverageOf turns the best pick into a
 * confidence. select, selectAcross and selectByKeywords build their term lists from one text,
 * several documents or a prebuilt base, then share this path.
 */
#include "ranking/keyword_selection.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "embedding/retrieval_chunker.h"
#include "platform/unicode.h"
#include "ranking/bm25.h"
#include "ranking/internal/rank_order.h"
#include "ranking/internal/term_scan.h"
#include "ranking/terms.h"

namespace zelk::SmartSelect {

using ranking::characterList;
using ranking::orderDescending;

namespace {

// Beside the best passage, a passage is returned only when it scores at least this share of the
// best one. Below it a passage holds about a third of the best one's BM25 weight: mostly one
// common question word, which reads as noise in an answer and spends the budget for nothing.
constexpr double kRelevantShare = 0.35;
// BM25's constants, as bm25.cc has them: k1 1.2, b 0.75.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Feedback terms held by more than this share of the passages are left out.
constexpr double kFeedbackMaxShare = 0.1;

// The 1 inside the log keeps idf positive even for a term in every passage: n 10 and df 10 give
// log(1 + 0.5/10.5), about 0.047.
double idfOf(double n, double df) { return std::log(1 + (n - df + 0.5) / (df + 0.5)); }

// With tf 2 and idf 1, a passage of average length scores 2*2.2/(2+1.2) = 1.375. With no average
// (an empty base) the length ratio is 0, so only the (1 - b) part normalises.
double bm25Term(double tf, double idf, double length, double average) {
  double norm = average > 0 ? length / average : 0;
  return tf * (kK1 + 1) * idf / (tf + kK1 * ((1 - kB) + kB * norm));
}

// The words that frame a question rather than name what it is about, as keywordTerms gives them.
const std::vector<std::string>& frameTerms() {
  // The frame words go through keywordTerms so they take the same form as question terms. They are
  // sorted and deduplicated so that isFrameTerm can binary_search them.
  static const std::vector<std::string> terms = [] {
    std::vector<std::string> t = keywordTerms(
        "what which who whom whose when where why how do does did can could should would "
        "i me my we our you your tell show find give know please");
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    return t;
  }();
  return terms;
}

bool isFrameTerm(const std::string& term) {
  return std::binary_search(frameTerms().begin(), frameTerms().end(), term);
}

// A question's keyword terms: each distinct one with how often it is asked and its spelling
// variants in the base, and the list BM25 scores (repeats, then the variants).
struct Question {
  std::vector<std::pair<std::string, double>> asked;
  std::vector<std::vector<std::string>> variants;  // per asked term
  std::vector<std::string> scored;
};

Question questionOf(std::string_view query, const TermCounts* termCounts) {
  Question q;
  // scored starts as every question term with its repeats. Variants are appended after it, once
  // per asked term that has them.
  q.scored = keywordTerms(query);
  q.asked = weighted(q.scored);
  // One variant list per asked term, even when none are looked up: coverageOf indexes variants by
  // the asked term's position.
  q.variants.resize(q.asked.size());
  if (termCounts) {
    for (size_t i = 0; i < q.asked.size(); ++i) {
      q.variants[i] = spellingVariants({q.asked[i].first}, *termCounts);
      for (const auto& v : q.variants[i]) q.scored.push_back(v);
    }
  }
  return q;
}

// BM25 of each document as a whole: its passages' terms counted together.
std::vector<double> documentScores(const TermLists& lists, const std::vector<uint32_t>& documentOf,
                                   const std::vector<std::pair<std::string, double>>& question) {
  size_t documents = 0;
  // The document count is one past the largest id. Ids with no passage keep length 0.
  for (uint32_t d : documentOf) documents = std::max<size_t>(documents, size_t(d) + 1);
  std::vector<double> length(documents, 0.0);
  for (size_t p = 0; p < documentOf.size(); ++p) length[documentOf[p]] += lists.length(p);
  double total = 0;
  for (double l : length) total += l;
  const double average = documents ? total / double(documents) : 0;
  std::vector<double> scores(documents, 0.0);
  // tf is reset to 0 for each touched document once its term is scored, so one array serves every
  // term without clearing it all. touched holds each document the term reaches once, and its size
  // is the term's document frequency.
  std::vector<uint32_t> tf(documents, 0);
  std::vector<uint32_t> touched;
  for (const auto& [term, asked] : question) {
    std::optional<uint32_t> id = lists.find(term);
    if (!id) continue;
    touched.clear();
    for (const auto& post : lists.postings(*id)) {
      uint32_t d = documentOf[post.passage];
      if (tf[d] == 0) touched.push_back(d);
      tf[d] += post.count;
    }
    const double idf = idfOf(double(documents), double(touched.size()));
    for (uint32_t d : touched) {
      // A term asked twice adds its BM25 twice over.
      scores[d] += asked * bm25Term(double(tf[d]), idf, length[d], average);
      tf[d] = 0;
    }
  }
  return scores;
}

bool holds(const TermLists& lists, std::string_view term, uint32_t passage) {
  std::optional<uint32_t> id = lists.find(term);
  if (!id) return false;
  auto posts = lists.postings(*id);
  // lower_bound relies on a term's postings being in passage order.
  auto it = std::lower_bound(posts.begin(), posts.end(), passage,
                             [](const TermLists::Posting& p, uint32_t v) { return p.passage < v; });
  return it != posts.end() && it->passage == passage;
}

double coverageOf(const TermLists& lists, uint32_t passage, const Question& q) {
  const double n = double(lists.size());
  double all = 0, found = 0, frameAll = 0, frameFound = 0;
  for (size_t i = 0; i < q.asked.size(); ++i) {
    const auto& [term, asked] = q.asked[i];
    std::optional<uint32_t> id = lists.find(term);
    // Weight is repeat count times IDF over passages. A term absent from the base takes the IDF of
    // document frequency 0, the highest.
    double weight = asked * idfOf(n, id ? double(lists.postings(*id).size()) : 0.0);
    bool here = holds(lists, term, passage);
    // A variant held by the passage counts the same as the asked term.
    for (size_t v = 0; !here && v < q.variants[i].size(); ++v) {
      here = holds(lists, q.variants[i][v], passage);
    }
    // Frame words are tallied apart. For a question of only frame words such as "how do I", the
    // result is their share; otherwise only content terms count.
    double& sum = isFrameTerm(term) ? frameAll : all;
    double& hit = isFrameTerm(term) ? frameFound : found;
    sum += weight;
    if (here) hit += weight;
  }
  if (all <= 0) return frameAll > 0 ? frameFound / frameAll : 0.0;
  return found / all;
}

std::vector<double> scoresOf(const PassageTerms& terms, const std::vector<uint32_t>& documentOf,
                             const std::vector<std::pair<std::string, double>>& query,
                             const KeywordTuning& tuning) {
  std::vector<double> scores = bm25WeightedScores(terms, query);
  // The whole document's BM25 is added to each of its passages, so passages of a strongly matching
  // document rise together.
  if (tuning.documentShare > 0) {
    std::vector<double> documents = documentScores(*terms.lists, documentOf, query);
    for (size_t p = 0; p < scores.size(); ++p) {
      scores[p] += tuning.documentShare * documents[documentOf[p]];
    }
  }
  return scores;
}

// The question with the terms that its best passages share (RM3): each term of those passages
// weighs its share of each passage's terms times the passage's share of their scores.
std::vector<std::pair<std::string, double>> expanded(
    const TermLists& lists, const std::vector<double>& scores,
    const std::vector<std::pair<std::string, double>>& question, const KeywordTuning& tuning,
    const PassageText& textOf) {
  std::vector<uint32_t> order = orderDescending(scores);
  std::vector<uint32_t> top;
  double total = 0;
  for (size_t i = 0; i < order.size() && top.size() < tuning.feedbackPassages; ++i) {
    // Only passages with positive scores feed back, at most feedbackPassages of them.
    if (!(scores[order[i]] > 0)) break;
    top.push_back(order[i]);
    total += scores[order[i]];
  }
  if (top.empty() || total <= 0) return question;
  std::unordered_map<std::string, double> weight;
  for (uint32_t p : top) {
    std::vector<std::string> words = keywordTerms(textOf(p));
    if (words.empty()) continue;
    // Each passage spreads its share of the top scores evenly over its term occurrences. Passages
    // scoring 3 and 1, with 10 and 4 terms, give 0.075 and 0.0625 per occurrence, and a repeated
    // term gains per repeat.
    const double share = scores[p] / total / double(words.size());
    for (const auto& w : words) weight[w] += share;
  }
  const double n = double(lists.size());
  std::vector<std::pair<std::string, double>> candidates;
  for (auto& [term, w] : weight) {
    // Terms of digits alone never join the question. Terms missing from the lists are dropped
    // below.
    if (ranking::onlyDigits(term)) continue;
    std::optional<uint32_t> id = lists.find(term);
    // Terms in a large share of the passages say nothing of the topic and have long postings.
    if (!id || double(lists.postings(*id).size()) > kFeedbackMaxShare * n) continue;
    candidates.emplace_back(term, w);
  }
  const size_t keep = std::min(tuning.feedbackTerms, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + long(keep), candidates.end(),
                    [](const auto& a, const auto& b) {
                      // Ties are broken by term, so the kept set does not depend on the hash map's
                      // iteration order.
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  candidates.resize(keep);
  double asked = 0, fed = 0;
  for (const auto& [t, w] : question) asked += w;
  for (const auto& [t, w] : candidates) fed += w;
  if (fed <= 0) return question;
  // Mixed as distributions, then scaled back to the question's own weight.
  std::vector<std::pair<std::string, double>> out;
  // originalWeight of the question's mass stays on its own terms. The rest goes to feedback terms
  // in proportion to their weight, so the total stays equal to asked: weight 2, originalWeight 0.5
  // and one feedback term give 1 and 1.
  for (const auto& [t, w] : question) out.emplace_back(t, tuning.originalWeight * w);
  for (const auto& [t, w] : candidates) {
    double add = (1 - tuning.originalWeight) * asked * w / fed;
    // A feedback term already in the question adds to its weight rather than appearing twice.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == t; });
    if (it == out.end()) {
      out.emplace_back(t, add);
    } else {
      it->second += add;
    }
  }
  return out;
}

std::vector<double> scoresFor(const PassageTerms& terms, const std::vector<uint32_t>& documentOf,
                              const Question& q, const KeywordTuning& tuning,
                              const PassageText& textOf = nullptr) {
  // A question with no terms scores every passage 0.
  if (q.scored.empty()) return std::vector<double>(terms.size(), 0.0);
  // The variants are already in scored, so weighted counts each of them as asked.
  const std::vector<std::pair<std::string, double>> question = weighted(q.scored);
  std::vector<double> scores = scoresOf(terms, documentOf, question, tuning);
  // Feedback needs the passages' text; without textOf the first pass is the result.
  if (tuning.feedbackPassages > 0 && textOf) {
    // The second pass replaces the first, and the document share is recomputed over the expanded
    // question.
    scores = scoresOf(terms, documentOf, expanded(*terms.lists, scores, question, tuning, textOf),
                      tuning);
  }
  return scores;
}

// First `limit` characters of a text.
std::string prefixCharacters(std::string_view text, size_t limit) {
  if (platform::isAscii(text)) {
    size_t chars = 0, i = 0;
    while (i < text.size() && chars < limit) {
      // CRLF counts as one character, as characterList counts it, so both paths cut at the same
      // character count.
      i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
      ++chars;
    }
    return std::string(text.substr(0, i));
  }
  auto chars = characterList(text);
  std::string out;
  for (size_t i = 0; i < chars.size() && i < limit; ++i) out += chars[i];
  return out;
}

// One section or passage in the running.
struct Item {
  // section and count name "Section s+1 of count" for items without a base passage; doc indexes
  // the document for the filename and hit counts.
  size_t doc, section, count;
  std::string_view text;
  const Passage* passage = nullptr;  // a base passage, which carries its own location
  // Counted only when the walk reaches it: counting the characters of every passage of a base
  // would cost more than ranking them.
  size_t length() const { return characters(text); }
};

// Walks the items by score: the best always (even when nothing matches, so that the floor has a
// passage to judge; its confidence is then 0), then those relevant enough that fit the budget.
// Returns the chosen positions in rank order.
std::vector<size_t> choose(const std::vector<Item>& items, const std::vector<double>& scores,
                           int64_t budgetCharacters) {
  // A budget below 1 is taken as 1. The best item is taken whatever its length.
  const size_t budget = size_t(std::max<int64_t>(budgetCharacters, 1));
  std::vector<uint32_t> order = orderDescending(scores);
  // order[0] needs at least one item; every caller returns before this point when there is none.
  const double best = scores[order[0]];
  std::vector<size_t> chosen{order[0]};
  size_t length = items[order[0]].length();
  for (size_t r = 1; r < order.size(); ++r) {
    const double score = scores[order[r]];
    // Scores descend, so once one falls below the share no later one passes. With best 10, the
    // walk stops at the first score under 3.5.
    if (score <= 0 || score < kRelevantShare * best) break;  // the rest rank lower still
    if (length >= budget) break;
    const size_t itemLength = items[order[r]].length();
    // An item that does not fit is skipped, not the end of the walk: a shorter one further down
    // may still fit.
    if (length + itemLength > budget) continue;
    chosen.push_back(order[r]);
    length += itemLength;
  }
  return chosen;
}

template <class FilenameOf>
void fillHits(const std::vector<Item>& items, const std::vector<double>& scores,
              const std::vector<size_t>& chosen, size_t documents, FilenameOf&& filenameOf,
              CrossDocResult& out) {
  // chosen.front() is the best item, so relevance runs from 1 down to kRelevantShare, or is 0 when
  // nothing matched.
  const double best = scores[chosen.front()];
  std::vector<bool> docHit(documents, false);
  for (size_t i : chosen) {
    const Item& it = items[i];
    CrossDocHit hit;
    hit.filename = std::string(filenameOf(it.doc));
    hit.sourceLocation = it.passage ? locationOf(*it.passage)
                                    : "Section " + std::to_string(it.section + 1) + " of " +
                                          std::to_string(it.count);
    hit.relevance = best > 0 ? scores[i] / best : 0;
    hit.excerpt = std::string(it.text);
    out.hits.push_back(std::move(hit));
    // documentsWithHits counts each document once, however many of its items are chosen.
    if (!docHit[it.doc]) {
      docHit[it.doc] = true;
      ++out.documentsWithHits;
    }
  }
}

}  // namespace

std::vector<double> keywordScores(const PassageTerms& terms,
                                  const std::vector<uint32_t>& documentOf,
                                  const TermCounts* termCounts, std::string_view query,
                                  const KeywordTuning& tuning, const PassageText& textOf) {
  // A mismatch between passages and document ids gives an empty result rather than an index out of
  // range.
  if (!terms.lists || terms.size() != documentOf.size()) return {};
  return scoresFor(terms, documentOf, questionOf(query, termCounts), tuning, textOf);
}

double keywordCoverage(const PassageTerms& terms, uint32_t passage, const TermCounts* termCounts,
                       std::string_view query) {
  if (!terms.lists || passage >= terms.size()) return 0;
  return coverageOf(*terms.lists, passage, questionOf(query, termCounts));
}

SmartSelectResult select(std::string_view text, std::string_view query, int64_t budgetCharacters) {
  std::vector<std::string> sections = splitIntoSections(text);
  // A text that splits into no sections is returned whole at confidence 0.
  if (sections.empty()) return {std::string(text), "Section 1 of 1", 0};
  const size_t n = sections.size();
  Question q = questionOf(query, nullptr);
  if (q.scored.empty()) {
    // A question with no keyword terms gets the text's opening within the budget.
    return {prefixCharacters(text, size_t(std::max<int64_t>(budgetCharacters, 1))),
            "Section 1 of " + std::to_string(n), 0};
  }
  TermLists::Builder builder;
  std::vector<Item> items;
  for (size_t s = 0; s < n; ++s) {
    builder.addKeywordText(sections[s]);
    builder.endPassage();
    items.push_back({0, s, n, sections[s]});
  }
  TermLists lists = builder.finish();
  PassageTerms terms{&lists, {}, {}};
  // All sections belong to document 0, so any document share adds the same amount to each and
  // changes no order.
  std::vector<double> scores = scoresFor(terms, std::vector<uint32_t>(n, 0), q, {},
                                         [&](size_t p) { return std::string_view(sections[p]); });
  std::vector<size_t> chosen = choose(items, scores, budgetCharacters);
  SmartSelectResult out;
  // The confidence is read from the best section before chosen is sorted.
  out.confidence = coverageOf(lists, uint32_t(chosen.front()), q);
  // Sections are joined in text order. After the sort, location names the earliest chosen section,
  // which need not be the best.
  std::sort(chosen.begin(), chosen.end());
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i) out.text += "\n\n";
    out.text += sections[chosen[i]];
  }
  out.location = "Section " + std::to_string(chosen.front() + 1) + " of " + std::to_string(n);
  return out;
}

CrossDocResult selectAcross(const std::vector<Document>& documents, std::string_view query,
                            int64_t budgetCharacters) {
  CrossDocResult out;
  out.documentsSearched = int64_t(documents.size());
  Question q = questionOf(query, nullptr);
  // An empty question leaves no hits, with documentsSearched still set.
  if (q.scored.empty()) return out;
  std::vector<std::vector<std::string>> sections(documents.size());
  std::vector<Item> items;
  std::vector<uint32_t> documentOf;
  TermLists::Builder builder;
  for (size_t d = 0; d < documents.size(); ++d) {
    sections[d] = splitIntoSections(documents[d].text);
    for (size_t s = 0; s < sections[d].size(); ++s) {
      builder.addKeywordText(sections[d][s]);
      builder.endPassage();
      items.push_back({d, s, sections[d].size(), sections[d][s]});
      documentOf.push_back(uint32_t(d));
    }
  }
  // Documents that split into no sections add no items. Only when all of them do is the result
  // empty.
  if (items.empty()) return out;
  TermLists lists = builder.finish();
  PassageTerms terms{&lists, {}, {}};
  std::vector<double> scores =
      scoresFor(terms, documentOf, q, {}, [&](size_t p) { return items[p].text; });
  std::vector<size_t> chosen = choose(items, scores, budgetCharacters);
  fillHits(
      items, scores, chosen, documents.size(), [&](size_t d) { return documents[d].filename; },
      out);
  out.confidence = coverageOf(lists, uint32_t(chosen.front()), q);
  return out;
}

CrossDocResult selectByKeywords(const std::vector<Passage>& passages, const PassageTerms& terms,
                                const TermCounts* termCounts, std::string_view query,
                                int64_t documentsSearched, int64_t budgetCharacters) {
  CrossDocResult out;
  out.documentsSearched = documentsSearched;
  if (passages.empty() || !terms.lists || terms.size() != passages.size()) return out;
  Question q = questionOf(query, termCounts);
  if (q.scored.empty()) return out;
  // Documents by filename, in order of first appearance.
  std::unordered_map<std::string_view, uint32_t> docOf;
  std::vector<std::string_view> names;
  std::vector<uint32_t> documentOf;
  std::vector<Item> items;
  documentOf.reserve(passages.size());
  items.reserve(passages.size());
  for (const Passage& p : passages) {
    auto [it, fresh] = docOf.emplace(p.filename, uint32_t(names.size()));
    if (fresh) names.push_back(p.filename);
    documentOf.push_back(it->second);
    // Section and count stay 0 because a base passage carries its own location.
    items.push_back({it->second, 0, 0, p.text, &p});
  }
  std::vector<double> scores =
      scoresFor(terms, documentOf, q, {}, [&](size_t p) { return passages[p].text; });
  std::vector<size_t> chosen = choose(items, scores, budgetCharacters);
  fillHits(
      items, scores, chosen, names.size(), [&](size_t d) { return names[d]; }, out);
  // Confidence comes from the best passage, the first in the chosen rank order.
  out.confidence = coverageOf(*terms.lists, uint32_t(chosen.front()), q);
  return out;
}

}  // namespace zelk::SmartSelect
