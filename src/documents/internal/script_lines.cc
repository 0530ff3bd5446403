#include "documents/internal/script_lines.h"

#include <algorithm>
#include <cmath>

namespace zelk::documents {
namespace {

// A footnote mark or exponent: "a", "1", "2,3", "(a)", "*".
constexpr size_t kScriptTokenBytes = 4;
// A list or range of note numbers set as one script: "1,3,4", "10–16", "4,5,10".
constexpr size_t kScriptListBytes = 16;
// A script is at most this fraction of its host's size...
constexpr double kScriptSizeRatio = 0.8;
// ...its middle sits at least this many host sizes off the host's middle...
constexpr double kScriptOffset = 0.15;
// ...and it touches the host: no gap wider than this many host sizes.
constexpr double kScriptGap = 0.3;
// A gap between a script and a word narrower than this many font sizes is no space at all.
constexpr double kGlueGap = 0.1;

double middle(const PlacedWord& w) { return (w.top + w.bottom) / 2; }

// A line of nothing but short tokens, set apart as a script is: indented (it stands over the
// end of the word it belongs to) or with wide gaps between its tokens. A paragraph's last line
// of short words starts at the margin with single spaces, and is not one.
bool isShortTokenLine(std::string_view line) {
  size_t tokens = 0;
  bool apart = line.starts_with("  ") || line.find("   ") != line.npos;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\f' || line[i] == '\r') {
      ++i;
      continue;
    }
    size_t end = line.find_first_of(" \f\r", i);
    if (end == std::string_view::npos) end = line.size();
    if (end - i > kScriptTokenBytes) return false;
    ++tokens;
    i = end;
  }
  return tokens > 0 && apart;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \f\r") == line.npos; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The word w is attached to as a script, or -1.
int hostOf(const std::vector<PlacedWord>& words, size_t w) {
  const PlacedWord& s = words[w];
  for (size_t h = 0; h < words.size(); ++h) {
    const PlacedWord& host = words[h];
    if (h == w || !(s.fontSize <= host.fontSize * kScriptSizeRatio)) continue;
    double gap = std::max(s.left - host.right, host.left - s.right);
    if (gap > host.fontSize * kScriptGap) continue;
    if (s.bottom <= host.top || s.top >= host.bottom) continue;  // no vertical overlap
    if (std::abs(middle(s) - middle(host)) < host.fontSize * kScriptOffset) continue;
    return static_cast<int>(h);
  }
  return -1;
}

// A word short enough to be a script, or a longer run of note numbers ("1,3,4", "10–16").
bool mayBeScript(std::string_view text) {
  if (text.size() <= kScriptTokenBytes) return true;
  if (text.size() > kScriptListBytes) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

bool mayHoldScripts(std::string_view layout) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= layout.size();) {
    size_t end = layout.find('\n', start);
    if (end == std::string_view::npos) end = layout.size();
    lines.push_back(layout.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isShortTokenLine(lines[i])) continue;
    bool above = i > 0 && !isBlank(lines[i - 1]) && !isShortTokenLine(lines[i - 1]);
    bool below = i + 1 < lines.size() && !isBlank(lines[i + 1]) && !isShortTokenLine(lines[i + 1]);
    if (above || below) return true;
  }
  return false;
}

std::vector<int> scriptHosts(const std::vector<PlacedWord>& words) {
  std::vector<int> host(words.size(), -1);
  for (size_t w = 0; w < words.size(); ++w) {
    if (!mayBeScript(words[w].text)) continue;
    host[w] = hostOf(words, w);
  }
  return host;
}

std::vector<WordLine> wordLines(const std::vector<PlacedWord>& words,
                                const std::vector<int>& host) {
  // Lines of the words on their own baselines, top to bottom: a word joins the line whose
  // middle band holds its own middle.
  std::vector<size_t> order;
  for (size_t w = 0; w < words.size(); ++w) {
    if (host[w] < 0) order.push_back(w);
  }
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return middle(words[a]) < middle(words[b]); });
  std::vector<WordLine> lines;
  std::vector<int> lineOf(words.size(), -1);
  for (size_t w : order) {
    const PlacedWord& word = words[w];
    if (lines.empty() ||
        middle(word) > lines.back().middle + (lines.back().bottom - lines.back().top) / 2) {
      lines.push_back({{}, word.top, word.bottom, middle(word)});
    }
    WordLine& line = lines.back();
    line.words.push_back(w);
    line.top = std::min(line.top, word.top);
    line.bottom = std::max(line.bottom, word.bottom);
    lineOf[w] = static_cast<int>(lines.size() - 1);
  }
  for (size_t w = 0; w < words.size(); ++w) {
    if (host[w] < 0) continue;
    // A script of a script follows its host's host.
    int h = host[w];
    for (int hops = 0; hops < 4 && host[h] >= 0; ++hops) h = host[h];
    if (lineOf[h] >= 0) lines[lineOf[h]].words.push_back(w);
  }
  return lines;
}

std::string linesText(const std::vector<PlacedWord>& words, const std::vector<int>& host,
                      std::vector<WordLine> lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    WordLine& line = lines[i];
    if (i > 0) {
      const WordLine& previous = lines[i - 1];
      out += '\n';
      double height = previous.bottom - (previous.inOrder ? previous.lastTop : previous.top);
      if (line.top - previous.bottom > height * kWideGapEms) out += '\n';
    }
    if (!line.inOrder) {
      std::sort(line.words.begin(), line.words.end(),
                [&](size_t a, size_t b) { return words[a].left < words[b].left; });
    }
    for (size_t k = 0; k < line.words.size(); ++k) {
      const PlacedWord& word = words[line.words[k]];
      if (k > 0) {
        const PlacedWord& before = words[line.words[k - 1]];
        double size = std::max(word.fontSize, before.fontSize);
        double gap = word.left - before.right;
        bool script = host[line.words[k]] >= 0 || host[line.words[k - 1]] >= 0;
        // A mark glued to a figure stays apart from it, so that "95.97" and its note "1"
        // never read as 95.971.
        bool digits = !before.text.empty() && !word.text.empty() && isDigit(before.text.back()) &&
                      isDigit(word.text.front());
        // In a joined paragraph the next row (or column) goes on after one space, or after a
        // line break where the row ends with a hyphen: the optimizer joins a word hyphenated
        // there, and the reader never merges words itself.
        bool nextRow = line.inOrder && (word.top >= before.bottom || word.bottom <= before.top);
        // A joined paragraph has no column edges: its wide gaps are a justified row's spaces.
        if (nextRow) {
          out += before.text.ends_with('-') ? '\n' : ' ';
        } else if (gap > size * kWideGapEms && !line.inOrder) {
          out += "  ";
        } else if (gap > size * kGlueGap || !script || digits) {
          out += ' ';
        }
      }
      out += word.text;
    }
  }
  return out;
}

std::optional<std::string> linesWithScripts(const std::vector<PlacedWord>& words) {
  if (words.size() > kMaxPlacedWords) return std::nullopt;
  std::vector<int> host = scriptHosts(words);
  if (std::all_of(host.begin(), host.end(), [](int h) { return h < 0; })) return std::nullopt;
  return linesText(words, host, wordLines(words, host));
}

}  // namespace zelk::documents
