/*
 * Finds files that are versions of one document and orders them. stem cuts every marker match
 * (version numbers, copy numbers in parentheses, status words) out of a file's name and records
 * the last version number and the strongest status. groupKey turns the stem into sorted words plus
 * an extension or "document", and analyze buckets paths by that key, keeping groups of two or more
 * that are mostly marked. superseded sorts each group by status, then version, then modification
 * date, and pairs each older member with the newest. An Analysis can be computed once and passed
 * to superseded again whenever dates need reading afresh.
 */
#include "ranking/version_groups.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include "platform/file_state.h"
#include "platform/paths.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"

namespace zelk::VersionGroups {
namespace {

// Four alternatives: a version word followed by a dotted number (" v2", "_rev1.3"), a
// parenthesised copy number ("(1)"), a status word after at least one separator, or a bracketed
// status word. (?i) makes all of them case-insensitive, and each one takes its leading separators
// along, so they are cut out together with the marker.
constexpr const char* kMarkers =
    "(?i)(?:[\\s_\\-\\.]*(?:v|ver|version|rev|revision)[\\s_\\-\\.]*\\d+(?:\\.\\d+)*)|"
    "(?:[\\s_\\-]*\\((?:\\d+)\\))|"
    "(?:[\\s_\\-]+(?:draft|final|revised|updated|latest|clean|signed|copy)\\b)|"
    "(?:[\\s_\\-]*[\\(\\[](?:draft|final|revised|updated|latest|clean|signed|copy)[\\)\\]])";

// The last path component and its extension split.
std::pair<std::string, std::string> nameAndExtension(const std::string& path) {
  std::string last = platform::lastPathComponent(path);
  size_t dot = last.rfind('.');
  // A name without a dot, or whose only leading dot starts it (".hidden"), keeps its whole text
  // and gets no extension; "a.b.pdf" gives {"a.b", "pdf"}.
  if (dot == std::string::npos || dot == 0) return {last, ""};
  return {last.substr(0, dot), last.substr(dot + 1)};
}

// Besides Unicode white space, the separators the markers use are trimmed, so separators left at
// either end of a stem by removed markers go too.
bool isTrimmed(UChar32 c) {
  return u_isUWhiteSpace(c) || c == '_' || c == '-' || c == '.' || c == 0x2028 || c == 0x2029 ||
         c == 0x85;
}

std::string trim(const std::string& s) {
  return std::string(platform::trimCodePoints(s, isTrimmed));
}

// Finds the pattern anywhere in the text; a matcher that can't be made or an ICU error counts as
// no match.
bool contains(const std::string& text, const char* pattern) {
  icu::UnicodeString u = platform::toUnicode(text);
  auto m = platform::RegexCache::shared().matcher(pattern, u);
  UErrorCode status = U_ZERO_ERROR;
  return m && m->find(status) && U_SUCCESS(status);
}

}  // namespace

const char* markers() { return kMarkers; }

bool isDocumentType(const std::string& e) {
  static const char* kTypes[] = {"docx", "doc", "pdf", "pages",   "rtf",
                                 "odt",  "txt", "md",  "markdown"};
  for (const char* t : kTypes) {
    if (e == t) return true;
  }
  return false;
}

// Every marker match is cut out and the pieces between them are joined: for "Report v2
// final.docx", " v2" and " final" go, the stem is "report", the version is {2} and finality is 2.
// A later numbered marker replaces an earlier version, while finality only rises.
Stem stem(const std::string& path) {
  Stem out;
  std::string name = nameAndExtension(path).first;
  icu::UnicodeString u = platform::toUnicode(name);
  auto m = platform::RegexCache::shared().matcher(kMarkers, u);
  icu::UnicodeString rest;
  int32_t copied = 0;
  bool matched = false;
  UErrorCode status = U_ZERO_ERROR;
  while (m && m->find(status) && U_SUCCESS(status)) {
    matched = true;
    int32_t from = m->start(status), to = m->end(status);
    // copied is where the previous match ended; the text from there up to this match is kept.
    rest.append(u, copied, from - copied);
    copied = to;
    std::string text;
    m->group(status).toUTF8String(text);
    std::string lower = platform::lowercased(text);
    // Matches containing "(" are copy numbers like "(1)", so they never become a version.
    if (lower.find('(') == std::string::npos) {
      icu::UnicodeString lu = platform::toUnicode(lower);
      auto number = platform::RegexCache::shared().matcher("\\d+(?:\\.\\d+)*", lu);
      UErrorCode s2 = U_ZERO_ERROR;
      if (number && number->find(s2) && U_SUCCESS(s2)) {
        std::string digits;
        number->group(s2).toUTF8String(digits);
        std::vector<int64_t> version;
        size_t from2 = 0;
        while (from2 <= digits.size()) {
          size_t dot = digits.find('.', from2);
          // Splits the number at dots: "1.10.2" gives {1, 10, 2}, compared later element by
          // element, so 1.10 counts as newer than 1.9.
          std::string piece = digits.substr(from2, dot == std::string::npos ? dot : dot - from2);
          // \d also matches other scripts' digits; only pieces that read as integers count.
          bool ascii =
              !piece.empty() && piece.size() <= 18 &&
              std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
          // At most 18 ASCII digits, so stoll cannot overflow.
          if (ascii) version.push_back(std::stoll(piece));
          if (dot == std::string::npos) break;
          from2 = dot + 1;
        }
        out.version = std::move(version);
      }
    }
    // final and signed outrank the revision words; a name with both keeps finality 2.
    if (lower.find("final") != std::string::npos || lower.find("signed") != std::string::npos) {
      out.finality = 2;
    } else if (lower.find("revised") != std::string::npos ||
               lower.find("updated") != std::string::npos ||
               lower.find("latest") != std::string::npos ||
               lower.find("clean") != std::string::npos) {
      out.finality = std::max(out.finality, 1);
    }
  }
  // Without any marker the stem is the whole lower-cased, trimmed name.
  if (!matched) {
    out.stem = trim(platform::lowercased(name));
    return out;
  }
  rest.append(u, copied, u.length() - copied);
  out.stem = trim(platform::lowercased(platform::toUtf8(rest)));
  return out;
}

// The stem's words (letters, digits and combining marks, split at everything else) are sorted, so
// "2024 Taxes v2" and "taxes 2024" both give the words "2024 taxes". A stem with no words gives no
// key, and that file joins no group.
std::optional<std::string> groupKey(const std::string& path) {
  Stem s = stem(path);
  std::vector<std::string> words;
  std::string word;
  int32_t n = int32_t(s.stem.size()), i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.stem.data(), i, n, c);
    // c is negative for an ill-formed UTF-8 sequence, which then splits words the way punctuation
    // does.
    bool keep = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
                           u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
    if (keep) {
      word.append(s.stem, size_t(start), size_t(i - start));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  std::sort(words.begin(), words.end());
  auto [name, extension] = nameAndExtension(path);
  std::string ext = platform::lowercased(extension);
  // "draft" sets neither a version nor a finality, so it is looked for in the name directly, as a
  // whole word.
  bool versionTyped =
      s.version || s.finality >= 1 || contains(platform::lowercased(name), "\\bdraft\\b");
  std::string key;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w) key += ' ';
    key += words[w];
  }
  key += '|';
  // A marked file of a document type gets "document" in place of its extension, so "report
  // v2.docx" and "report final.pdf" share "report|document", while an unmarked file groups only
  // with its own extension, as in "notes|txt".
  key += versionTyped && isDocumentType(ext) ? "document" : ext;
  return key;
}

// keys keeps the order in which each key was first seen; groups maps each key to the indexes of
// its paths.
Analysis analyze(const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto key = groupKey(paths[i])) {
      auto& g = groups[*key];
      if (g.empty()) keys.push_back(*key);
      g.push_back(i);
    }
  }
  Analysis out;
  for (const std::string& key : keys) {
    const std::vector<size_t>& group = groups[key];
    if (group.size() < 2) continue;
    std::vector<Analysis::Member> members;
    size_t marked = 0;
    for (size_t i : group) {
      Analysis::Member m{i, stem(paths[i])};
      std::string lowerName = platform::lowercased(nameAndExtension(paths[i]).first);
      // A member counts as marked when it has a version or a status word, or when its stem differs
      // from its lower-cased name because some other marker, such as "(1)" or "draft", was
      // removed.
      if (m.stem.version || m.stem.finality >= 1 || m.stem.stem != lowerName) ++marked;
      members.push_back(std::move(m));
    }
    // At most one unmarked member is allowed: "a/report.txt" and "b/report.txt" share a key but,
    // with neither marked, give no group, while "report.docx" and "report v2.docx" do.
    if (marked + 1 < members.size()) continue;
    out.groups.push_back(std::move(members));
  }
  return out;
}

std::vector<Pair> superseded(const std::vector<std::string>& paths, const DateReader& modified) {
  return superseded(analyze(paths), paths, modified);
}

std::vector<Pair> superseded(const Analysis& analysis, const std::vector<std::string>& paths,
                             const DateReader& modified) {
  std::vector<Pair> out;
  for (const auto& group : analysis.groups) {
    struct Member {
      const Analysis::Member* m;
      std::optional<std::optional<double>> date;  // read when first needed
    };
    std::vector<Member> members;
    for (const auto& m : group) {
      if (m.index >= paths.size()) return {};
      members.push_back({&m, std::nullopt});
    }
    // The outer optional says whether the date was read yet and the inner one whether it could be
    // read; an unreadable date sorts as the oldest.
    auto dateOf = [&](Member& m) {
      const std::string& path = paths[m.m->index];
      if (!m.date) m.date = modified ? modified(path) : platform::fileState(path).modified;
      return m.date->value_or(-1e300);
    };
    // Orders by finality first, then by version when both files have one and they differ, then by
    // date, so "report v3" sorts before "report final" despite its number.
    auto before = [&](Member& a, Member& b) {
      const Stem& x = a.m->stem;
      const Stem& y = b.m->stem;
      if (x.finality != y.finality) return x.finality < y.finality;
      if (x.version && y.version && *x.version != *y.version) return *x.version < *y.version;
      return dateOf(a) < dateOf(b);
    };
    // A stable insertion sort: the order mixes versions and dates, so it need not be a strict
    // weak order, and std::sort's unguarded loops must not see it.
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t j = i; j > 0 && before(members[j], members[j - 1]); --j) {
        std::swap(members[j], members[j - 1]);
      }
    }
    // The last member after sorting is the current file of every pair from this group.
    const Stem& newest = members.back().m->stem;
    const std::string& newestPath = paths[members.back().m->index];
    for (size_t i = 0; i + 1 < members.size(); ++i) {
      const Stem& s = members[i].m->stem;
      // A pair is confident when both files have versions that differ, or otherwise when the
      // newest has the stronger status; an order settled only by dates is not confident.
      bool confident = s.version && newest.version && *s.version != *newest.version
                           ? true
                           : s.finality < newest.finality;
      out.push_back({paths[members[i].m->index], newestPath, confident});
    }
  }
  return out;
}

}  // namespace zelk::VersionGroups
