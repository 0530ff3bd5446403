// Two small analysers that reshape a smart_select question around a base search. YearSplit turns
// a question over several years into one question per year (the answerability check judges a
// passage against the whole question, so a passage answering one year would be held back), merges
// the per-year results and words what was found for which year. NameMatch handles questions about
// which documents exist: key words, document names ranked by them, and another base whose names
// match better. Stateless; any thread may call them (otherBase reads the bases and summaries
// through their own locks).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/base.h"
#include "index/base_indexer.h"
#include "ranking/cross_doc_result.h"

namespace zelk {

namespace YearSplit {

struct YearQuestion {
  int year = 0;
  std::string question;
  bool operator==(const YearQuestion&) const = default;
};

// The years 1950 to 2099.
inline constexpr const char* kYear = "(?:19[5-9][0-9]|20[0-9][0-9])";
// "2019 to 2021", "2019-2021": two captured years (case-insensitive).
const std::string& range();
// "2021, 2022 and 2023", "2020 2022" (case-insensitive).
const std::string& list();
// One year.
const std::string& single();

// One question per year in ascending order; nullopt when the question is not split (fewer than
// two or more than ten years, or a range that runs backwards or spans more than nine years).
std::optional<std::vector<YearQuestion>> parts(std::string_view question);
// The per-year results as one: hits without repeats, the best figures, a folded match quality.
CrossDocResult merged(const std::vector<std::pair<int, CrossDocResult>>& results);
// The message of the "answered_by_year" notice.
std::string notice(const std::vector<int>& asked, const std::vector<int>& found);
// "", "2019", "2019 and 2020", "2019, 2020 and 2021".
std::string yearList(const std::vector<int>& years);

}  // namespace YearSplit

namespace NameMatch {

// Words that never count as key words (109).
const std::set<std::string, std::less<>>& filler();
// A question that asks which documents exist ("list the invoices", "which files ...").
const std::string& documentQuestion();
bool isDocumentQuestion(std::string_view question);

// The question's key words: lower-cased pieces between characters that are not letters or
// digits, of 3 or more characters, not filler, not all digits; a final "s" goes from pieces of 5
// or more that do not end in "ss". Distinct, in order of first appearance.
std::vector<std::string> keyWords(std::string_view question);
// The names holding at least min(2, words) of the words, most words first (stable).
std::vector<std::string> ranked(const std::vector<std::string>& names,
                                const std::vector<std::string>& words);

struct OtherBase {
  std::string base;                // its name
  std::vector<std::string> files;  // its ranked document names
  std::string message;
};
// The other base (in the bases' order; a later one must rank strictly more names) whose indexed
// document names match the words; nullopt when none does or there are no words. `shown` turns
// each name into the text the message may carry (the caller's redaction); null: as they are.
std::optional<OtherBase> otherBase(
    const std::vector<Base>& bases, BaseIndexer& indexer, const std::string& thanBaseID,
    const std::vector<std::string>& words,
    const std::function<std::string(const std::string&)>& shown = nullptr);

}  // namespace NameMatch

}  // namespace zelk
