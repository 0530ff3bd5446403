#include "documents/html_readers.h"

#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "documents/internal/html_text.h"
#include "documents/read_error.h"
#include "documents/text_util.h"

namespace zelk::documents {

std::string htmlText(std::string_view html) { return extractHtmlText(html); }

}  // namespace zelk::documents

namespace zelk {

std::string MCPTools::parseHTML(const std::string& path) {
  std::string bytes;
  try {
    bytes = documents::readFileBounded(path);
  } catch (const std::system_error&) {
    throw ReadError::parseFailure("Could not read HTML file");
  }
  return documents::htmlText(documents::decodeText(bytes));
}

std::string HTMLDocumentParser::parse(const std::string& path) {
  std::string bytes;
  try {
    bytes = documents::readFileBounded(path);
  } catch (const std::system_error&) {
    throw DocumentParser::ParseError::parseFailure("Could not read HTML file");
  }
  std::string text = documents::htmlText(documents::decodeText(bytes));
  if (documents::trimWhitespaceAndNewlines(text).empty()) {
    throw DocumentParser::ParseError::parseFailure(
        "No readable text found \u2014 file may be a JavaScript-rendered app");
  }
  return text;
}

}  // namespace zelk
