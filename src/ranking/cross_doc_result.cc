/*
 * Converts MatchQuality to and from its lowercase name; parsing tries each value's name in turn
 * and gives nullopt for any other text.
 */
#include "ranking/cross_doc_result.h"

namespace zelk {

const char* toString(MatchQuality quality) {
  switch (quality) {
    case MatchQuality::high:
      return "high";
    case MatchQuality::low:
      return "low";
    case MatchQuality::none:
      return "none";
    case MatchQuality::unknown:
      return "unknown";
  }
  // A value outside the four listed also reads as "unknown".
  return "unknown";
}

std::optional<MatchQuality> matchQualityFromString(std::string_view text) {
  for (MatchQuality q :
       {MatchQuality::high, MatchQuality::low, MatchQuality::none, MatchQuality::unknown}) {
    if (text == toString(q)) return q;
  }
  return std::nullopt;
}

}  // namespace zelk
