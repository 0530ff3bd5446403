// The values of JSON keys that name a category ("ssn": "...", "date_of_birth": "...").
#include <set>
#include <unordered_map>

#include "sensitive/identifier_checks.h"
#include "sensitive/internal/detector_text.h"
#include "sensitive/internal/detectors.h"

namespace zelk::sensitive_internal {

using icu::UnicodeString;
using SensitiveData::plausible;
using C = SensitiveCategory;

// Every match of the key pattern begins with one of these (any case).
const KeywordSet& jsonKeyWords() {
  static const KeywordSet kWords{{u"\"ssn",          u"\"social_security",
                                  u"\"tax",          u"\"tin",
                                  u"\"itin",         u"\"ein",
                                  u"\"passport",     u"\"dob",
                                  u"\"date",         u"\"birth",
                                  u"\"account",      u"\"acct",
                                  u"\"bank_account", u"\"checking",
                                  u"\"chequing",     u"\"savings",
                                  u"\"routing",      u"\"iban",
                                  u"\"card_number",  u"\"driver"},
                                 false};
  return kWords;
}

namespace {

enum class KeyName { none, exact, maybe };

// Whether the quoted key that opens at `quote` is one of the key pattern's names: `none` only for
// an ASCII key (case folding then maps nothing else onto its letters) that is none of them,
// `exact` for an ASCII key that is one, with `closing` set to its closing quote.
KeyName sensitiveKeyAt(const UnicodeString& text, int32_t quote, int32_t& closing) {
  static const std::set<std::u16string> kNames = [] {
    std::set<std::u16string> names{u"ssn",
                                   u"social_security",
                                   u"social_security_number",
                                   u"taxid",
                                   u"tax_id",
                                   u"tin",
                                   u"itin",
                                   u"ein",
                                   u"passport",
                                   u"passport_number",
                                   u"passport_no",
                                   u"dob",
                                   u"birthdate",
                                   u"birth_date",
                                   u"birthday",
                                   u"birth_day",
                                   u"account",
                                   u"account_number",
                                   u"account_no",
                                   u"acct",
                                   u"bank_account",
                                   u"checking",
                                   u"checking_account",
                                   u"chequing",
                                   u"chequing_account",
                                   u"savings",
                                   u"savings_account",
                                   u"routing",
                                   u"routing_number",
                                   u"iban",
                                   u"card_number"};
    for (const char16_t* d : {u"date", u"date_"}) {
      for (const char16_t* o : {u"of", u"of_"}) names.insert(std::u16string(d) + o + u"birth");
    }
    for (const char16_t* d : {u"driver", u"drivers"}) {
      for (const char16_t* l : {u"_license", u"_licence"}) {
        names.insert(std::u16string(d) + l);
        names.insert(std::u16string(d) + l + u"_number");
      }
    }
    return names;
  }();
  std::u16string key;
  for (int32_t i = quote + 1; i < text.length(); ++i) {
    char16_t c = text.charAt(i);
    if (c == '"') {
      if (kNames.count(key) == 0) return KeyName::none;
      closing = i;
      return KeyName::exact;
    }
    if (c >= 0x80) return KeyName::maybe;
    if (key.size() >= 24) return KeyName::none;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c);
  }
  return KeyName::none;
}

// The match of the key pattern's value part (`\s*:\s*"?([^",}\]\n]+?)"?\s*(?=[,}\]\n])`) at
// `from`, read the way ICU's backtracking reads it, for values in plain ASCII: nullopt when the
// reading met another character (where \s and the classes need Unicode properties) or ran long,
// and the pattern must decide. `found` says whether it matches; `value` and `end` are then its
// group and its end.
std::optional<bool> plainJsonValue(const UnicodeString& text, int32_t from, Span& value,
                                   int32_t& end) {
  const char16_t* u = text.getBuffer();
  const int32_t n = text.length();
  bool unsure = false;
  // 0 stands for the text's end and for any character this reading does not handle.
  auto at = [&](int32_t i) -> char16_t {
    if (i >= n) return 0;
    char16_t c = u[i];
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      unsure = true;
      return 0;
    }
    return c;
  };
  auto space = [](char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto inValue = [](char16_t c) {
    return c != 0 && c != '"' && c != ',' && c != '}' && c != ']' && c != '\n';
  };
  auto stop = [](char16_t c) { return c == ',' || c == '}' || c == ']' || c == '\n'; };
  // Enough for any real value; longer readings are left to the pattern.
  int32_t budget = 4096;
  auto result = [&](bool found) -> std::optional<bool> {
    if (unsure || budget < 0) return std::nullopt;
    return found;
  };

  int32_t colon = from;
  while (space(at(colon))) ++colon;
  if (at(colon) != ':') return result(false);
  // The second \s* gives back one unit at a time; then "? prefers the quote.
  int32_t open = colon + 1, last = open;
  while (space(at(last))) ++last;
  budget -= last - from;
  for (int32_t j = last; j >= open && budget >= 0; --j) {
    int32_t starts[2], count = 0;
    if (at(j) == '"') starts[count++] = j + 1;
    starts[count++] = j;
    for (int32_t s = 0; s < count; ++s) {
      const int32_t k = starts[s];
      // The lazy group grows one unit at a time; after it "? prefers the quote, \s* takes all
      // the space it can and gives it back until the look-ahead holds.
      for (int32_t e = k + 1; inValue(at(e - 1)) && --budget >= 0; ++e) {
        int32_t afters[2], afterCount = 0;
        if (at(e) == '"') afters[afterCount++] = e + 1;
        afters[afterCount++] = e;
        for (int32_t a = 0; a < afterCount; ++a) {
          int32_t q = afters[a], w = q;
          while (space(at(w))) ++w;
          budget -= w - q;
          int32_t x = stop(at(w)) ? w : -1;
          for (int32_t y = w - 1; x < 0 && y >= q; --y) {
            if (at(y) == '\n') x = y;
          }
          if (x >= 0) {
            value = {k, e};
            end = x;
            return result(true);
          }
        }
      }
    }
  }
  return result(false);
}

}  // namespace

void jsonKeys(const Search& search, std::vector<Finding>& out) {
  const UnicodeString& text = search.text;
  // What follows the key's closing quote.
  static const std::string kValue = "\\s*:\\s*\"?([^\",}\\]\\n]+?)\"?\\s*(?=[,}\\]\\n])";
  static const std::string kPattern =
      "\"(?i:ssn|social_security(?:_number)?|tax_?id|tin|itin|ein|passport(?:_number|_no)?|dob|"
      "date_?of_?birth|birth_?(?:date|day)|account(?:_(?:number|no))?|acct|(?:bank|checking|"
      "chequing|savings)_account|checking|chequing|savings|routing(?:_number)?|iban|card_"
      "number|drivers?_licen[cs]e(?:_number)?)\"" +
      kValue;
  std::unordered_map<std::u16string, std::optional<C>> named;
  std::vector<Match> found;
  if (search.whole() || !search.keywords.exact) {
    found = matches(kPattern, text);
  } else {
    // Exports repeat keys such as "date" that share a keyword with a sensitive key: only keys
    // that can be one of the pattern's names are tried. The names hold no quote, so a key that
    // is one of them matches the pattern's quoted name exactly, and only the part after it needs
    // the pattern.
    MatcherAtPlaces whole(kPattern, text), value(kValue, text);
    int32_t doneUpTo = 0;
    for (int32_t p : search.keywords.places[kJsonKeySet]) {
      if (p < doneUpTo) continue;
      int32_t closing = -1;
      KeyName kind = sensitiveKeyAt(text, p, closing);
      if (kind == KeyName::none) continue;
      std::optional<Match> m;
      Span group;
      int32_t end = 0;
      std::optional<bool> plain;
      if (kind == KeyName::exact) plain = plainJsonValue(text, closing + 1, group, end);
      if (plain) {
        if (!*plain) continue;
        m = Match{{p, end}, {group}};
      } else {
        m = kind == KeyName::exact ? value.at(closing + 1) : whole.at(p);
      }
      if (!m) continue;
      m->whole.start = p;
      doneUpTo = m->whole.end;
      found.push_back(std::move(*m));
    }
  }
  for (const Match& m : found) {
    Span g = m.group(1);
    if (!g.present()) continue;
    int32_t closing = text.indexOf(static_cast<char16_t>('"'), m.whole.start + 1);
    if (closing < 0 || closing > m.whole.end) continue;
    // Exports repeat the same few keys on every record: each is named once per text.
    UnicodeString key = text.tempSubStringBetween(m.whole.start + 1, closing);
    std::u16string keyText(key.getBuffer(), static_cast<size_t>(key.length()));
    auto known = named.find(keyText);
    if (known == named.end()) {
      known = named.emplace(std::move(keyText), headerCategoryOf(key, search.path)).first;
    }
    const std::optional<C>& c = known->second;
    if (!c) continue;
    std::string value = utf8Of(text, g.start, g.end);
    if (plausible(value, *c)) out.push_back(Finding{*c, g.start, g.length(), value});
  }
}

}  // namespace zelk::sensitive_internal
