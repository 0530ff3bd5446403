// Column headers and JSON keys that name a category ("SSN", "date_of_birth", "Acct #").
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "sensitive/internal/detectors.h"
#include "sensitive/internal/text_units.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using C = SensitiveCategory;

namespace {

// Each pattern is anchored at both ends and is tried on a key already folded by headerKeyOf, so it
// must match the whole lower-case key with single spaces; "date ?of ?birth" accepts "date of
// birth", "dateofbirth" and "dateof birth".
const std::array<std::pair<const char*, C>, 13> kHeaderPatterns{{
    {"^(ssn|ssn #|social security( (no|number|#))?|itin|tin|tax id( (no|number))?|taxpayer "
     "id(entification)?( (no|number))?)$",
     C::ssn},
    {"^(ein|fein|employer id(entification)?( (no|number))?)$", C::ein},
    {"^(passport( (no|number|#|id))?)$", C::passport},
    {"^(dob|date ?of ?birth|birth ?(date|day))$", C::dateOfBirth},
    {"^(((bank|checking|chequing|savings) )?(account|acct)( (no|num|number|#))?|(checking|chequing|"
     "savings)( (no|num|number|#))?)$",
     C::bankAccount},
    {"^(routing( (no|number|#))?|aba( (no|number|routing))?|rtn)$", C::routing},
    {"^iban$", C::iban},
    {"^(card (no|num|number)|credit card( (no|number))?|cc (no|number))$", C::card},
    {"^(drivers? licen[cs]e( (no|number|#))?|dl (no|number|#))$", C::driversLicense},
    {"^(sin|social insurance( (no|number))?)$", C::canadaSIN},
    {"^(ird( (no|number))?)$", C::nzIRD},
    {"^(nino|ni number|national insurance( (no|number))?)$", C::ukNINO},
    {"^(tfn|tax file( (no|number))?)$", C::auTFN},
}};

// All thirteen at once: most keys name nothing, and one search tells so.
const std::string& anyHeaderPattern() {
  // Built once on first use: each pattern becomes one non-capturing alternative, joined by "|", so
  // a single search tells whether any of them matches.
  static const std::string pattern = [] {
    std::string p;
    for (const auto& [text, category] : kHeaderPatterns) {
      if (!p.empty()) p += "|";
      p += "(?:" + std::string(text) + ")";
    }
    return p;
  }();
  return pattern;
}

// The header patterns are anchored at both ends, and every text they match begins with one of
// these words followed by a space or the end: a key that begins otherwise names no category.
bool mayNameCategory(const UnicodeString& key) {
  // The first words of every text the patterns can match, including the space-less forms "dateof",
  // "dateofbirth", "birthdate" and "birthday" that the optional spaces in the date-of-birth
  // pattern allow.
  static const std::array<std::u16string_view, 39> kFirstWords{
      u"ssn",      u"social",   u"itin",        u"tin",     u"tax",    u"taxpayer", u"ein",
      u"fein",     u"employer", u"passport",    u"dob",     u"date",   u"birth",    u"birthdate",
      u"birthday", u"dateof",   u"dateofbirth", u"account", u"acct",   u"bank",     u"routing",
      u"aba",      u"rtn",      u"iban",        u"card",    u"credit", u"cc",       u"driver",
      u"drivers",  u"dl",       u"sin",         u"ird",     u"nino",   u"ni",       u"national",
      u"tfn",      u"checking", u"chequing",    u"savings"};
  // The first word runs up to the first space, or is the whole key when there is none: "acct #"
  // gives "acct", "iban" gives "iban".
  int32_t space = key.indexOf(u' ');
  int32_t length = space < 0 ? key.length() : space;
  std::u16string_view first(key.getBuffer(), static_cast<size_t>(length));
  return std::find(kFirstWords.begin(), kFirstWords.end(), first) != kFirstWords.end();
}

}  // namespace

// Folds a header in passes: trim spaces, quotes, stars and backticks from both ends, lower-case
// with the root locale, turn each run of "_", "." and "-" into one space, then squeeze repeated
// spaces and trim white space; "**Date_Of_Birth**" becomes "date of birth".
UnicodeString headerKeyOf(const UnicodeString& text) {
  UnicodeString key = trimChars(text, UnicodeString(u" \"'*`"));
  key.toLower(icu::Locale::getRoot());
  std::u16string collapsed;
  collapsed.reserve(static_cast<size_t>(key.length()));
  bool inRun = false;
  for (int32_t i = 0; i < key.length(); ++i) {
    char16_t c = key.charAt(i);
    if (c == '_' || c == '.' || c == '-') {
      if (!inRun) collapsed.push_back(u' ');
      inRun = true;
      continue;
    }
    inRun = false;
    collapsed.push_back(c);
  }
  std::u16string spaced;
  spaced.reserve(collapsed.size());
  for (size_t i = 0; i < collapsed.size(); ++i) {
    char16_t c = collapsed[i];
    // A space from the text next to a converted run would leave two spaces ("date _of" gives "date
    // of"); only the first is kept.
    if (c == ' ' && i > 0 && collapsed[i - 1] == ' ') continue;
    spaced.push_back(c);
  }
  return trimWhite(UnicodeString(spaced.data(), static_cast<int32_t>(spaced.size())));
}

std::optional<C> headerCategoryOf(const UnicodeString& text, SearchPath path) {
  UnicodeString key = headerKeyOf(text);
  // Keys longer than 64 units are never searched.
  if (key.isEmpty() || key.length() > 64) return std::nullopt;
  if (path == SearchPath::wholeText) {
    if (!searchFinds(anyHeaderPattern(), key)) return std::nullopt;
    // When more than one pattern matches, array order decides and the first one wins.
    for (const auto& [pattern, category] : kHeaderPatterns) {
      if (searchFinds(pattern, key)) return category;
    }
    return std::nullopt;
  }
  // On the prefiltered path, the cheap first-word test runs before any regular expression; the
  // whole-text path above skips it.
  if (!mayNameCategory(key)) return std::nullopt;
  // Each alternative opens with "^", so a match can begin only at the key's start.
  static const std::vector<int32_t> kStart{0};
  auto found = [&](const std::string& pattern) {
    return !matchesAtStarts(pattern, key, kStart).empty();
  };
  if (!found(anyHeaderPattern())) return std::nullopt;
  for (const auto& [pattern, category] : kHeaderPatterns) {
    if (found(pattern)) return category;
  }
  return std::nullopt;
}

}  // namespace zelk::sensitive_internal
