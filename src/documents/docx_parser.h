// The Word reader: the running text of the main document, with paragraphs, line breaks and tabs
// kept, and each table row on one line with its cells separated by tabs.
#pragma once

#include <string>
#include <string_view>

#include "documents/internal/table_row_text.h"
#include "documents/xml_stream.h"

namespace zelk {

// Collects the text runs of a WordprocessingML part. Outside tables a paragraph ends with a line
// feed; a table row is one line: its cells joined by tabs, empty cells kept as empty fields, a
// cell's paragraphs and line breaks (and any nested table's text) joined by single spaces.
class WordXMLParser : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override;
  void endElement(std::string_view name) override;
  void characters(std::string_view text) override;
  // Writes out a table row the parse left open (the XML ended at a fault inside a table).
  void finish();

  std::string buffer;
  bool inTextRun = false;

 private:
  void endRow();

  int tableDepth_ = 0;   // open w:tbl elements; above 1 inside a nested table
  size_t cellSpan_ = 1;  // the outer cell's w:gridSpan
  bool inTabStops_ = false;
  documents::TableRowText row_;
};

namespace DOCXParser {
// Throws ParseError::parseFailure("Failed to read DOCX") when the main part can't be read,
// or with the unpacked-size limit's message.
std::string parse(const std::string& path);
// The same over a package held in memory.
std::string parseBytes(std::string_view bytes);
// The main part's entry name from the package relationships; "word/document.xml" by default.
std::string mainDocument(const std::string& path);
// One entry's bytes; throws ParseError::parseFailure("Failed to read DOCX").
std::string extractEntry(const std::string& name, const std::string& path);
}  // namespace DOCXParser

}  // namespace zelk
