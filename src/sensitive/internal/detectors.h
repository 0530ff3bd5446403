// The detectors, family by family. Each appends its findings to a list in its own order; the
// order of the families in detectIn decides which finding wins an overlap (finding_order.h).
// Stateless and thread-safe: compiled patterns and keyword sets are shared read-only.
#pragma once

#include <unicode/unistr.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sensitive/internal/pattern_search.h"
#include "sensitive/internal/search.h"
#include "sensitive/sensitive_data.h"

namespace zelk::sensitive_internal {

using SensitiveData::Finding;
using SensitiveData::FlatRole;

// Every detector in order, overlaps resolved in favour of the earlier one; sorted by start.
std::vector<Finding> detectIn(const Search& search, const SensitiveRules& rules);

// ---- header_names.cc: column headers and JSON keys that name a category

// A header or key folded for matching: trimmed of quotes and stars, lower case, with "_", "."
// and "-" runs turned into single spaces.
icu::UnicodeString headerKeyOf(const icu::UnicodeString& text);
std::optional<SensitiveCategory> headerCategoryOf(const icu::UnicodeString& text,
                                                  SearchPath path = SearchPath::prefiltered);

// ---- table_columns.cc: values under a header that names their category

// Delimited tables (by "|", tab or ","): the cells under a header cell that names a category.
void delimitedColumns(const Search& search, std::vector<Finding>& out);
// The roles of a space-aligned header line; nullopt when the line is no such header.
std::optional<std::vector<FlatRole>> flatHeaderOf(const icu::UnicodeString& line);
// Space-aligned tables: the values of each row matched to the header's columns.
void flatColumns(const icu::UnicodeString& text, std::vector<Finding>& out);

// ---- json_keys.cc

const KeywordSet& jsonKeyWords();  // kJsonKeySet
// The values of JSON keys that name a category.
void jsonKeys(const Search& search, std::vector<Finding>& out);

// ---- labelled_values.cc

std::vector<const KeywordSet*> labelKeywords();  // kLabelSets, one per label pattern
// Values written after a label that names their category ("SSN: ...", "Passport No. ...").
void labeled(const Search& search, std::vector<Finding>& out);

// ---- checked_identifiers.cc: identifiers that carry their own evidence (check digits, shape)

// Passport machine-readable lines, social security, EIN, card, IBAN and national insurance
// numbers found by their shape and their scheme's check.
void validated(const Search& search, std::vector<Finding>& out);
// Values standing alone in a cell, a JSON value or after "label:" that pass their scheme's
// check (cards, IBANs, 3-2-4 social security numbers, routing numbers).
void standaloneValues(const icu::UnicodeString& text, std::vector<Finding>& out);
// The security codes written right after the cards found so far; appended to `all`.
void cardCodes(const icu::UnicodeString& text, std::vector<Finding>& all);
// {"card_like_number": n} for card-shaped, Luhn-valid numbers that are no card; else empty.
std::map<std::string, int> flagCandidatesIn(const Search& search);

// ---- account_numbers.cc: long numbers near banking words

const KeywordSet& bankingWords();  // kBankingSet
// Whether the 40 units before `start` name the number after them as some other reference.
bool labelledAsOtherNumber(const icu::UnicodeString& text, int32_t start);
// Bank account and routing numbers near a banking word; skips candidates that the findings
// already in `out` keep.
void accountShaped(const Search& search, std::vector<Finding>& out);

// ---- text_categories.cc: e-mail, telephone, postal address and personal names

// The text categories that the rules turn on; the others are not searched for.
struct Wanted {
  bool name = false, address = false, phone = false, email = false;
  bool any() const { return name || address || phone || email; }
};
void lessPrecise(const Search& search, const Wanted& wanted, std::vector<Finding>& out);

}  // namespace zelk::sensitive_internal
