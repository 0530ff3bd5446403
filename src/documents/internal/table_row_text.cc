/*
 * Collects one table row's cells as the caller feeds text through startRow, startCell, append,
 * separate, endCell and endRow, then joins the trimmed cells with tabs when the row ends.
 */
#include "documents/internal/table_row_text.h"

#include "documents/text_util.h"

namespace zelk::documents {

void TableRowText::startRow() {
  cells_.clear();
  cell_.clear();
  inCell_ = false;
  needsSpace_ = false;
}

void TableRowText::startCell() {
  cell_.clear();
  inCell_ = true;
  needsSpace_ = false;
}

void TableRowText::append(std::string_view text) {
  for (char c : text) {
    // A tab or line feed inside a cell would read as a cell or row boundary.
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = ' ';
    if (needsSpace_) {
      // cell_ cannot be empty here, because separate sets needsSpace_ only on a non-empty cell; a
      // space already on either side is not doubled.
      if (cell_.back() != ' ' && c != ' ') cell_.push_back(' ');
      needsSpace_ = false;
    }
    cell_.push_back(c);
  }
}

void TableRowText::endCell(size_t extraEmpty) {
  cells_.emplace_back(trimWhitespace(cell_));
  cells_.resize(cells_.size() + extraEmpty);
  cell_.clear();
  inCell_ = false;
  needsSpace_ = false;
}

std::optional<std::string> TableRowText::endRow() {
  if (inCell_ || !cell_.empty()) endCell();
  if (cells_.empty()) return std::nullopt;
  std::string line;
  for (size_t i = 0; i < cells_.size(); ++i) {
    if (i) line.push_back('\t');
    line += cells_[i];
  }
  cells_.clear();
  return line;
}

}  // namespace zelk::documents
