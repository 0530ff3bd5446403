#include "ranking/keyword_selection.h"

#include <algorithm>
#include <cmath>
#include <map>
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
using ranking::distinct;
using ranking::kAscii;
using ranking::orderDescending;

namespace {

// Characters of text a keyword selection returns at most.
constexpr size_t kKeywordBudget = 8000;
// Sections scoring below this share of the best one are left out.
constexpr double kKeywordCutoff = 0.3;
// Confidence: this much from the best score (reaching its full share at 1 / kScoreScale) and
// the rest from the share of the question's distinct terms that the text contains.
constexpr double kScoreWeight = 0.3;
constexpr double kScoreScale = 5;

std::string lowerFast(std::string_view text) {
  if (platform::isAscii(text)) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) out[i] = kAscii.lower[uint8_t(text[i])];
    return out;
  }
  return platform::lowercased(text);
}

size_t occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// First `limit` characters of a text.
std::string prefixCharacters(std::string_view text, size_t limit) {
  if (platform::isAscii(text)) {
    size_t chars = 0, i = 0;
    while (i < text.size() && chars < limit) {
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

struct ScoredSection {
  double score;
  size_t length;  // characters
};

ScoredSection scoreSection(std::string_view section, const std::vector<std::string>& terms) {
  size_t length = characters(section);
  if (length == 0) return {0, 0};
  std::string lower = lowerFast(section);
  size_t hits = 0;
  for (const auto& t : terms) hits += occurrences(lower, t);
  return {double(hits) / std::sqrt(double(length)), length};
}

double keywordConfidence(double best, std::string_view text,
                         const std::vector<std::string>& terms) {
  std::vector<std::string> unique = distinct(terms);
  std::string lower = lowerFast(text);
  size_t found = 0;
  for (const auto& t : unique) found += lower.find(t) != std::string::npos ? 1 : 0;
  return kScoreWeight * std::min(kScoreScale * best, 1.0) +
         (1 - kScoreWeight) * double(found) / double(std::max<size_t>(unique.size(), 1));
}

}  // namespace

SmartSelectResult select(std::string_view text, std::string_view query) {
  std::vector<std::string> sections = splitIntoSections(text);
  if (sections.empty()) return {std::string(text), "Section 1 of 1", 0};
  const size_t n = sections.size();
  std::vector<std::string> terms = questionTerms(query);
  if (terms.empty()) {
    return {prefixCharacters(text, kKeywordBudget), "Section 1 of " + std::to_string(n), 0};
  }
  std::vector<ScoredSection> scored;
  std::vector<double> keys;
  for (const auto& s : sections) {
    scored.push_back(scoreSection(s, terms));
    keys.push_back(scored.back().score);
  }
  std::vector<uint32_t> order = orderDescending(keys);
  const double best = scored[order[0]].score;
  std::vector<size_t> chosen;
  size_t length = 0;
  for (uint32_t i : order) {
    if (!chosen.empty() && scored[i].score < kKeywordCutoff * best) continue;
    if (!chosen.empty() && length + scored[i].length > kKeywordBudget) break;
    chosen.push_back(i);
    length += scored[i].length;
    if (length >= kKeywordBudget) break;
  }
  std::sort(chosen.begin(), chosen.end());
  SmartSelectResult out;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (i) out.text += "\n\n";
    out.text += sections[chosen[i]];
  }
  out.location = "Section " + std::to_string(chosen.front() + 1) + " of " + std::to_string(n);
  out.confidence = keywordConfidence(best, out.text, terms);
  return out;
}

namespace {

struct AcrossItem {
  size_t doc, section, count;
  std::string_view text;
  ScoredSection score;
  const Passage* passage = nullptr;  // a base passage, which carries its own location
  // A base passage's length is counted only when the walk reaches it: counting the characters
  // of every passage of a base would cost more than ranking them.
  size_t length() const { return passage ? characters(text) : score.length; }
};

// The walk over the scored sections shared by both forms of selectAcross and selectByKeywords.
// `out` has its documentsSearched set; items are in document and section order.
template <class FilenameOf>
void chooseAcross(const std::vector<AcrossItem>& items, size_t documents, FilenameOf&& filenameOf,
                  const std::vector<std::string>& terms, CrossDocResult& out) {
  if (items.empty()) return;
  std::vector<double> keys;
  keys.reserve(items.size());
  for (const auto& it : items) keys.push_back(it.score.score);
  std::vector<uint32_t> order = orderDescending(keys);
  const double best = items[order[0]].score.score;
  std::vector<size_t> chosen{order[0]};
  size_t length = items[order[0]].length();
  for (size_t r = 1; r < order.size(); ++r) {
    const AcrossItem& it = items[order[r]];
    if (it.score.score < kKeywordCutoff * best) continue;
    if (length >= kKeywordBudget) break;
    const size_t itemLength = it.length();
    if (length + itemLength > kKeywordBudget) continue;
    chosen.push_back(order[r]);
    length += itemLength;
  }
  std::vector<bool> docHit(documents, false);
  std::string joined;
  for (size_t i : chosen) {
    const AcrossItem& it = items[i];
    CrossDocHit hit;
    hit.filename = std::string(filenameOf(it.doc));
    hit.sourceLocation = it.passage ? locationOf(*it.passage)
                                    : "Section " + std::to_string(it.section + 1) + " of " +
                                          std::to_string(it.count);
    hit.relevance = best > 0 ? it.score.score / best : 0;
    if (!joined.empty()) joined += ' ';
    joined += it.text;
    hit.excerpt = std::string(it.text);
    out.hits.push_back(std::move(hit));
    if (!docHit[it.doc]) {
      docHit[it.doc] = true;
      ++out.documentsWithHits;
    }
  }
  out.confidence = keywordConfidence(best, joined, terms);
}

}  // namespace

CrossDocResult selectAcross(const std::vector<Document>& documents, std::string_view query) {
  CrossDocResult out;
  out.documentsSearched = int64_t(documents.size());
  std::vector<std::string> terms = questionTerms(query);
  if (terms.empty()) return out;
  std::vector<std::vector<std::string>> sections(documents.size());
  std::vector<AcrossItem> items;
  for (size_t d = 0; d < documents.size(); ++d) {
    sections[d] = splitIntoSections(documents[d].text);
    for (size_t s = 0; s < sections[d].size(); ++s) {
      items.push_back(
          {d, s, sections[d].size(), sections[d][s], scoreSection(sections[d][s], terms)});
    }
  }
  chooseAcross(
      items, documents.size(), [&](size_t d) { return documents[d].filename; }, terms, out);
  return out;
}

CrossDocResult selectByKeywords(const std::vector<Passage>& passages, const PassageTerms& terms,
                                const TermCounts* termCounts, std::string_view query,
                                int64_t documentsSearched) {
  CrossDocResult out;
  out.documentsSearched = documentsSearched;
  const std::vector<std::string> asked = questionTerms(query);
  if (asked.empty() || passages.empty() || terms.size() != passages.size()) return out;
  std::vector<std::string> scored = asked;
  if (termCounts) {
    for (auto& v : spellingVariants(asked, *termCounts)) scored.push_back(std::move(v));
  }
  const std::vector<double> bm25 = bm25Scores(terms, scored);
  // Documents by filename, in order of first appearance.
  std::unordered_map<std::string_view, size_t> docOf;
  std::vector<std::string_view> names;
  std::vector<AcrossItem> items;
  items.reserve(passages.size());
  for (size_t i = 0; i < passages.size(); ++i) {
    const Passage& p = passages[i];
    auto [it, fresh] = docOf.emplace(p.filename, names.size());
    if (fresh) names.push_back(p.filename);
    items.push_back({it->second, 0, 0, p.text, {bm25[i], 0}, &p});
  }
  chooseAcross(
      items, names.size(), [&](size_t d) { return names[d]; }, asked, out);
  return out;
}

}  // namespace zelk::SmartSelect
