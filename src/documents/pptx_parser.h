// The presentation reader: the text of each slide under "[Slide n]", without the lines the
// slide masters and layouts repeat on every slide, followed by the slide's speaker notes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/internal/table_row_text.h"
#include "documents/office_package.h"
#include "documents/xml_stream.h"

namespace zelk {

// Collects the trimmed, non-empty paragraphs of a DrawingML part. A table row (a:tr) is one
// paragraph: its cells joined by tabs, empty cells kept, a cell's paragraphs joined by spaces.
class SlideXMLParser : public documents::XMLHandler {
 public:
  void startElement(std::string_view name, const char** attributes) override;
  void endElement(std::string_view name) override;
  void characters(std::string_view text) override;

  // Set before the parse to keep only the text of body placeholders (p:ph type="body"): the
  // notes of a notes slide, without its slide image, number, date, header and footer.
  bool onlyBodyPlaceholder = false;
  bool inText = false;
  std::vector<std::string> currentParagraph;
  std::vector<std::string> paragraphs;
  // Per paragraph: true for a table row.
  std::vector<bool> isTableRow;

 private:
  bool keeps() const { return !onlyBodyPlaceholder || (inShape_ && shapeIsBody_); }

  int tableDepth_ = 0;
  bool inShape_ = false, shapeIsBody_ = false;
  documents::TableRowText row_;
};

namespace PPTXParser {
// Throws ParseError::parseFailure "No slides found in PPTX", "Failed to extract {entry}", the
// refused-entities message, or the unpacked-size limit's message. A missing or unreadable
// notes part leaves the slide without notes.
std::string parse(const std::string& path);
std::string parseBytes(std::string_view bytes);
// All decimal digits of the entry's last path component as one number; 0 when there are none.
unsigned long long slideNumber(const std::string& entry);
// A relationship target resolved against the folder of the part that names it
// ("ppt/slides/", "../notesSlides/notesSlide3.xml" -> "ppt/notesSlides/notesSlide3.xml"); a
// target starting with "/" is from the package root. nullopt when it climbs out of the package.
std::optional<std::string> resolveTarget(std::string_view folder, std::string_view target);
}  // namespace PPTXParser

}  // namespace zelk
