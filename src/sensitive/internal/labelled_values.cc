// Values written after a label that names their category ("SSN: ...", "Routing No. ...").
#include <array>

#include "sensitive/identifier_checks.h"
#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"
#include "sensitive/internal/text_units.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using SensitiveData::abaValid;
using SensitiveData::cardValid;
using SensitiveData::irdValid;
using SensitiveData::sinValid;
using SensitiveData::ssnValid;
using SensitiveData::tfnValid;
using C = SensitiveCategory;

namespace {

// Which test a captured value must pass before it becomes a finding; `always` treats the shape the
// pattern matched as enough.
enum class LabelCheck { ssn, card, always, aba, tfn, bankDigits, sin, ird };

// One label-led pattern: capture group 1 holds the value, and only that group, not the label,
// becomes the finding.
struct LabelPattern {
  std::string pattern;
  C category;
  LabelCheck check;
  KeywordSet keywords;  // every match begins with one of these
};

// Entry i is paired with keyword set kLabelSets + i, both in labeled() and through
// labelKeywords(), so entries must keep their positions in step with those sets; findings are
// appended in this order. Only the label sits inside (?i:...), so value classes such as [A-Z0-9]
// stay case sensitive, and the negative look-aheads stop a value from being cut out of a longer
// number.
const std::array<LabelPattern, kLabelPatternCount> kLabelPatterns{{
    {"\\b(?i:ssn|social security|itin|tin|taxpayer id(?:entification)?)\\s*(?i:no\\.?|number|"
     "num\\.?|#)?\\s*[:#.]?\\s*(\\d{3}[-. ]?\\d{2}[-. ]?\\d{4})(?![\\d-]|\\.\\d)",
     C::ssn,
     LabelCheck::ssn,
     {{u"ssn", u"social security", u"itin", u"tin", u"taxpayer id"}}},
    {"\\b(?i:card|credit card|cc|visa|mastercard|amex)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?"
     "\\s*(\\d{13,19})(?!\\d)",
     C::card,
     LabelCheck::card,
     {{u"card", u"credit card", u"cc", u"visa", u"mastercard", u"amex"}}},
    {"\\b(?i:ein|employer id(?:entification)?)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*("
     "\\d{9})(?!\\d)",
     C::ein,
     LabelCheck::always,
     {{u"ein", u"employer id"}}},
    {"\\b(?i:routing|aba|rtn)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{9})(?!\\d)",
     C::routing,
     LabelCheck::aba,
     {{u"routing", u"aba", u"rtn"}}},
    {"\\b(?i:tfn|tax file)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{3} ?\\d{3} ?\\d{2,3}"
     ")(?!\\d)",
     C::auTFN,
     LabelCheck::tfn,
     {{u"tfn", u"tax file"}}},
    {"\\b(?i:passport)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*((?=[A-Z0-9]*\\d)[A-Z0-9]{6,"
     "9})(?![A-Z0-9])",
     C::passport,
     LabelCheck::always,
     {{u"passport"}}},
    {"\\b(?i:driver'?s?\\s+licen[cs]e)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*((?=[A-Z0-9-"
     "]*\\d)[A-Z0-9][A-Z0-9-]{4,14})(?![A-Z0-9])",
     C::driversLicense,
     LabelCheck::always,
     {{u"driver"}}},
    {"\\b(?i:(?:bank )?account (?:no\\.?|number|num\\.?|#)|(?:bank|checking|chequing|savings) "
     "account|account(?=\\s*[:#])|acct\\.? ?(?:no\\.?|number|#)|a/c no\\.?)\\s*[:#.]?\\s*(\\d[\\d "
     "-]{4,20}\\d)(?!\\d)",
     C::bankAccount,
     LabelCheck::bankDigits,
     {{u"bank", u"account", u"acct", u"a/c"}}},
    {"\\b(?i:sin|social insurance)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{3}[- ]?\\d{3}"
     "[- ]?\\d{3})(?![\\d-])",
     C::canadaSIN,
     LabelCheck::sin,
     {{u"sin", u"social insurance"}}},
    {"\\b(?i:ird)\\s*(?i:no\\.?|number|num\\.?|#)?\\s*[:#.]?\\s*(\\d{2,3}[- ]?\\d{3}[- ]?\\d{3})(?!"
     "[\\d-])",
     C::nzIRD,
     LabelCheck::ird,
     {{u"ird"}}},
    // Month names in title or upper case ("14 MAR 1982", the passport form).
    {"\\b(?i:date of birth|d\\.o\\.b\\.?|dob|birth ?date|birth ?day|born(?: on)?)\\s*[:#.]?\\s*("
     "\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}|\\d{4}-\\d{2}-\\d{2}|\\d{1,2}[ "
     "-](?:[A-Z][a-z]{2,8}|[A-Z]{3,9})"
     "\\.?,?[ -]\\d{4}|(?:[A-Z][a-z]{2,8}|[A-Z]{3,9})\\.? \\d{1,2},? \\d{4})",
     C::dateOfBirth,
     LabelCheck::always,
     {{u"date of birth", u"d.o.b", u"dob", u"birth", u"born"}}},
    // A card's security code is part of the card: hidden as the card category.
    {"\\b(?i:cvv2?|cvc2?|cvn|cid|csc|(?:card )?security code)\\s*(?i:no\\.?|number|#)?\\s*[:#.]?"
     "\\s*(\\d{3,4})(?!\\d|[.,]\\d)",
     C::card,
     LabelCheck::always,
     {{u"cvv", u"cvc", u"cvn", u"cid", u"csc", u"card security", u"security code"}}},
}};

// Card and routing checks receive the value as captured; the other checks receive only its digits,
// so separators such as "-" or spaces do not matter to them.
bool labelCheckHolds(LabelCheck check, const std::string& value) {
  std::string digits = digitsOf(value);
  switch (check) {
    case LabelCheck::ssn:
      return ssnValid(digits);
    case LabelCheck::card:
      return cardValid(value);
    case LabelCheck::always:
      return true;
    case LabelCheck::aba:
      return abaValid(value);
    case LabelCheck::tfn:
      return tfnValid(digits);
    // Only a length test: "Acct # 12 345" captures "12 345", and with five digits it fails the
    // six-digit minimum, so it is dropped.
    case LabelCheck::bankDigits:
      return digits.size() >= 6;
    case LabelCheck::sin:
      return sinValid(digits);
    case LabelCheck::ird:
      return irdValid(digits);
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

}  // namespace

// Pointers into the static pattern table, valid for the program's life, in table order so that
// element i is pattern i's keyword set.
std::vector<const KeywordSet*> labelKeywords() {
  std::vector<const KeywordSet*> sets;
  for (const LabelPattern& p : kLabelPatterns) sets.push_back(&p.keywords);
  return sets;
}

// Each pattern is asked for matches only through its own keyword set, kLabelSets + i, and its
// findings are appended before the next pattern's.
void labeled(const Search& search, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  for (size_t i = 0; i < kLabelPatterns.size(); ++i) {
    const LabelPattern& p = kLabelPatterns[i];
    for (const Match& m : search.atKeywords(p.pattern, kLabelSets + i)) {
      Span g = m.group(1);
      // A match without group 1 carries no value to record.
      if (!g.present()) continue;
      std::string value = utf8Of(text, g.start, g.end);
      // The finding takes the pattern's category, so a security code is recorded as a card, and it
      // spans only the value, leaving the label in place.
      if (labelCheckHolds(p.check, value))
        out.push_back(Finding{p.category, g.start, g.length(), value});
    }
  }
}

}  // namespace zelk::sensitive_internal
