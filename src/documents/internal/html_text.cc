#include "documents/internal/html_text.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "documents/internal/html_entities.h"

// A small tree builder in the manner of a browser's: a tokenizer feeds an explicit stack of open
// elements (no recursion), implied end tags close p, li, dd/dt, table rows and cells, and every
// element that may be left out records the span of output it produced. The spans are cut at the
// end, so one pass decides everything and a wrong guess can still be undone.
namespace zelk::documents {
namespace {

// Flags of the elements the extraction knows.
enum : uint32_t {
  kVoid = 1u << 0,         // has no content and no end tag
  kBlock = 1u << 1,        // its text stands on lines of its own
  kRawDropped = 1u << 2,   // raw text up to its end tag, not shown
  kRawKept = 1u << 3,      // raw text up to its end tag, shown as written
  kEscapable = 1u << 4,    // text with character references up to its end tag
  kDropped = 1u << 5,      // parsed, but nothing inside is document text
  kClosesP = 1u << 6,      // its start tag ends an open p
  kListStop = 1u << 7,     // an open li or dd/dt above it is not closed by a new one
  kScope = 1u << 8,        // end tags do not reach past it
  kButtonScope = 1u << 9,  // an open p above it is not closed by blocks inside it
  kHeading = 1u << 10,
  kLandmark = 1u << 11,  // holds the document itself (main, h1); article is not one, as
                         // lists of related stories are often made of articles
  kArticleOrMain = 1u << 12,
  kChromeTag = 1u << 13,      // nav, aside: never document text
  kPageChromeTag = 1u << 14,  // header, footer: chrome outside article and main
  kNoTokenChrome = 1u << 15,  // its class or role never makes it chrome (body, tables, ...)
  kIgnored = 1u << 16,        // html, head, body: the page itself
  kPre = 1u << 17,
  kTable = 1u << 18,
  kTableSection = 1u << 19,
  kRow = 1u << 20,
  kCell = 1u << 21,
  kListItem = 1u << 22,
  kDefinition = 1u << 23,  // dd, dt
  kParagraph = 1u << 24,
  kOption = 1u << 25,
  kOptgroup = 1u << 26,
  kTitle = 1u << 27,
  kBreak = 1u << 28,       // br
  kClosesSame = 1u << 29,  // a new one closes an open one (a, button)
  kDialog = 1u << 30,      // hidden unless it has the open attribute
};

struct TagInfo {
  std::string_view name;
  uint32_t flags;
};

constexpr uint32_t kSection = kBlock | kClosesP | kListStop;

// Sorted by name.
constexpr TagInfo kTags[] = {
    {"a", kClosesSame},
    {"address", kBlock | kClosesP},
    {"applet", kScope | kButtonScope | kListStop},
    {"area", kVoid},
    {"article", kSection | kArticleOrMain | kNoTokenChrome},
    {"aside", kSection | kChromeTag},
    {"audio", kBlock},
    {"base", kVoid},
    {"blockquote", kSection},
    {"body", kIgnored},
    {"br", kVoid | kBlock | kBreak},
    {"button", kBlock | kButtonScope | kListStop | kClosesSame},
    {"canvas", kBlock},
    {"caption", kBlock | kScope | kButtonScope | kListStop | kNoTokenChrome},
    {"center", kSection},
    {"col", kVoid},
    {"datalist", kDropped},
    {"dd", kSection | kDefinition},
    {"details", kSection},
    {"dialog", kSection | kDialog},
    {"dir", kSection},
    {"div", kBlock | kClosesP},
    {"dl", kSection},
    {"dt", kSection | kDefinition},
    {"embed", kVoid},
    {"fieldset", kSection},
    {"figcaption", kSection},
    {"figure", kSection},
    {"footer", kSection | kPageChromeTag},
    {"form", kSection},
    {"frame", kVoid},
    {"frameset", kBlock},
    {"h1", kSection | kHeading | kLandmark},
    {"h2", kSection | kHeading},
    {"h3", kSection | kHeading},
    {"h4", kSection | kHeading},
    {"h5", kSection | kHeading},
    {"h6", kSection | kHeading},
    {"head", kIgnored},
    {"header", kSection | kPageChromeTag},
    {"hgroup", kSection},
    {"hr", kVoid | kBlock | kClosesP},
    {"html", kIgnored},
    {"iframe", kRawDropped},
    {"img", kVoid},
    {"input", kVoid},
    {"keygen", kVoid},
    {"label", kBlock},
    {"legend", kBlock},
    {"li", kSection | kListItem},
    {"link", kVoid},
    {"listing", kSection | kPre},
    {"main", kSection | kLandmark | kArticleOrMain | kNoTokenChrome},
    {"marquee", kBlock | kScope | kButtonScope | kListStop},
    {"math", kDropped | kScope | kButtonScope | kListStop},
    {"menu", kSection},
    {"meta", kVoid},
    {"nav", kSection | kChromeTag},
    {"noembed", kRawDropped},
    {"noframes", kRawDropped},
    {"noscript", kRawDropped},
    {"object", kScope | kButtonScope | kListStop},
    {"ol", kSection},
    {"optgroup", kBlock | kOptgroup},
    {"option", kBlock | kOption},
    {"p", kBlock | kClosesP | kParagraph},
    {"param", kVoid},
    {"plaintext", kSection | kRawKept},
    {"pre", kSection | kPre},
    {"script", kRawDropped},
    {"search", kSection},
    {"section", kSection},
    {"select", kBlock | kListStop},
    {"source", kVoid},
    {"style", kRawDropped},
    {"summary", kSection},
    {"svg", kDropped | kScope | kButtonScope | kListStop},
    {"table", kSection | kTable | kScope | kButtonScope | kNoTokenChrome},
    {"tbody", kBlock | kTableSection | kListStop | kNoTokenChrome},
    {"td", kCell | kScope | kButtonScope | kListStop | kNoTokenChrome},
    {"template", kDropped | kScope | kButtonScope | kListStop},
    {"textarea", kBlock | kEscapable | kListStop},
    {"tfoot", kBlock | kTableSection | kListStop | kNoTokenChrome},
    {"th", kCell | kScope | kButtonScope | kListStop | kNoTokenChrome},
    {"thead", kBlock | kTableSection | kListStop | kNoTokenChrome},
    {"title", kEscapable | kTitle},
    {"tr", kBlock | kRow | kListStop | kNoTokenChrome},
    {"track", kVoid},
    {"ul", kSection},
    {"video", kBlock},
    {"wbr", kVoid},
    {"xmp", kSection | kRawKept},
};
constexpr uint32_t kKnownTags = std::size(kTags);

// Words in a class, id or aria-label that name page chrome: cookie and consent banners,
// newsletter boxes, share bars, related articles, advertising, breadcrumbs, menus and the
// "skip to content" links before them. Whole words only, so "header", "shadow", "read" and
// "download" are not advertising. Sorted.
constexpr std::string_view kChromeWords[] = {
    "ad",          "ads",     "advert",    "advertisement", "advertising", "adverts", "breadcrumb",
    "breadcrumbs", "consent", "cookie",    "cookies",       "gdpr",        "menu",    "menubar",
    "menus",       "nav",     "navbar",    "navigation",    "newsletter",  "promo",   "promos",
    "related",     "share",   "sharing",   "skip",          "social",      "sponsor", "sponsored",
    "sponsors",    "submenu", "subscribe",
};

// Past this depth start tags only break lines: real pages stay far below it, and it bounds the
// stack a hostile page can build.
constexpr size_t kMaxDepth = 4096;
// Distinct unknown tag names remembered for matching their end tags; the rest share one entry.
constexpr uint32_t kMaxUnknownNames = 1024;
// Titles longer than this are kept without looking for them in the text.
constexpr size_t kLongestSearchedTitle = 1000;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }

bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool equalsNoCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

std::string_view trimTagSpace(std::string_view text) {
  while (!text.empty() && isTagSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTagSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isChromeWord(std::string_view word) {
  if (word.empty() || word.size() > 16) return false;
  char buffer[16];
  for (size_t i = 0; i < word.size(); ++i) buffer[i] = lower(word[i]);
  std::string_view lowered(buffer, word.size());
  return std::binary_search(std::begin(kChromeWords), std::end(kChromeWords), lowered);
}

// Whether any word of `text`, split where `isSeparator` says, names chrome.
template <typename Separator>
bool namesChrome(std::string_view text, Separator isSeparator) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isSeparator(text[i])) {
      if (i > start && isChromeWord(text.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool classOrIdNamesChrome(std::string_view text) {
  return namesChrome(text, [](char c) { return isTagSpace(c) || c == '-' || c == '_'; });
}

bool labelNamesChrome(std::string_view text) {
  return namesChrome(text, [](char c) { return !isAsciiAlnum(c); });
}

bool mentionsConsent(std::string_view text) {
  std::string lowered(text.substr(0, 256));
  for (char& c : lowered) c = lower(c);
  return lowered.find("cookie") != std::string::npos ||
         lowered.find("consent") != std::string::npos || lowered.find("gdpr") != std::string::npos;
}

// Whether an inline style hides the element: display:none or visibility:hidden.
bool styleHides(std::string_view style) {
  size_t start = 0;
  for (size_t i = 0; i <= style.size(); ++i) {
    if (i < style.size() && style[i] != ';') continue;
    std::string_view declaration = style.substr(start, i - start);
    start = i + 1;
    size_t colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view property = trimTagSpace(declaration.substr(0, colon));
    std::string_view value = trimTagSpace(declaration.substr(colon + 1));
    auto valueIs = [&](std::string_view word) {
      return value.size() >= word.size() && equalsNoCase(value.substr(0, word.size()), word) &&
             (value.size() == word.size() || isTagSpace(value[word.size()]) ||
              value[word.size()] == '!');
    };
    if (equalsNoCase(property, "display") && valueIs("none")) return true;
    if (equalsNoCase(property, "visibility") && valueIs("hidden")) return true;
  }
  return false;
}

// The attributes the extraction looks at, as written (character references are not decoded:
// no word it looks for contains one).
struct Attributes {
  std::string_view className, id, role, ariaLabel, ariaHidden, hiddenValue, style;
  bool hidden = false, open = false;
};

struct Range {
  size_t start, end;
};

// Adds a span of output to a sorted list of disjoint spans. Spans arrive as their elements close,
// so an enclosing span arrives after the spans inside it and replaces them.
void addRange(std::vector<Range>& ranges, size_t start, size_t end) {
  if (end <= start) return;
  while (!ranges.empty() && ranges.back().start >= start) ranges.pop_back();
  ranges.push_back({start, end});
}

std::vector<Range> unite(const std::vector<Range>& a, const std::vector<Range>& b) {
  std::vector<Range> merged;
  merged.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged),
             [](const Range& x, const Range& y) { return x.start < y.start; });
  std::vector<Range> united;
  for (const Range& r : merged) {
    if (!united.empty() && r.start <= united.back().end) {
      united.back().end = std::max(united.back().end, r.end);
    } else {
      united.push_back(r);
    }
  }
  return united;
}

// Appends a piece of output after a cut, so that the seam keeps one separator: no space before a
// line break or tab, no empty line, nothing before the first text. The output itself begins with
// a separator only where a pre does, which the first piece keeps.
void appendPiece(std::string& text, std::string_view piece, bool first) {
  if (piece.empty()) return;
  if (text.empty()) {
    while (!first && !piece.empty() && (piece.front() == ' ' || piece.front() == '\n')) {
      piece.remove_prefix(1);
    }
  } else if (text.back() == '\n' || text.back() == '\t') {
    if (piece.front() == ' ' || (piece.front() == '\n' && text.back() == '\n')) {
      piece.remove_prefix(1);
    }
  } else if (text.back() == ' ') {
    if (piece.front() == ' ') {
      piece.remove_prefix(1);
    } else if (piece.front() == '\n' || piece.front() == '\t') {
      text.pop_back();
    }
  }
  text.append(piece);
}

std::string cut(std::string_view out, const std::vector<Range>& ranges) {
  std::string text;
  text.reserve(out.size());
  size_t pos = 0;
  for (const Range& r : ranges) {
    appendPiece(text, out.substr(pos, r.start - pos), pos == 0);
    pos = r.end;
  }
  appendPiece(text, out.substr(pos), pos == 0);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

bool contains(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_searcher(part.begin(), part.end())) != text.end();
}

// A title usually repeats the page's heading with the site's name added ("Heading | Site"):
// it is known when the text holds the whole title or its longest part.
bool textHoldsTitle(std::string_view text, std::string_view title) {
  if (contains(text, title)) return true;
  static constexpr std::string_view kSeparators[] = {
      " | ", " - ", " \u2013 ", " \u2014 ", " \u00B7 ", " :: ", " \u00BB ", " \u203A ", " / "};
  std::string_view longest;
  for (std::string_view separator : kSeparators) {
    size_t start = 0;
    for (;;) {
      size_t at = title.find(separator, start);
      std::string_view part = title.substr(start, at == std::string_view::npos ? at : at - start);
      if (part.size() > longest.size() && part.size() < title.size()) longest = part;
      if (at == std::string_view::npos) break;
      start = at + separator.size();
    }
  }
  return !longest.empty() && contains(text, longest);
}

class Extractor {
 public:
  explicit Extractor(std::string_view html) : html_(html) { out_.reserve(html.size() / 2); }

  std::string run(std::string* leftOut) {
    size_t i = 0;
    while (i < html_.size()) {
      size_t lt = html_.find('<', i);
      if (lt == std::string_view::npos) lt = html_.size();
      text(html_.substr(i, lt - i), true);
      if (lt == html_.size()) break;
      i = markup(lt);
    }
    popTo(0);
    return result(leftOut);
  }

 private:
  // An open element. The indices name the nearest open element of a kind at or below this one
  // (or -1), so implied end tags find what they close without walking the stack.
  struct Open {
    uint32_t id = 0, flags = 0;
    int32_t sameName = -1;  // the next open element of the same name below this one
    int32_t p = -1, listItem = -1, definition = -1, heading = -1;
    int32_t row = -1, cell = -1, tableSection = -1, table = -1, scope = -1;
    int32_t candidate = -1;  // the nearest element that may be left out
    uint32_t cells = 0;      // cells begun in this row (or table, for rows without tr)
    size_t start = 0;        // where its output begins, when it may be left out
    enum Kind : uint8_t { none, hidden, chrome } kind = none;
    bool articleOrMain = false, dropped = false, pre = false, holdsLandmark = false;
  };

  // --- Output ---

  bool dropped() const { return !stack_.empty() && stack_.back().dropped; }
  bool inCell() const { return !stack_.empty() && stack_.back().cell >= 0; }
  bool inPre() const { return !stack_.empty() && stack_.back().pre && !inCell(); }

  // A block boundary; inside a table cell it is a space, so the row stays on one line.
  void requestBreak() {
    if (dropped()) return;
    if (inCell()) {
      pendingSpace_ = true;
    } else {
      pendingBreak_ = true;
    }
  }

  void flush() {
    if (pendingBreak_) {
      if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
    } else if (pendingSpace_) {
      if (!out_.empty() && out_.back() != '\n' && out_.back() != '\t') out_.push_back(' ');
    }
    pendingBreak_ = pendingSpace_ = false;
  }

  void writeTab() {
    if (dropped()) return;
    pendingSpace_ = false;
    flush();
    out_.push_back('\t');
  }

  // Writes text characters, white space kept as written (`preserve`, for pre) or collapsed.
  void writeChars(std::string_view chars, bool preserve) {
    for (size_t i = 0; i < chars.size(); ++i) {
      char c = chars[i];
      bool nbsp = c == '\xC2' && i + 1 < chars.size() && chars[i + 1] == '\xA0';
      bool space = isTagSpace(c) || nbsp;
      if (!space) {
        if (pendingBreak_ || pendingSpace_) flush();
        skipNewline_ = false;
        out_.push_back(c);
        continue;
      }
      if (nbsp) ++i;
      if (!preserve) {
        pendingSpace_ = true;
        continue;
      }
      if (c == '\r') {
        if (i + 1 < chars.size() && chars[i + 1] == '\n') continue;  // the LF writes the break
        c = '\n';
      }
      if (c == '\n' && skipNewline_) {  // a newline right after <pre> is not content
        skipNewline_ = false;
        continue;
      }
      skipNewline_ = false;
      if (pendingBreak_ || pendingSpace_) flush();
      out_.push_back(nbsp ? ' ' : c);
    }
  }

  // Text between tags, its character references decoded once when `decode`.
  void text(std::string_view chunk, bool decode) {
    if (chunk.empty() || dropped()) return;
    writeRun(chunk, decode, inPre(),
             [this](std::string_view chars, bool preserve) { writeChars(chars, preserve); });
  }

  template <typename Sink>
  void writeRun(std::string_view chunk, bool decode, bool preserve, Sink sink) {
    size_t pos = 0;
    while (decode && pos < chunk.size()) {
      size_t amp = chunk.find('&', pos);
      if (amp == std::string_view::npos) break;
      sink(chunk.substr(pos, amp - pos), preserve);
      decoded_.clear();
      size_t used = decodeCharacterReference(chunk, amp, decoded_);
      if (used == 0) {
        sink("&", preserve);
        pos = amp + 1;
      } else {
        sink(decoded_, preserve);
        pos = amp + used;
      }
    }
    sink(chunk.substr(pos), preserve);
  }

  void titleText(std::string_view chunk) {
    bool space = false;
    writeRun(chunk, true, false, [&](std::string_view chars, bool) {
      for (size_t i = 0; i < chars.size(); ++i) {
        bool nbsp = chars[i] == '\xC2' && i + 1 < chars.size() && chars[i + 1] == '\xA0';
        if (isTagSpace(chars[i]) || nbsp) {
          if (nbsp) ++i;
          space = !title_.empty();
          continue;
        }
        if (space) title_.push_back(' ');
        space = false;
        title_.push_back(chars[i]);
      }
    });
  }

  // --- The stack ---

  uint32_t tagId(std::string_view name, uint32_t& flags) {
    char buffer[32];
    flags = 0;
    if (name.size() <= sizeof buffer) {
      for (size_t i = 0; i < name.size(); ++i) buffer[i] = lower(name[i]);
      std::string_view lowered(buffer, name.size());
      const TagInfo* end = std::end(kTags);
      const TagInfo* found =
          std::lower_bound(std::begin(kTags), end, lowered,
                           [](const TagInfo& t, std::string_view key) { return t.name < key; });
      if (found != end && found->name == lowered) {
        flags = found->flags;
        return static_cast<uint32_t>(found - std::begin(kTags));
      }
    }
    std::string lowered(name);
    for (char& c : lowered) c = lower(c);
    auto it = unknownNames_.find(lowered);
    if (it != unknownNames_.end()) return it->second;
    if (unknownNames_.size() >= kMaxUnknownNames) return kKnownTags + kMaxUnknownNames;
    uint32_t id = kKnownTags + static_cast<uint32_t>(unknownNames_.size());
    unknownNames_.emplace(std::move(lowered), id);
    return id;
  }

  int32_t& lastOpen(uint32_t id) {
    if (id >= lastOpen_.size()) lastOpen_.resize(id + 1, -1);
    return lastOpen_[id];
  }

  Open::Kind leaveOutKind(uint32_t flags, const Attributes& a, bool articleOrMain) const {
    if (a.hidden && !equalsNoCase(trimTagSpace(a.hiddenValue), "until-found")) {
      return Open::hidden;
    }
    if (equalsNoCase(trimTagSpace(a.ariaHidden), "true") || styleHides(a.style)) {
      return Open::hidden;
    }
    if ((flags & kDialog) && !a.open) return Open::hidden;
    if (flags & kChromeTag) return Open::chrome;
    if ((flags & kPageChromeTag) && !articleOrMain) return Open::chrome;
    if (flags & kNoTokenChrome) return Open::none;
    std::string_view role = trimTagSpace(a.role);
    if (equalsNoCase(role, "main") || equalsNoCase(role, "article")) return Open::none;
    if (equalsNoCase(role, "navigation") || equalsNoCase(role, "complementary") ||
        equalsNoCase(role, "menu") || equalsNoCase(role, "menubar")) {
      return Open::chrome;
    }
    if ((equalsNoCase(role, "banner") || equalsNoCase(role, "contentinfo")) && !articleOrMain) {
      return Open::chrome;
    }
    // A dialog is chrome when it is about cookies, even in one run-together word
    // ("cookieconsent", "CybotCookiebotDialog").
    if ((equalsNoCase(role, "dialog") || equalsNoCase(role, "alertdialog")) &&
        (mentionsConsent(a.className) || mentionsConsent(a.id) || mentionsConsent(a.ariaLabel))) {
      return Open::chrome;
    }
    if (classOrIdNamesChrome(a.className) || classOrIdNamesChrome(a.id) ||
        labelNamesChrome(a.ariaLabel)) {
      return Open::chrome;
    }
    return Open::none;
  }

  void push(uint32_t id, uint32_t flags, const Attributes& a) {
    static const Open kRoot;
    const Open& parent = stack_.empty() ? kRoot : stack_.back();
    const int32_t index = static_cast<int32_t>(stack_.size());
    Open e = parent;
    e.id = id;
    e.flags = flags;
    e.cells = 0;
    e.holdsLandmark = false;
    e.kind = Open::none;
    int32_t& last = lastOpen(id);
    e.sameName = last;
    last = index;
    std::string_view role = trimTagSpace(a.role);
    bool landmark = (flags & kLandmark) || equalsNoCase(role, "main");
    e.articleOrMain = parent.articleOrMain || (flags & kArticleOrMain) ||
                      equalsNoCase(role, "main") || equalsNoCase(role, "article");
    e.dropped = parent.dropped || (flags & kDropped);
    e.pre = parent.pre || (flags & kPre);
    if (flags & (kScope | kButtonScope)) e.p = -1;
    if (flags & (kListStop | kScope)) e.listItem = e.definition = -1;
    if (flags & kScope) {
      e.heading = -1;
      e.scope = index;
    }
    if (flags & (kTable | kDropped)) e.row = e.cell = e.tableSection = -1;
    if (flags & kDropped) e.table = -1;
    if (flags & kRow) e.cell = -1;
    if (flags & kParagraph) e.p = index;
    if (flags & kListItem) e.listItem = index;
    if (flags & kDefinition) e.definition = index;
    if (flags & kHeading) e.heading = index;
    if (flags & kRow) e.row = index;
    if (flags & kCell) e.cell = index;
    if (flags & kTableSection) e.tableSection = index;
    if (flags & kTable) e.table = index;
    if (landmark && !parent.dropped && parent.candidate >= 0) {
      stack_[parent.candidate].holdsLandmark = true;
    }
    if (!e.dropped) e.kind = leaveOutKind(flags, a, parent.articleOrMain);
    if (e.kind != Open::none) {
      // A space before the element belongs to the text around it.
      if (pendingSpace_ && !pendingBreak_) flush();
      e.candidate = index;
      e.start = out_.size();
    }
    stack_.push_back(e);
  }

  void pop() {
    Open e = stack_.back();
    stack_.pop_back();
    lastOpen_[e.id] = e.sameName;
    if (e.kind != Open::none) {
      if (e.holdsLandmark) {
        // It holds the document: keep it, and so whatever holds it.
        if (!stack_.empty() && stack_.back().candidate >= 0) {
          stack_[stack_.back().candidate].holdsLandmark = true;
        }
      } else {
        addRange(e.kind == Open::hidden ? hidden_ : chrome_, e.start, out_.size());
      }
    }
    if (e.flags & kBlock) requestBreak();
  }

  void popTo(size_t index) {
    while (stack_.size() > index) pop();
  }

  // Pops the element at `index` and everything above it, if it is open.
  void close(int32_t index) {
    if (index >= 0) popTo(static_cast<size_t>(index));
  }

  const Open& top() const {
    static const Open kRoot;
    return stack_.empty() ? kRoot : stack_.back();
  }

  void startTag(uint32_t id, uint32_t flags, const Attributes& a, bool selfClosing) {
    if (flags & kIgnored) return;
    if (flags & kListItem) close(top().listItem);
    if (flags & kDefinition) close(top().definition);
    if (flags & kClosesP) close(top().p);
    if ((flags & kHeading) && !stack_.empty() && (stack_.back().flags & kHeading)) pop();
    if (flags & kRow) close(top().row);
    if (flags & kCell) close(top().cell);
    if (flags & kTableSection) close(top().tableSection >= 0 ? top().tableSection : top().row);
    if ((flags & (kOption | kOptgroup)) && !stack_.empty() && (stack_.back().flags & kOption)) {
      pop();
    }
    if ((flags & kOptgroup) && !stack_.empty() && (stack_.back().flags & kOptgroup)) pop();
    if (flags & kClosesSame) {
      int32_t open = lastOpen(id);
      if (open >= top().scope) close(open);
    }

    if (flags & kCell) {
      int32_t owner = top().row >= 0 ? top().row : top().table;
      if (owner >= 0 && !dropped()) {
        if (stack_[owner].cells++ > 0) {
          writeTab();
        } else {
          requestBreak();
        }
      } else {
        requestBreak();
      }
    } else if (flags & kBlock) {
      requestBreak();
    }
    // Void elements, and elements written as self-closing, hold nothing; a browser would open
    // some of the latter, but what their authors meant is an empty element.
    if ((flags & kVoid) || selfClosing || (flags & (kRawDropped | kRawKept | kEscapable))) return;
    if (stack_.size() >= kMaxDepth) return;
    push(id, flags, a);
    if (flags & kPre) skipNewline_ = true;
  }

  void endTag(uint32_t id, uint32_t flags) {
    if (flags & kIgnored) return;
    if (flags & kBreak) {
      requestBreak();
      return;
    }
    if (flags & (kVoid | kRawDropped | kRawKept | kEscapable)) return;
    const Open& t = top();
    if (flags & kParagraph) {
      if (t.p >= 0) {
        close(t.p);
      } else {
        requestBreak();
      }
      return;
    }
    if (flags & kListItem) return close(t.listItem);
    if (flags & kDefinition) return close(t.definition);
    if (flags & kCell) return close(t.cell);
    if (flags & kRow) return close(t.row);
    if (flags & kTableSection) return close(t.tableSection);
    if (flags & kTable) return close(t.table);
    int32_t open = lastOpen(id);
    if ((flags & kHeading) && open < 0) open = t.heading;
    // End tags do not reach out of a table cell, a template or an svg.
    if (open >= 0 && open >= t.scope) close(open);
  }

  // --- The tokenizer ---

  size_t findEnd(std::string_view what, size_t from) const {
    size_t at = html_.find(what, from);
    return at == std::string_view::npos ? html_.size() : at + what.size();
  }

  // The position after a tag's attributes and its '>', filling `a` and `selfClosing`; npos when
  // the page ends inside the tag.
  size_t attributes(size_t i, Attributes& a, bool& selfClosing) const {
    const size_t n = html_.size();
    selfClosing = false;
    bool seenClass = false, seenId = false, seenRole = false, seenLabel = false;
    bool seenAriaHidden = false, seenStyle = false;
    while (i < n) {
      char c = html_[i];
      if (isTagSpace(c)) {
        ++i;
        continue;
      }
      if (c == '>') return i + 1;
      if (c == '/') {
        if (i + 1 < n && html_[i + 1] == '>') {
          selfClosing = true;
          return i + 2;
        }
        ++i;
        continue;
      }
      size_t nameStart = i++;
      while (i < n && !isTagSpace(html_[i]) && html_[i] != '/' && html_[i] != '>' &&
             html_[i] != '=') {
        ++i;
      }
      std::string_view name = html_.substr(nameStart, i - nameStart);
      while (i < n && isTagSpace(html_[i])) ++i;
      std::string_view value;
      bool hasValue = i < n && html_[i] == '=';
      if (hasValue) {
        ++i;
        while (i < n && isTagSpace(html_[i])) ++i;
        if (i < n && (html_[i] == '"' || html_[i] == '\'')) {
          size_t close = html_.find(html_[i], i + 1);
          if (close == std::string_view::npos) return std::string_view::npos;
          value = html_.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          size_t valueStart = i;
          while (i < n && !isTagSpace(html_[i]) && html_[i] != '>') ++i;
          value = html_.substr(valueStart, i - valueStart);
        }
      }
      // The first of repeated attributes counts, as in a browser.
      auto take = [&](std::string_view word, bool& seen, std::string_view& field) {
        if (!seen && equalsNoCase(name, word)) {
          seen = true;
          field = value;
        }
      };
      take("class", seenClass, a.className);
      take("id", seenId, a.id);
      take("role", seenRole, a.role);
      take("aria-label", seenLabel, a.ariaLabel);
      take("aria-hidden", seenAriaHidden, a.ariaHidden);
      take("style", seenStyle, a.style);
      if (!a.hidden && equalsNoCase(name, "hidden")) {
        a.hidden = true;
        a.hiddenValue = value;
      }
      if (equalsNoCase(name, "open")) a.open = true;
    }
    return std::string_view::npos;
  }

  // Where the end tag of a raw-text element begins ("</name" then white space, '/' or '>'), or
  // the end of the page.
  size_t rawTextEnd(size_t from, std::string_view name) const {
    for (;;) {
      size_t at = html_.find("</", from);
      if (at == std::string_view::npos) return html_.size();
      size_t after = at + 2 + name.size();
      if (after <= html_.size() && equalsNoCase(html_.substr(at + 2, name.size()), lowerName_) &&
          (after == html_.size() || isTagSpace(html_[after]) || html_[after] == '/' ||
           html_[after] == '>')) {
        return at;
      }
      from = at + 2;
    }
  }

  // Handles the markup that starts at html_[lt] == '<' and returns where text resumes.
  size_t markup(size_t lt) {
    const size_t n = html_.size();
    std::string_view rest = html_.substr(lt);
    if (rest.size() < 2) {
      text("<", false);
      return n;
    }
    char c = rest[1];
    if (rest.starts_with("<!--")) {
      if (rest.starts_with("<!-->")) return lt + 5;
      if (rest.starts_with("<!--->")) return lt + 6;
      return findEnd("-->", lt + 4);  // an unclosed comment runs to the end, as in a browser
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t end = html_.find("]]>", lt + 9);
      if (end == std::string_view::npos) end = n;
      text(html_.substr(lt + 9, end - lt - 9), false);
      return std::min(n, end + 3);
    }
    if (c == '!' || c == '?') return findEnd(">", lt + 2);  // doctype, processing instruction
    if (c == '/') {
      if (rest.size() < 3) {
        text("</", false);
        return n;
      }
      if (rest[2] == '>') return lt + 3;
      if (!isAsciiAlpha(rest[2])) return findEnd(">", lt + 2);
      size_t i = lt + 2;
      while (i < n && !isTagSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') ++i;
      std::string_view name = html_.substr(lt + 2, i - lt - 2);
      Attributes ignored;
      bool selfClosing;
      size_t after = attributes(i, ignored, selfClosing);
      if (after == std::string_view::npos) return n;
      uint32_t flags;
      uint32_t id = tagId(name, flags);
      endTag(id, flags);
      return after;
    }
    if (!isAsciiAlpha(c)) {
      text("<", false);
      return lt + 1;
    }
    size_t i = lt + 1;
    while (i < n && !isTagSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') ++i;
    std::string_view name = html_.substr(lt + 1, i - lt - 1);
    Attributes a;
    bool selfClosing;
    size_t after = attributes(i, a, selfClosing);
    if (after == std::string_view::npos) return n;  // a tag cut off by the end of the page
    uint32_t flags;
    uint32_t id = tagId(name, flags);
    startTag(id, flags, a, selfClosing);
    if (selfClosing || !(flags & (kRawDropped | kRawKept | kEscapable))) return after;

    lowerName_.assign(name);
    for (char& ch : lowerName_) ch = lower(ch);
    size_t end = rawTextEnd(after, name);
    std::string_view content = html_.substr(after, end - after);
    if (flags & kTitle) {
      if (!dropped() && !haveTitle_) {
        haveTitle_ = true;
        titleText(content);
      }
    } else if (flags & (kRawKept | kEscapable)) {
      text(content, (flags & kEscapable) != 0);
      if (flags & kBlock) requestBreak();
    }
    if (end == n) return n;
    Attributes ignored;
    bool ignoredSelfClosing;
    size_t close = attributes(end + 2 + name.size(), ignored, ignoredSelfClosing);
    return close == std::string_view::npos ? n : close;
  }

  // --- The result ---

  std::string result(std::string* leftOut) {
    std::vector<Range> none;
    std::string visible = cut(out_, hidden_);
    std::string document = cut(out_, unite(hidden_, chrome_));
    bool chromeKept = false;
    // A page that hides everything (a script shows it later) is still better read than refused.
    if (visible.empty()) visible = cut(out_, none);
    // When the chrome rules leave both under a fifth of the page and under a few hundred
    // characters, they have most likely taken the content itself for chrome (a page made only of
    // a menu and a footer, or a wrapper with an unlucky class): more noise beats a lost figure.
    constexpr size_t kFewCharacters = 400;
    chromeKept = document.size() * 5 < visible.size() && document.size() < kFewCharacters;
    if (leftOut) *leftOut = chromeKept ? std::string() : visibleChrome();
    std::string text = chromeKept ? std::move(visible) : std::move(document);
    std::string_view title = trimTagSpace(title_);
    if (!title.empty() && (title.size() > kLongestSearchedTitle || !textHoldsTitle(text, title))) {
      std::string withTitle(title);
      if (!text.empty()) withTitle += '\n';
      withTitle += text;
      return withTitle;
    }
    return text;
  }

  // The chrome's text without what is hidden inside it, one line per chrome element. Both lists
  // are sorted and disjoint, so one walk over each serves.
  std::string visibleChrome() const {
    std::string text;
    size_t h = 0;
    for (const Range& r : chrome_) {
      while (h < hidden_.size() && hidden_[h].end <= r.start) ++h;
      std::vector<Range> inside;
      for (size_t k = h; k < hidden_.size() && hidden_[k].start < r.end; ++k) {
        size_t start = std::max(hidden_[k].start, r.start), end = std::min(hidden_[k].end, r.end);
        if (start < end) inside.push_back({start - r.start, end - r.start});
      }
      std::string piece = cut(std::string_view(out_).substr(r.start, r.end - r.start), inside);
      if (!piece.empty()) {
        text += piece;
        text += '\n';
      }
    }
    return text;
  }

  std::string_view html_;
  std::string out_;
  std::string decoded_;
  std::string title_;
  bool haveTitle_ = false;
  std::string lowerName_;
  bool pendingSpace_ = false, pendingBreak_ = false, skipNewline_ = false;
  std::vector<Open> stack_;
  std::vector<int32_t> lastOpen_;
  std::unordered_map<std::string, uint32_t> unknownNames_;
  std::vector<Range> hidden_, chrome_;
};

}  // namespace

std::string extractHtmlText(std::string_view html, std::string* leftOut) {
  return Extractor(html).run(leftOut);
}

}  // namespace zelk::documents
