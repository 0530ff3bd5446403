// The text categories, which the user turns on: e-mail addresses, telephone numbers, postal
// addresses and personal names.
#include <algorithm>

#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/less_precise.h"
#include "sensitive/internal/text_units.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using C = SensitiveCategory;

// Appends e-mail findings, then phone and postal-address findings merged by start, then names,
// each group only when wanted asks for it.
void lessPrecise(const Search& search, const Wanted& wanted, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  if (wanted.email) {
    static const std::string kEmail =
        "(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}";
    // The e-mail pattern is tried only at the local-part starts recorded in
    // search.shapes.emailStarts, not across the whole text.
    for (const Match& m : search.at(kEmail, search.shapes.emailStarts)) {
      out.push_back(makeFinding(C::email, text, m.whole.start, m.whole.end));
    }
  }
  if (wanted.phone || wanted.address) {
    struct Result {
      Span span;
      C category;
    };
    std::vector<Result> results;
    if (wanted.phone) {
      // This drops spans that are a yyyy-mm-dd shape as a whole or that end in '.' or ',' plus two
      // digits, as amounts like 1,234.56 do.
      static const std::string kDateOrAmount = "^\\d{4}-\\d{2}-\\d{2}$|[.,]\\d{2}$";
      for (const Span& s : findPhoneNumbers(text)) {
        UnicodeString found = text.tempSubStringBetween(s.start, s.end);
        size_t digits = digitsOf(found).size();
        // Only spans with 7 to 15 digits are kept: "555-0100" has 7 and is kept, while a 6-digit
        // span is dropped.
        if (digits < 7 || digits > 15 || searchFinds(kDateOrAmount, found)) continue;
        results.push_back({s, C::phone});
      }
    }
    if (wanted.address) {
      for (const Span& s : findPostalAddresses(text)) {
        results.push_back({s, C::address});
      }
    }
    // One detector's results, in text order.
    std::stable_sort(results.begin(), results.end(),
                     [](const Result& a, const Result& b) { return a.span.start < b.span.start; });
    // The sort is stable, so a phone and an address starting at the same unit keep phone-first
    // order.
    for (const Result& r : results) {
      out.push_back(makeFinding(r.category, text, r.span.start, r.span.end));
    }
  }
  if (wanted.name) {
    for (const Span& s : tagPersonalNames(text)) {
      out.push_back(makeFinding(C::name, text, s.start, s.end));
    }
  }
}

}  // namespace zelk::sensitive_internal
