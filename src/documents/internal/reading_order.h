// Columns of text in reading order. poppler's physical layout reads a page row by row across
// its whole width, which keeps a table's label beside its amount but cuts through columns of
// prose set side by side; from the words' boxes such columns are found (a vertical gutter of
// white space through a run of lines, with prose on every side of it) and read one after another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/internal/script_lines.h"

namespace zelk::documents {

// Whether a physical layout may hold columns: a wide gap at the same place on several lines.
// Cheap, so that only such pages pay for their words' boxes; tables pass it too.
bool mayHoldColumns(std::string_view layout);

// The page's text with each block of prose columns read column after column, left to right;
// the lines above, between and below such blocks (titles, headings, table rows) stay whole and in
// place, and scripts sit on their hosts' lines as in linesWithScripts. Every word is kept once.
// A page without columns is rebuilt only when `scripts` (its layout may hold scripts) and it has
// some. nullopt when it is not rebuilt (its physical layout is then right), or has more words
// than kMaxPlacedWords.
std::optional<std::string> readingOrderText(const std::vector<PlacedWord>& words,
                                            bool scripts = true);

}  // namespace zelk::documents
