#include "documents/internal/reading_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelk::documents {
namespace {

// A gutter is at least this many font sizes wide. LaTeX parts its two columns by one em and word
// processors by more, while a justified line's word spaces stay well under it; and a gap must
// line up through a whole run of lines to count, which stray wide spaces never do.
constexpr double kMinGutterEms = 0.8;
// Lines a block of columns needs on both sides together (at least two each): fewer are a
// coincidence of short lines, not columns.
constexpr size_t kMinBlockLines = 6;
constexpr size_t kMinColumnLines = 2;
// Prose, unlike a table's cells, runs to several words a line (a two-column page holds six to
// ten), has few words without a letter, and fills most lines to the column's right edge.
constexpr double kMinProseWords = 4;
constexpr double kMaxFigureShare = 0.3;
constexpr double kFullLineSlack = 0.25;  // of the column's width
constexpr double kMinFullLines = 0.5;
// A word space is about a quarter of the font size; a row ends short of its column's edge only
// when the next word and a space would not fit there (allowing another space for the margin
// the rows never quite reach).
constexpr double kSpaceEms = 0.25;
// Columns set side by side share most of their height; a column that starts where another ends
// is a layout of stacked blocks.
constexpr double kMinSharedHeight = 0.5;
// A line under the last column's end, on an earlier column, parted from the line above by more
// than this many font sizes or set in a size this much off the columns' own, is no longer in
// the columns: it is a heading or text below them.
constexpr double kBreakEms = 1.0;
constexpr double kSizeTolerance = 0.15;
// Pages of more lines are left as poppler lays them out, and a page's search for gutters stops
// after this many runs of lines: each run costs up to a pass over the page's words, so a page
// built to hold thousands of distinct gaps can't hold its reader up. Real pages need a few dozen.
constexpr size_t kMaxLines = 2000;
constexpr size_t kMaxRuns = 500;
// Characters a gap in the physical layout spans to be a possible gutter, and lines that must show
// it at one place (two with text on both sides): a gutter of one em is two or three characters.
constexpr size_t kLayoutGapChars = 2;
constexpr int kLayoutGapLines = 3;
constexpr int kLayoutInteriorLines = 2;

struct Interval {
  double a = 0, b = 0;
  double width() const { return b - a; }
  bool overlaps(const Interval& o) const { return a < o.b && o.a < b; }
};

struct Block {
  size_t from = 0, to = 0;        // lines, inclusive
  std::vector<Interval> gutters;  // left to right
};

// One page's lines and the search for its blocks of columns. Not thread-safe; one per page.
class Page {
 public:
  Page(const std::vector<PlacedWord>& words, const std::vector<int>& hosts,
       std::vector<WordLine> lines)
      : words_(words), hosts_(hosts), lines_(std::move(lines)) {
    std::vector<double> sizes;
    for (size_t w = 0; w < words_.size(); ++w) {
      if (hosts_[w] < 0 && words_[w].fontSize > 0) sizes.push_back(words_[w].fontSize);
    }
    em_ = median(sizes, 10);
    minGutter_ = kMinGutterEms * em_;
  }

  std::vector<Block> blocks() {
    std::vector<Block> tried, accepted;
    for (size_t i = 0; i < lines_.size(); ++i) {
      // A gutter shows between the words of one row, or of two rows together where the columns'
      // baselines don't line up (each row then holds one column's line).
      std::vector<Interval> gaps = interiorGaps(i, i);
      if (i + 1 < lines_.size()) {
        std::vector<Interval> paired = interiorGaps(i, i + 1);
        gaps.insert(gaps.end(), paired.begin(), paired.end());
      }
      for (const Interval& gap : gaps) {
        bool seen = std::any_of(tried.begin(), tried.end(), [&](const Block& b) {
          return b.from <= i && i <= b.to && b.gutters[0].overlaps(gap);
        });
        if (seen) continue;
        if (tried.size() >= kMaxRuns) return merged(std::move(accepted));
        Block block = grow(i, gap);
        tried.push_back(block);
        if (trimAndCheck(block)) accepted.push_back(block);
      }
    }
    return merged(std::move(accepted));
  }

  // The lines in reading order: those outside blocks as they stand, each block column by column.
  std::vector<WordLine> ordered(const std::vector<Block>& blocks) const {
    std::vector<WordLine> out;
    size_t next = 0;
    for (const Block& block : blocks) {
      for (; next < block.from; ++next) out.push_back(lines_[next]);
      appendColumns(block, out);
      next = block.to + 1;
    }
    for (; next < lines_.size(); ++next) out.push_back(lines_[next]);
    return out;
  }

 private:
  static double median(std::vector<double> values, double none) {
    if (values.empty()) return none;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  }

  bool isScript(size_t w) const { return hosts_[w] >= 0; }

  // The word whose place decides a word's column: a script goes with its host.
  const PlacedWord& anchor(size_t w) const {
    int h = static_cast<int>(w);
    for (int hops = 0; hops < 5 && hosts_[h] >= 0; ++hops) h = hosts_[h];
    return words_[h];
  }

  // The gaps of at least a gutter's width between the words of lines first to last.
  std::vector<Interval> interiorGaps(size_t first, size_t last) const {
    std::vector<Interval> boxes;
    for (size_t i = first; i <= last; ++i) {
      for (size_t w : lines_[i].words) boxes.push_back({words_[w].left, words_[w].right});
    }
    std::sort(boxes.begin(), boxes.end(),
              [](const Interval& x, const Interval& y) { return x.a < y.a; });
    std::vector<Interval> gaps;
    double reach = boxes.empty() ? 0 : boxes[0].b;
    for (size_t k = 1; k < boxes.size(); ++k) {
      if (boxes[k].a - reach >= minGutter_) gaps.push_back({reach, boxes[k].a});
      reach = std::max(reach, boxes[k].b);
    }
    return gaps;
  }

  // The widest part of g that no word of line i covers.
  Interval widestFree(size_t i, const Interval& g) const {
    std::vector<Interval> covered;
    for (size_t w : lines_[i].words) {
      Interval box{words_[w].left, words_[w].right};
      if (box.overlaps(g)) covered.push_back(box);
    }
    if (covered.empty()) return g;
    std::sort(covered.begin(), covered.end(),
              [](const Interval& x, const Interval& y) { return x.a < y.a; });
    Interval best{g.a, g.a};
    double from = g.a;
    for (const Interval& box : covered) {
      if (box.a - from > best.width()) best = {from, box.a};
      from = std::max(from, box.b);
    }
    if (g.b - from > best.width()) best = {from, g.b};
    return best;
  }

  // The run of lines around line i that a gutter inside gap runs through, narrowed to what
  // they all leave free.
  Block grow(size_t i, Interval gap) const {
    Block block{i, i, {}};
    for (size_t j = i + 1; j < lines_.size(); ++j) {
      Interval free = widestFree(j, gap);
      if (free.width() < minGutter_) break;
      gap = free;
      block.to = j;
    }
    for (size_t j = i; j-- > 0;) {
      Interval free = widestFree(j, gap);
      if (free.width() < minGutter_) break;
      gap = free;
      block.from = j;
    }
    block.gutters = {gap};
    return block;
  }

  size_t columnOf(size_t w, const std::vector<Interval>& gutters) const {
    const PlacedWord& a = anchor(w);
    double middle = (a.left + a.right) / 2;
    size_t c = 0;
    while (c < gutters.size() && middle > gutters[c].a) ++c;
    return c;
  }

  // The block's columns one after another, with the rows of a paragraph joined into one line so
  // that a sentence wrapped at a column's edge (or running on from the foot of one column to the
  // head of the next) reads whole, and no wrapped piece of it repeats another line. A row runs on
  // into the next when the next row's first word would not have fitted after it; a gap taller
  // than a line ends the paragraph, and rows with a column edge inside (a table's) stand alone.
  void appendColumns(const Block& block, std::vector<WordLine>& out) const {
    struct Row {
      WordLine line;
      double right;  // the right edge of its column
      bool edge;     // holds a column edge
    };
    std::vector<Row> rows;
    for (size_t c = 0; c <= block.gutters.size(); ++c) {
      size_t first = rows.size();
      double right = 0;
      for (size_t k = block.from; k <= block.to; ++k) {
        std::optional<WordLine> line = fragment(k, block.gutters, c);
        if (!line) continue;
        right = std::max(right, reach(*line));
        bool edge = hasColumnEdge(*line);
        rows.push_back({std::move(*line), 0, edge});
      }
      for (size_t r = first; r < rows.size(); ++r) rows[r].right = right;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      Row& row = rows[r];
      if (r > 0 && !out.empty() &&
          runsOn(rows[r - 1].line, rows[r - 1].right, rows[r - 1].edge, out.back(), row.line,
                 row.edge)) {
        WordLine& paragraph = out.back();
        paragraph.words.insert(paragraph.words.end(), row.line.words.begin(), row.line.words.end());
        paragraph.inOrder = true;
        paragraph.lastTop = row.line.top;
        paragraph.bottom = row.line.bottom;
        continue;
      }
      out.push_back(row.line);  // a copy: the next row looks back at this one
    }
  }

  // Whether `next` goes on the paragraph whose last row is `last` (so far `paragraph`).
  bool runsOn(const WordLine& last, double right, bool lastEdge, const WordLine& paragraph,
              const WordLine& next, bool nextEdge) const {
    if (lastEdge || nextEdge || next.words.empty()) return false;
    // Below the last row, within a line's height; or at the head of the next column.
    double height = last.bottom - last.top;
    bool below = next.top > last.top;
    if (below && next.top - paragraph.bottom > height * kWideGapEms) return false;
    const PlacedWord& first = words_[next.words.front()];
    // A heading set in another size starts a paragraph of its own.
    double size = 0;
    for (size_t w : last.words) {
      if (!isScript(w)) size = words_[w].fontSize;
    }
    if (std::abs(first.fontSize - size) > kSizeTolerance * size) return false;
    // Within a fraction of a space of the edge: the real margin is a little past the farthest
    // row's end, and the real space a little wider than a quarter of the size.
    double space = kSpaceEms * first.fontSize;
    return reach(last) + 2 * space + (first.right - first.left) > right;
  }

  double reach(const WordLine& row) const {
    double r = 0;
    for (size_t w : row.words) r = std::max(r, words_[w].right);
    return r;
  }

  // Whether the row (words left to right) holds a column edge: a wide gap between its two words,
  // or wide gaps that are at most half its gaps. A justified row's spaces are all stretched alike.
  bool hasColumnEdge(const WordLine& row) const {
    size_t gaps = 0, wide = 0;
    for (size_t k = 1; k < row.words.size(); ++k) {
      const PlacedWord& before = words_[row.words[k - 1]];
      const PlacedWord& word = words_[row.words[k]];
      ++gaps;
      if (word.left - before.right > kWideGapEms * std::max(before.fontSize, word.fontSize)) {
        ++wide;
      }
    }
    return wide > 0 && (gaps == 1 || 2 * wide <= gaps);
  }

  // Line k's words in column c, left to right, or nullopt when it has none there.
  std::optional<WordLine> fragment(size_t k, const std::vector<Interval>& gutters, size_t c) const {
    WordLine piece;
    bool boxed = false;
    for (size_t w : lines_[k].words) {
      if (columnOf(w, gutters) != c) continue;
      piece.words.push_back(w);
      if (isScript(w)) continue;
      const PlacedWord& word = words_[w];
      piece.top = boxed ? std::min(piece.top, word.top) : word.top;
      piece.bottom = boxed ? std::max(piece.bottom, word.bottom) : word.bottom;
      boxed = true;
    }
    if (piece.words.empty()) return std::nullopt;
    std::sort(piece.words.begin(), piece.words.end(),
              [&](size_t a, size_t b) { return words_[a].left < words_[b].left; });
    if (!boxed) {
      piece.top = lines_[k].top;
      piece.bottom = lines_[k].bottom;
    }
    piece.middle = (piece.top + piece.bottom) / 2;
    return piece;
  }

  bool hasWordIn(size_t k, const std::vector<Interval>& gutters, size_t c) const {
    return std::any_of(lines_[k].words.begin(), lines_[k].words.end(),
                       [&](size_t w) { return columnOf(w, gutters) == c; });
  }

  double lineSize(size_t k) const {
    double size = 0;
    for (size_t w : lines_[k].words) {
      if (!isScript(w)) size = std::max(size, words_[w].fontSize);
    }
    return size;
  }

  // Narrows the block to the lines of its columns and tells whether they hold prose columns.
  bool trimAndCheck(Block& block) const {
    const size_t last = block.gutters.size();
    // Lines above the first column's start (a right-aligned date over the columns) stay above.
    while (block.from < block.to && !hasWordIn(block.from, block.gutters, 0)) ++block.from;
    // Under the last column's end, the earlier columns may run on (pdfkit fills the left column
    // first); a gap or a change of size there ends the block.
    size_t lastEnd = block.to;
    while (lastEnd > block.from && !hasWordIn(lastEnd, block.gutters, last)) --lastEnd;
    std::vector<double> sizes;
    for (size_t k = block.from; k <= lastEnd; ++k) {
      for (size_t w : lines_[k].words) {
        if (!isScript(w)) sizes.push_back(words_[w].fontSize);
      }
    }
    double body = median(sizes, em_);
    for (size_t k = lastEnd + 1; k <= block.to; ++k) {
      double gap = lines_[k].top - lines_[k - 1].bottom;
      double size = lineSize(k);
      if (gap > kBreakEms * body || size > body * (1 + kSizeTolerance) ||
          size < body * (1 - kSizeTolerance)) {
        block.to = k - 1;
        break;
      }
    }
    return areProseColumns(block);
  }

  bool areProseColumns(const Block& block) const {
    size_t total = 0;
    double previousTop = 0, previousBottom = 0;
    for (size_t c = 0; c <= block.gutters.size(); ++c) {
      std::vector<WordLine> pieces;
      for (size_t k = block.from; k <= block.to; ++k) {
        if (std::optional<WordLine> piece = fragment(k, block.gutters, c)) {
          pieces.push_back(std::move(*piece));
        }
      }
      if (pieces.size() < kMinColumnLines) return false;
      total += pieces.size();
      size_t wordCount = 0, figures = 0, full = 0;
      double left = 0, right = 0;
      bool first = true;
      for (const WordLine& piece : pieces) {
        for (size_t w : piece.words) {
          if (isScript(w)) continue;
          ++wordCount;
          const std::string& text = words_[w].text;
          bool letter = std::any_of(text.begin(), text.end(), [](char ch) {
            auto u = static_cast<unsigned char>(ch);
            return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80;
          });
          if (!letter) ++figures;
          left = first ? words_[w].left : std::min(left, words_[w].left);
          right = first ? words_[w].right : std::max(right, words_[w].right);
          first = false;
        }
      }
      if (static_cast<double>(wordCount) < kMinProseWords * static_cast<double>(pieces.size()) ||
          static_cast<double>(figures) > kMaxFigureShare * static_cast<double>(wordCount)) {
        return false;
      }
      double slack = kFullLineSlack * (right - left);
      for (const WordLine& piece : pieces) {
        double reach = 0;
        for (size_t w : piece.words) reach = std::max(reach, words_[w].right);
        if (reach >= right - slack) ++full;
      }
      if (static_cast<double>(full) < kMinFullLines * static_cast<double>(pieces.size())) {
        return false;
      }
      // Side by side with the column before it.
      double top = pieces.front().top, bottom = pieces.back().bottom;
      if (c > 0) {
        double shared = std::min(bottom, previousBottom) - std::max(top, previousTop);
        double shorter = std::min(bottom - top, previousBottom - previousTop);
        if (shared < kMinSharedHeight * shorter) return false;
      }
      previousTop = top;
      previousBottom = bottom;
    }
    return total >= kMinBlockLines;
  }

  bool compatible(size_t k, const std::vector<Interval>& gutters) const {
    for (size_t w : lines_[k].words) {
      Interval box{words_[w].left, words_[w].right};
      for (const Interval& g : gutters) {
        if (box.overlaps(g)) return false;
      }
    }
    return true;
  }

  // Blocks that share lines: gutters side by side through all their lines make one block of
  // more columns (three columns give two gutters); otherwise the block of more lines wins.
  std::vector<Block> merged(std::vector<Block> blocks) const {
    bool changed = true;
    while (changed) {
      changed = false;
      for (size_t x = 0; x < blocks.size() && !changed; ++x) {
        for (size_t y = x + 1; y < blocks.size() && !changed; ++y) {
          Block& a = blocks[x];
          Block& b = blocks[y];
          if (a.to < b.from || b.to < a.from) continue;
          changed = true;
          Block joined{std::min(a.from, b.from), std::max(a.to, b.to), a.gutters};
          bool apart = true;
          for (const Interval& g : b.gutters) {
            for (const Interval& h : a.gutters) apart = apart && !g.overlaps(h);
            joined.gutters.push_back(g);
          }
          std::sort(joined.gutters.begin(), joined.gutters.end(),
                    [](const Interval& p, const Interval& q) { return p.a < q.a; });
          bool fits = apart;
          for (size_t k = joined.from; fits && k <= joined.to; ++k) {
            fits = compatible(k, joined.gutters);
          }
          if (fits && areProseColumns(joined)) {
            a = joined;
          } else if (b.to - b.from > a.to - a.from) {
            a = b;
          }
          blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(y));
        }
      }
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& p, const Block& q) { return p.from < q.from; });
    return blocks;
  }

  const std::vector<PlacedWord>& words_;
  const std::vector<int>& hosts_;
  std::vector<WordLine> lines_;
  double em_ = 10;
  double minGutter_ = 8;
};

size_t utf8Length(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool mayHoldColumns(std::string_view layout) {
  // Per character position: lines where a wide gap with text after it covers it, and of those
  // the lines with text before it too.
  std::vector<int> gapLines, interiorLines;
  for (size_t start = 0; start <= layout.size();) {
    size_t end = layout.find('\n', start);
    if (end == std::string_view::npos) end = layout.size();
    std::string_view line = layout.substr(start, end - start);
    start = end + 1;
    size_t column = 0;
    bool textBefore = false;
    for (size_t i = 0; i < line.size();) {
      if (line[i] != ' ') {
        size_t next = line.find(' ', i);
        if (next == std::string_view::npos) next = line.size();
        column += utf8Length(line.substr(i, next - i));
        i = next;
        textBefore = true;
        continue;
      }
      size_t next = line.find_first_not_of(' ', i);
      if (next == std::string_view::npos) break;  // spaces at the end are no gap
      size_t run = next - i;
      if (run >= kLayoutGapChars && line.substr(next).find_first_not_of(" \f\r") != line.npos) {
        if (gapLines.size() < column + run) {
          gapLines.resize(column + run, 0);
          interiorLines.resize(column + run, 0);
        }
        for (size_t c = column; c < column + run; ++c) {
          ++gapLines[c];
          if (textBefore) ++interiorLines[c];
        }
      }
      column += run;
      i = next;
    }
  }
  for (size_t c = 0; c < gapLines.size(); ++c) {
    if (gapLines[c] >= kLayoutGapLines && interiorLines[c] >= kLayoutInteriorLines) return true;
  }
  return false;
}

std::optional<std::string> readingOrderText(const std::vector<PlacedWord>& words, bool scripts) {
  if (words.empty() || words.size() > kMaxPlacedWords) return std::nullopt;
  std::vector<int> hosts = scriptHosts(words);
  scripts = scripts && std::any_of(hosts.begin(), hosts.end(), [](int h) { return h >= 0; });
  std::vector<WordLine> lines = wordLines(words, hosts);
  std::vector<Block> blocks;
  Page page(words, hosts, lines);
  if (lines.size() <= kMaxLines) blocks = page.blocks();
  if (blocks.empty()) {
    if (!scripts) return std::nullopt;
    return linesText(words, hosts, std::move(lines));
  }
  return linesText(words, hosts, page.ordered(blocks));
}

}  // namespace zelk::documents
