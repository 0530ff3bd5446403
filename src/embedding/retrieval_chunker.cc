// Section splitting and retrieval chunking (chunker version 2).
#include "embedding/retrieval_chunker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/unicode.h"

namespace zelk {
namespace {

// Code point at byte i (advancing i); ill-formed bytes read as U+FFFD.
UChar32 nextScalar(std::string_view s, size_t& i) {
  // U8_NEXT moves pos past one code point, or past the ill-formed bytes, and sets c negative for
  // ill-formed input.
  UChar32 c;
  int32_t pos = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, int32_t(s.size()), c);
  i = size_t(pos);
  return c < 0 ? 0xFFFD : c;
}

// Moves end back to the first byte of the code point just before it.
UChar32 previousScalar(std::string_view s, size_t& end) {
  UChar32 c;
  int32_t pos = int32_t(end);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  end = size_t(pos);
  return c < 0 ? 0xFFFD : c;
}

// Strips one code point at a time from each end; the back loop stops at begin, so a fully stripped
// string gives an empty view.
template <typename Pred>
std::string_view trimBy(std::string_view s, Pred strip) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!strip(nextScalar(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t prev = end;
    if (!strip(previousScalar(s, prev))) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

// Spaces and tabs: the space separators and U+0009.
std::string_view trimSpaces(std::string_view s) {
  return trimBy(s, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

// White space and line breaks (the Unicode White_Space property).
std::string_view trimWhite(std::string_view s) {
  return trimBy(s, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): "né" is 3 bytes and 2 scalars.
size_t scalarCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t commaCount(std::string_view s) { return size_t(std::count(s.begin(), s.end(), ',')); }

// Always returns at least one line; a trailing newline gives a final empty line, e.g. "a\nb\n"
// gives "a", "b", "". A carriage return stays on its line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      return lines;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// A heading starts with '#' after spaces and tabs, or passes the all-caps test.
bool isHeadingLine(std::string_view line) {
  std::string_view trimmed = trimSpaces(line);
  return (!trimmed.empty() && trimmed.front() == '#') || SmartSelect::isAllCapsHeading(trimmed);
}

}  // namespace

bool SmartSelect::isAllCapsHeading(std::string_view line) {
  std::string_view trimmed = trimSpaces(line);
  if (platform::graphemeCount(trimmed) < 3) return false;
  size_t letters = 0;
  for (size_t i = 0; i < trimmed.size();) {
    UChar32 c = nextScalar(trimmed, i);
    // Digits and punctuation are skipped, so "FAQ 2" passes (3 upper-case letters) and "Intro"
    // fails on its first lower-case letter.
    if (!u_isalpha(c)) continue;
    int8_t type = u_charType(c);
    if (type != U_UPPERCASE_LETTER && type != U_TITLECASE_LETTER) return false;
    ++letters;
  }
  return letters >= 3;
}

std::vector<std::string> SmartSelect::splitIntoSections(std::string_view text) {
  std::vector<std::string> sections;
  std::vector<std::string> current;
  // Joined lines are trimmed; a section that trims to nothing is dropped below.
  auto close = [&] {
    if (current.empty()) return;
    sections.emplace_back(trimWhite(join(current, "\n")));
    current.clear();
  };
  for (std::string& line : splitLines(text)) {
    // A heading opens a new section only when lines have accumulated, so a heading stays at the
    // top of the section it opens.
    if (!current.empty() && isHeadingLine(line)) close();
    current.push_back(std::move(line));
  }
  close();

  std::vector<std::string> out;
  for (std::string& section : sections) {
    // Long sections are cut at "\n\n"; pieces are kept untrimmed, and only blank ones are dropped.
    if (platform::graphemeCount(section) >= 2001) {
      size_t pos = 0;
      // pos steps past each separator; after the last piece it reaches size + 2 and the loop ends.
      // "a\n\n\nb" gives "a" and "\nb".
      while (pos <= section.size()) {
        size_t end = section.find("\n\n", pos);
        if (end == std::string::npos) end = section.size();
        std::string_view piece = std::string_view(section).substr(pos, end - pos);
        if (!trimWhite(piece).empty()) out.emplace_back(piece);
        pos = end + 2;
      }
    } else if (!trimWhite(section).empty()) {
      out.push_back(std::move(section));
    }
  }
  return out;
}

// Only '#' lines start a block here, not all-caps lines; text before the first heading forms a
// block with an empty header.
std::vector<RetrievalChunker::Block> RetrievalChunker::splitBlocks(std::string_view text) {
  std::vector<Block> blocks;
  Block current;
  auto keep = [&] {
    if (!current.header.empty() || !current.body.empty()) blocks.push_back(std::move(current));
    current = Block{};
  };
  for (std::string& line : splitLines(text)) {
    std::string_view trimmed = trimSpaces(line);
    if (!trimmed.empty() && trimmed.front() == '#') {
      keep();
      current.header = std::string(trimmed);
    } else {
      current.body.push_back(std::move(line));
    }
  }
  keep();
  return blocks;
}

// On non-blank lines: at least minRows of them, at least frac with minDelims or more commas, and
// at least frac within 2 commas of the median. Counts 3, 3, 3, 0 give 0.75 delimited, median 3 and
// 0.75 near, so a grid.
bool RetrievalChunker::looksGrid(const std::vector<std::string>& lines, size_t minRows, double frac,
                                 size_t minDelims) {
  std::vector<size_t> counts;
  for (const std::string& line : lines) {
    if (!trimSpaces(line).empty()) counts.push_back(commaCount(line));
  }
  if (counts.size() < minRows) return false;
  const double n = double(counts.size());
  size_t delimited =
      size_t(std::count_if(counts.begin(), counts.end(), [&](size_t c) { return c >= minDelims; }));
  if (double(delimited) / n < frac) return false;
  std::vector<size_t> sorted = counts;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this takes the upper of the two middle values.
  const size_t median = sorted[sorted.size() / 2];
  size_t near = size_t(std::count_if(counts.begin(), counts.end(), [&](size_t c) {
    return (c > median ? c - median : median - c) <= 2;
  }));
  return double(near) / n >= frac;
}

std::vector<std::string> RetrievalChunker::rowWindows(const std::vector<std::string>& lines,
                                                      const std::vector<std::string>& headerLines,
                                                      size_t size) {
  std::vector<std::string> kept;
  for (const std::string& h : headerLines) {
    if (!h.empty()) kept.push_back(h);
  }
  const std::string prefix = kept.empty() ? "" : join(kept, "\n") + "\n";
  std::vector<std::string> windows;
  std::vector<std::string> window;
  size_t running = 0;
  for (const std::string& line : lines) {
    size_t n = scalarCount(line);
    // A window closes before a line that would push it past size, but never while empty, so a
    // single over-long line gets a window of its own. running adds 1 per line for its newline and
    // leaves out the prefix: with size 10 and three 4-scalar lines, the third starts a new window.
    if (!window.empty() && running + n > size) {
      windows.push_back(prefix + join(window, "\n"));
      window.clear();
      running = 0;
    }
    window.push_back(line);
    running += n + 1;
  }
  if (!window.empty()) windows.push_back(prefix + join(window, "\n"));
  return windows;
}

// Trimmed passages under 120 graphemes are gathered and put, joined by newlines, before the next
// long passage; shorts left at the end are added after the last passage, or stand alone when there
// is none.
std::vector<std::string> RetrievalChunker::joinShort(const std::vector<std::string>& passages) {
  std::vector<std::string> out;
  std::string pending;
  for (const std::string& passage : passages) {
    std::string_view trimmed = trimWhite(passage);
    if (trimmed.empty()) continue;
    if (platform::graphemeCount(trimmed) >= 120) {
      if (!pending.empty()) {
        out.push_back(pending + "\n" + passage);
        pending.clear();
      } else {
        out.push_back(passage);
      }
    } else {
      if (!pending.empty()) pending += "\n";
      pending += trimmed;
    }
  }
  if (!pending.empty()) {
    if (out.empty())
      out.push_back(pending);
    else
      out.back() += "\n" + pending;
  }
  return out;
}

std::vector<std::string> RetrievalChunker::chunk(std::string_view text) const {
  std::vector<std::string> passages;
  for (const Block& block : splitBlocks(text)) {
    if (looksGrid(block.body)) {
      // The first non-blank line with two or more commas is the header row; body lines before it
      // go into no window.
      size_t headerRow = block.body.size();
      for (size_t i = 0; i < block.body.size(); ++i) {
        if (!trimSpaces(block.body[i]).empty() && commaCount(block.body[i]) >= 2) {
          headerRow = i;
          break;
        }
      }
      std::vector<std::string> rows;
      std::string headerText;
      if (headerRow < block.body.size()) {
        headerText = block.body[headerRow];
        rows.assign(block.body.begin() + long(headerRow) + 1, block.body.end());
      } else {
        rows = block.body;
      }
      // Each window repeats the block's heading and the header row; rowWindows leaves out empty
      // ones, and tableWindow is measured in scalars.
      for (std::string& w : rowWindows(rows, {block.header, headerText}, size_t(tableWindow))) {
        passages.push_back(std::move(w));
      }
      continue;
    }
    // The heading is put back on top so that section splitting, which also cuts at all-caps lines,
    // keeps it with its text.
    std::string blockText = block.header.empty() ? "" : block.header + "\n";
    blockText += join(block.body, "\n");
    for (std::string& section : SmartSelect::splitIntoSections(blockText)) {
      // An over-long section is cut into line windows with no repeated header.
      if (scalarCount(section) > size_t(sectionLimit)) {
        for (std::string& w : rowWindows(splitLines(section), {}, size_t(sectionLimit))) {
          passages.push_back(std::move(w));
        }
      } else {
        passages.push_back(std::move(section));
      }
    }
  }
  // Short passages are merged across block boundaries as well.
  return joinShort(passages);
}

}  // namespace zelk
