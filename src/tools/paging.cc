#include "tools/paging.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "platform/unicode.h"

namespace zelk::Paging {
namespace {

// A piece of a page: a range of one section. Pages are laid out over pieces first and only the
// page asked for is put together, so a long answer is never copied whole.
struct Piece {
  std::string_view text;
  size_t graphemes;
};

// Calls f with every part of text between occurrences of separator, in order.
template <typename F>
void forEachPart(std::string_view text, std::string_view separator, F f) {
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// The range from the start of a to the end of b, both in the same text with b after a.
std::string_view spanning(std::string_view a, std::string_view b) {
  return std::string_view(a.data(), static_cast<size_t>(b.data() + b.size() - a.data()));
}

// Cuts a line longer than a page at character boundaries into pieces of kMaxPage characters.
void cutLine(std::string_view line, std::vector<Piece>& pieces) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Over the UTF-8 bytes themselves: the break positions are byte offsets.
  UText* text = utext_openUTF8(nullptr, line.data(), static_cast<int64_t>(line.size()), &status);
  if (U_SUCCESS(status)) breaks->setText(text, status);
  if (U_FAILURE(status)) {
    if (text) utext_close(text);
    pieces.push_back({line, platform::graphemeCount(line)});
    return;
  }
  int32_t start = 0;
  size_t count = 0;
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
    if (++count == kMaxPage) {
      pieces.push_back(
          {line.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)), count});
      start = at;
      count = 0;
    }
  }
  if (count > 0) pieces.push_back({line.substr(static_cast<size_t>(start)), count});
  breaks.reset();
  utext_close(text);
}

// A paragraph longer than a page (a sheet's rows, text with single line feeds) would make one
// page too big to take in, so it is cut at line feeds, and an endless line at characters.
void cutParagraph(std::string_view paragraph, std::vector<Piece>& pieces) {
  Piece current{{}, 0};
  bool open = false;
  forEachPart(paragraph, "\n", [&](std::string_view line) {
    size_t n = platform::graphemeCount(line);
    if (n > kMaxPage) {
      if (open) pieces.push_back(current);
      current = {{}, 0};
      open = false;
      cutLine(line, pieces);
    } else if (open && current.graphemes + 1 + n <= kMaxPage) {
      current.text = spanning(current.text, line);
      current.graphemes += 1 + n;
    } else {
      if (open) pieces.push_back(current);
      current = {line, n};
      open = true;
    }
  });
  if (open && !current.text.empty()) pieces.push_back(current);
}

// Lengths add up across joins; a join never merges characters because the joints are line
// feeds or the caller's separator.
void splitSection(std::string_view section, std::vector<Piece>& pieces) {
  size_t length = platform::graphemeCount(section);
  if (length <= kMaxPage) {
    pieces.push_back({section, length});
    return;
  }
  Piece current{{}, 0};
  forEachPart(section, "\n\n", [&](std::string_view paragraph) {
    size_t n = platform::graphemeCount(paragraph);
    if (n > kMaxPage) {
      if (!current.text.empty()) pieces.push_back(current);
      current = {{}, 0};
      cutParagraph(paragraph, pieces);
      return;
    }
    size_t joined = current.text.empty() ? n : current.graphemes + 2 + n;
    if (joined <= kMaxPage) {
      if (current.text.empty()) {
        current = {paragraph, n};
      } else {
        current = {spanning(current.text, paragraph), joined};
      }
    } else {
      if (!current.text.empty()) pieces.push_back(current);
      current = {paragraph, n};
    }
  });
  if (!current.text.empty()) pieces.push_back(current);
}

// The pages as runs of pieces: [first, end) of each page.
std::vector<std::pair<size_t, size_t>> layOut(const std::vector<Piece>& pieces,
                                              size_t separatorLength) {
  std::vector<std::pair<size_t, size_t>> pages;
  size_t pageLength = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pages.empty()) {
      pages.push_back({i, i + 1});
      pageLength = pieces[i].graphemes;
    } else if (pageLength + separatorLength + pieces[i].graphemes <= kMaxPage) {
      pages.back().second = i + 1;
      pageLength += separatorLength + pieces[i].graphemes;
    } else {
      pages.push_back({i, i + 1});
      pageLength = pieces[i].graphemes;
    }
  }
  return pages;
}

std::string pageText(const std::vector<Piece>& pieces, std::pair<size_t, size_t> page,
                     const std::string& separator) {
  std::string text;
  for (size_t i = page.first; i < page.second; ++i) {
    if (i > page.first) text += separator;
    text += pieces[i].text;
  }
  return text;
}

std::vector<Piece> piecesOf(const std::vector<std::string>& sections) {
  std::vector<Piece> pieces;
  for (const auto& section : sections) splitSection(section, pieces);
  return pieces;
}

}  // namespace

std::vector<std::string> paginate(const std::vector<std::string>& sections,
                                  const std::string& separator) {
  std::vector<Piece> pieces = piecesOf(sections);
  std::vector<std::string> pages;
  for (const auto& page : layOut(pieces, platform::graphemeCount(separator))) {
    pages.push_back(pageText(pieces, page, separator));
  }
  return pages;
}

namespace {

// The page's text, then blockBreak, then the details with the paging members.
std::string answer(std::string text, int n, int cursor, JSONObject details) {
  int shown = std::clamp(cursor, 1, std::max(1, n));
  if (n >= 2) {
    details["page"] = shown;
    details["pages"] = n;
    if (cursor < n) {
      std::string next = std::to_string(shown + 1);
      details["next_cursor"] = next;
      details["paging"] = "page " + std::to_string(shown) + " of " + std::to_string(n) +
                          ". Call again with the same arguments and cursor \"" + next +
                          "\" for the next page.";
    }
  }
  std::string json;
  try {
    json = JSONValue(std::move(details)).encodePretty();
  } catch (const JSONEncodeError&) {
    json = "{}";
  }
  return text + blockBreak + json;
}

}  // namespace

std::string reply(const std::vector<std::string>& sections, const std::string& separator,
                  int cursor, JSONObject details) {
  std::vector<Piece> pieces = piecesOf(sections);
  std::vector<std::pair<size_t, size_t>> pages = layOut(pieces, platform::graphemeCount(separator));
  int n = static_cast<int>(pages.size());
  int shown = std::clamp(cursor, 1, std::max(1, n));
  std::string text =
      n == 0 ? std::string() : pageText(pieces, pages[static_cast<size_t>(shown - 1)], separator);
  return answer(std::move(text), n, cursor, std::move(details));
}

std::string replyPage(const std::vector<std::string>& pages, int cursor, JSONObject details) {
  int n = static_cast<int>(pages.size());
  int shown = std::clamp(cursor, 1, std::max(1, n));
  std::string text = n == 0 ? std::string() : pages[static_cast<size_t>(shown - 1)];
  return answer(std::move(text), n, cursor, std::move(details));
}

}  // namespace zelk::Paging
