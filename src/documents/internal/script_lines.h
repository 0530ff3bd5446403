// Superscripts and subscripts on their baseline's line. poppler's physical layout puts a raised
// or lowered small word (a footnote mark, "m³", "CO₂") on a line of its own, above or below the
// row it belongs to; from the words' boxes and sizes the row is rebuilt with them in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::documents {

// One word of a page's text layer, in points with y growing downwards.
struct PlacedWord {
  std::string text;  // UTF-8
  double left = 0, right = 0, top = 0, bottom = 0;
  double fontSize = 0;
};

// Whether a physical layout may hold a script set apart: a line of nothing but short tokens
// right above or below another line. Cheap, so that only such pages pay for their words' boxes.
bool mayHoldScripts(std::string_view layout);

// The page's lines with every script on the line of the word it is attached to, words left to
// right, a wide gap as two spaces and paragraphs parted by an empty line; nullopt when no word is
// a script (the physical layout is then right as it is).
std::optional<std::string> linesWithScripts(const std::vector<PlacedWord>& words);

// The pieces linesWithScripts is built from, for readers that order the lines otherwise.

// Pages with more words than this are left as poppler lays them out (the script search is
// quadratic).
inline constexpr size_t kMaxPlacedWords = 20000;

// For each word, the word it is a script of, or -1.
std::vector<int> scriptHosts(const std::vector<PlacedWord>& words);

// A row of words on one baseline, as indices into the page's words (its scripts included); top,
// bottom and middle are those of its own words, without the scripts.
struct WordLine {
  std::vector<size_t> words;
  double top = 0, bottom = 0, middle = 0;
  // Set for a paragraph whose rows were joined into one line: the words are in reading order
  // already, and lastTop is the top of its last row (the gap below is measured from that row).
  bool inOrder = false;
  double lastTop = 0;
};

// A gap between words wider than this many font sizes is a column edge: linesText writes it as
// two spaces, which the reader turns into a tab.
inline constexpr double kWideGapEms = 0.8;

// The rows top to bottom: a word joins the row whose middle band holds its own middle, and each
// script joins its host's row.
std::vector<WordLine> wordLines(const std::vector<PlacedWord>& words,
                                const std::vector<int>& hosts);

// The rows' text in the order given: words left to right (as given when inOrder), a wide gap as
// two spaces, and an empty line before a row that stands well below the one before it.
std::string linesText(const std::vector<PlacedWord>& words, const std::vector<int>& hosts,
                      std::vector<WordLine> lines);

}  // namespace zelk::documents
