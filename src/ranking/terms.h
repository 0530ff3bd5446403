// Keyword terms: a text cut into lower-cased words, a question's terms without stop words, the
// place of a document as words, and spelling variants of a question's rare words.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk {
namespace SmartSelect {

// "the", "a", "an", "is", ... (16 words).
const std::set<std::string, std::less<>>& stopwords();

// Lower-cased runs of letters and digits of 2 or more characters, in order.
std::vector<std::string> tokenize(std::string_view text);
// tokenize without the stop words.
std::vector<std::string> questionTerms(std::string_view text);
// The keyword ranking's terms of a passage or a question, in order, repeats kept: lower-cased
// runs of letters and digits, without the possessive "'s" (and "n't", "'ll", ...), without the 33
// English stop words of Lucene's analyzer ("a", "an", "and", ... "with"), each reduced to its
// Snowball English (Porter) stem, so "taxes" and "taxed" both give "tax".
std::vector<std::string> keywordTerms(std::string_view text);
// "Taxes/2024/W2 form.pdf" -> "W2 form · Taxes · 2024".
std::string place(std::string_view filename);
// Characters (user-perceived) of a text.
size_t characters(std::string_view text);
// Levenshtein distance in characters.
size_t editDistance(std::string_view a, std::string_view b);

// TermCounts::byPrefix files terms under this many first characters: a misspelling rarely
// changes the start of a word, and the lists stay short.
constexpr size_t kPrefixCharacters = 2;

// Keyword statistics of a base.
struct TermCounts {
  std::unordered_map<std::string, uint32_t> counts;  // passages containing the term
  std::unordered_map<std::string, std::vector<std::string>>
      byPrefix;  // under their first characters
};

// Terms of the base, up to two for each long question term, that are a small edit away from it
// and much more frequent: the spellings the base itself uses.
std::vector<std::string> spellingVariants(const std::vector<std::string>& tokens,
                                          const TermCounts& termCounts);

}  // namespace SmartSelect
}  // namespace zelk
