// The promise that optimizing never loses a figure: the numbers of a text as written, the record of
// a fused read, and the "fidelity" details block with its summary sentence. Stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/document_format.h"
#include "json/json_value.h"
#include "optimize/optimizer.h"

namespace zelk {

class PlaceholderMap;

struct OptimizerFidelity {
  int64_t tokensBefore = 0;
  int64_t tokensAfter = 0;
  double reductionPercent = 0;  // unrounded; 0 when tokensBefore is 0
  // Occurrences of numbers over all inputs: a value written three times counts three times, so a
  // lost repeat is a lost figure.
  int numericValuesIn = 0;
  // Of those, the ones the optimizer left out on purpose (page numbers, notices, links).
  RemovedOnPurpose removedOnPurpose;
  std::vector<std::string> droppedNumericValues;  // values with a lost occurrence: sorted, first 25
  // Every value with a lost occurrence and how many were lost, sorted by value.
  std::vector<std::pair<std::string, int64_t>> lost;

  // One part of a fused read: the text as read, the text as optimized, its format.
  struct Part {
    std::string before;
    std::string after;
    std::optional<DocumentFormat> format;
  };

  // The numbers of prose as written (without currency signs, blanks, thousands commas and a
  // fraction's trailing zeros), each value once. Every number counts, however small.
  static std::set<std::string> significantNumbers(std::string_view text);
  // The same for a document: JSON and spreadsheets are read as CSV cells (a cell that is a
  // number gives its exact value, any other its prose numbers); every other format (and no
  // format) as prose.
  static std::set<std::string> significantNumbers(std::string_view text,
                                                  std::optional<DocumentFormat> format);
  // Each number of a document with how often it occurs.
  static std::map<std::string, int64_t> numberOccurrences(std::string_view text,
                                                          std::optional<DocumentFormat> format);
  // The input without what the optimizer removes on purpose.
  static std::string contentOnly(std::string_view text, std::optional<DocumentFormat> format);
  // "2.50" -> "2.5", "12.0%" -> "12%", "3.14159" unchanged; no "." -> unchanged.
  static std::string withoutTrailingZeros(std::string_view value);
  // The value of a spreadsheet cell that is a number, or nullopt (the caller reads it as prose).
  static std::optional<std::string> numericCell(std::string_view cell);
  // The check of one text, occurrence by occurrence: how many numbers `before` holds, how many
  // of them the optimizer left out on purpose, and which of the others `after` holds fewer
  // times. A prefix marker of the common-prefix step counts its numbers once per row.
  struct Check {
    int numbersIn = 0;                                  // occurrences
    RemovedOnPurpose removedOnPurpose;                  // occurrences left out on purpose
    std::vector<std::string> missing;                   // values: sorted, the first 25
    std::vector<std::pair<std::string, int64_t>> lost;  // every such value, lost occurrences
  };
  static Check check(std::string_view before, std::string_view after,
                     std::optional<DocumentFormat> format);

  static OptimizerFidelity compute(const std::vector<Part>& parts, int64_t tokensBefore,
                                   int64_t tokensAfter);
};

// The "fidelity" details object of a tool answer and the sentence for its summary.
struct FidelityBlock {
  JSONValue json;
  std::string sentence;
  int numbersIn = 0;
  std::vector<std::string> reported;  // dropped values left after hiding redacted digits
};

namespace FidelityReport {

// Takes the missing values and returns those that may be shown (PlaceholderMap::filterOutHidden).
using HiddenFilter = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// The block from the parts of one check. numbersIn counts occurrences; lost holds every value
// with lost occurrences (sorted, before hiding). "numeric_values_preserved" is numbersIn less
// the occurrences left out on purpose and the lost occurrences of the values that may be shown,
// which are listed once each (first 25).
FidelityBlock build(int numbersIn, const std::vector<std::pair<std::string, int64_t>>& lost,
                    const RemovedOnPurpose& removed, bool sentAsWritten, int64_t tokensBefore,
                    int64_t tokensAfter, const HiddenFilter& filter);

// One document: IN from the text as read (format nullopt: pasted text), OUT from the optimized
// text before redaction; sent as written when stats say so; tokensAfter counts the redacted text.
FidelityBlock forText(std::string_view asRead, std::optional<DocumentFormat> format,
                      std::string_view optimized, const OptimizationStats& stats,
                      int64_t tokensAfter, const PlaceholderMap& map);

// A fused read from its record; sentAsWritten when any part was sent as written.
FidelityBlock forRecord(const OptimizerFidelity& record, bool sentAsWritten,
                        const PlaceholderMap& map);

// The filter of a call's placeholder map.
HiddenFilter filterOf(const PlaceholderMap& map);

}  // namespace FidelityReport

}  // namespace zelk
