// The Word reader: the running text of the main document, with paragraphs, line breaks and tabs
// kept, and each table row on one line with its cells separated by tabs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/internal/table_row_text.h"
#include "documents/xml_stream.h"

namespace zelk {

// How a document numbers its footnote or endnote marks (w:numFmt).
enum class NoteNumbering { decimal, lowerRoman, upperRoman, lowerLetter, upperLetter };

// Collects the text runs of a WordprocessingML part. Outside tables a paragraph ends with a line
// feed; a table row is one line: its cells joined by tabs, empty cells kept as empty fields, a
// cell's paragraphs and line breaks (and any nested table's text) joined by single spaces. A
// footnote or endnote reference is written as its mark in brackets ("[1]", "[ii]"), numbered in
// the order of the references as Word numbers them; a custom mark stands in the text already.
class WordXMLParser : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override;
  void endElement(std::string_view name) override;
  void characters(std::string_view text) override;
  // Writes out a table row the parse left open (the XML ended at a fault inside a table).
  void finish();

  // One footnote or endnote reference, in the order met.
  struct NoteReference {
    bool endnote = false;
    std::string id;     // w:id, which names the note in the notes part
    std::string label;  // the mark as the text shows it, without brackets; custom marks' text
  };

  std::string buffer;
  bool inTextRun = false;
  // Set before the parse: how each kind of note is numbered.
  NoteNumbering footnoteNumbering = NoteNumbering::decimal;
  NoteNumbering endnoteNumbering = NoteNumbering::lowerRoman;
  std::vector<NoteReference> references;

 private:
  void endRow();
  void append(std::string_view text);
  void noteReference(bool endnote, const char** attributes);

  int footnotes_ = 0, endnotes_ = 0;  // numbered references so far
  int runDepth_ = 0;                  // open w:r elements
  // The reference whose custom mark is the text of the run that holds it, if any.
  std::optional<size_t> customMark_;

  int tableDepth_ = 0;   // open w:tbl elements; above 1 inside a nested table
  size_t cellSpan_ = 1;  // the outer cell's w:gridSpan
  bool inTabStops_ = false;
  documents::TableRowText row_;
};

namespace DOCXParser {
// The main document's text, then, when it has any, its footnotes and endnotes under a line
// "Notes", one per line after its mark ("[1] ..."), in the order the body refers to them
// (footnotes first); notes that no reference names follow without a mark. Separator and
// continuation notes are left out. Throws ParseError::parseFailure("Failed to read DOCX") when
// the main part can't be read, or with the unpacked-size limit's message; a notes part that
// can't be read leaves its notes out.
std::string parse(const std::string& path);
// The same over a package held in memory.
std::string parseBytes(std::string_view bytes);
// The main part's entry name from the package relationships; "word/document.xml" by default.
std::string mainDocument(const std::string& path);
// n (from 1) as a note mark numbered so: 4 as "4", "iv", "IV", "d", "D"; letters past z repeat
// ("aa" is 27), as Word writes them.
std::string noteMark(int n, NoteNumbering numbering);
// One entry's bytes; throws ParseError::parseFailure("Failed to read DOCX").
std::string extractEntry(const std::string& name, const std::string& path);
}  // namespace DOCXParser

}  // namespace zelk
