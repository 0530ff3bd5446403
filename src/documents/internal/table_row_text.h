// One table row as one line of text, shared by the Word and presentation readers: a row kept on
// one line keeps its label beside its figures, and repeated figures stay in their own rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::documents {

// Cells are joined by single tabs (empty cells kept as empty fields); the pieces of one cell
// (paragraphs, line breaks, a nested table's cells) by single spaces. Not thread-safe.
class TableRowText {
 public:
  void startRow();
  void startCell();
  // Text of the current cell; tabs and line breaks in it become spaces.
  void append(std::string_view text);
  // Ends a piece of the cell: the next text follows one space.
  void separate() { needsSpace_ = !cell_.empty(); }
  // Ends the cell, trimmed of white space, followed by extraEmpty empty fields.
  void endCell(size_t extraEmpty = 0);
  // Ends the row (and a cell left open); its line without a line feed, or nullopt when the row
  // had no cell.
  std::optional<std::string> endRow();
  bool inCell() const { return inCell_; }

 private:
  std::vector<std::string> cells_;
  std::string cell_;
  bool inCell_ = false;
  bool needsSpace_ = false;
};

}  // namespace zelk::documents
