/*
 * Turns text into the terms the ranking compares: tokens, question terms without stop words,
 * keyword terms, a display place from a file path, character counts, edit distance, and spelling
 * variants. spellingVariants ties the rest together: for each token it takes the candidates filed
 * under the token's first characters in TermCounts, then keeps those that are much more frequent
 * and within a small edit distance, measured in characters rather than bytes.
 */
#include "ranking/terms.h"

#include <algorithm>

#include "platform/unicode.h"
#include "ranking/internal/keyword_analyzer.h"
#include "ranking/internal/term_scan.h"

namespace zelk::SmartSelect {

using ranking::characterList;
using ranking::distinct;
using ranking::firstCharacters;
using ranking::onlyDigits;

namespace {

// Shorter words are too often other words one edit away ("form" and "from").
constexpr size_t kVariantMinCharacters = 7;
// From this length on a word may have two edits and still be the same word.
constexpr size_t kTwoEditCharacters = 10;
// A variant must be this many times as common as the question's own spelling, so that a
// correct rare word is not replaced by a common neighbour of similar frequency.
constexpr uint64_t kVariantFrequencyRatio = 2;
// Variants kept per question term: more add noise to the keyword ranking.
constexpr size_t kVariantsPerTerm = 2;

}  // namespace

const std::set<std::string, std::less<>>& stopwords() {
  // Built once, on the first call; questionTerms checks every token against it.
  static const std::set<std::string, std::less<>> words{"the",  "a",   "an", "is", "are", "was",
                                                        "were", "in",  "on", "at", "to",  "for",
                                                        "of",   "and", "or", "but"};
  return words;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  ranking::eachTerm(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::vector<std::string> questionTerms(std::string_view text) {
  std::vector<std::string> out;
  // Order and duplicate tokens are kept; only exact stop-word matches are dropped.
  for (auto& t : tokenize(text)) {
    if (!stopwords().count(t)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> keywordTerms(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  ranking::eachKeywordTerm(text, scratch, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

// Example: "docs/notes/plan.txt" splits into "docs", "notes" and "plan.txt"; the last part loses
// its extension and the folders follow it, giving "plan · docs · notes".
std::string place(std::string_view filename) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t slash = filename.find('/', from);
    parts.emplace_back(
        filename.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  std::string last = parts.back();
  size_t dot = last.rfind('.');
  // A leading dot is not treated as an extension, so ".profile" stays whole.
  if (dot != std::string::npos && dot > 0) last.resize(dot);
  std::string out = last;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    out += " \u00B7 ";
    out += parts[i];
  }
  return out;
}

size_t characters(std::string_view text) { return platform::graphemeCount(text); }

// Levenshtein distance over characterList elements, kept in one row; `diagonal` holds the previous
// row's value at j-1. Example: "form" and "from" give 2.
size_t editDistance(std::string_view a, std::string_view b) {
  auto x = characterList(a), y = characterList(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::vector<std::string> spellingVariants(const std::vector<std::string>& tokens,
                                          const TermCounts& termCounts) {
  std::vector<std::string> out;
  for (const std::string& token : distinct(tokens)) {
    size_t length = characters(token);
    if (length < kVariantMinCharacters || onlyDigits(token)) continue;
    // 7 to 9 characters allow one edit, and 10 or more allow two.
    size_t allowed = length < kTwoEditCharacters ? 1 : 2;
    auto own = termCounts.counts.find(token);
    uint64_t c = own == termCounts.counts.end() ? 0 : own->second;
    // Only candidates sharing the token's first kPrefixCharacters characters are considered, so a
    // misspelling inside those characters finds nothing.
    auto filed = termCounts.byPrefix.find(firstCharacters(token, kPrefixCharacters));
    if (filed == termCounts.byPrefix.end()) continue;
    std::vector<std::pair<std::string, uint32_t>> kept;
    for (const std::string& candidate : filed->second) {
      // Skips the token itself and its forms with one trailing "s" added or removed.
      if (candidate == token || candidate == token + "s" ||
          (!token.empty() && token.back() == 's' &&
           candidate == std::string_view(token).substr(0, token.size() - 1))) {
        continue;
      }
      auto count = termCounts.counts.find(candidate);
      uint32_t cc = count == termCounts.counts.end() ? 0 : count->second;
      // Example: own count 5 needs a candidate count above 10; an unseen token (count 0) accepts
      // any candidate seen at least once.
      if (uint64_t(cc) <= kVariantFrequencyRatio * c) continue;
      size_t candidateLength = characters(candidate);
      // The length gap is a lower bound on edit distance, so it rejects candidates before the
      // costlier editDistance runs.
      size_t gap = candidateLength > length ? candidateLength - length : length - candidateLength;
      if (gap > allowed || editDistance(candidate, token) > allowed) continue;
      kept.emplace_back(candidate, cc);
    }
    // The stable sort keeps byPrefix order among candidates with equal counts.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < kept.size() && i < kVariantsPerTerm; ++i) out.push_back(kept[i].first);
  }
  return out;
}

}  // namespace zelk::SmartSelect
