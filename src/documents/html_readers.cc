/*
 * Reads HTML files as text for two callers that differ in how they fail. htmlFileText reads the
 * file within its bound, decodes the bytes and extracts the text, and gives nullopt when the read
 * throws a system_error. MCPTools::parseHTML turns that nullopt into a ReadError.
 * HTMLDocumentParser uses ParseError instead and also rejects output with no visible text.
 */
#include "documents/html_readers.h"

#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "documents/internal/html_text.h"
#include "documents/read_error.h"
#include "documents/text_util.h"

namespace zelk::documents {

std::string htmlText(std::string_view html, std::string* leftOut) {
  return extractHtmlText(html, leftOut);
}

std::optional<std::string> htmlFileText(const std::string& path, std::string* leftOut) {
  std::string bytes;
  try {
    // Only a system_error from the read is turned into nullopt; decoding and extraction run
    // outside the try.
    bytes = readFileBounded(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return htmlText(decodeText(bytes), leftOut);
}

}  // namespace zelk::documents

namespace zelk {

std::string MCPTools::parseHTML(const std::string& path, std::string* leftOut) {
  std::optional<std::string> text = documents::htmlFileText(path, leftOut);
  // leftOut is passed through, so the caller still gets the extractor's extra output on success.
  if (!text) throw ReadError::parseFailure("Could not read HTML file");
  return std::move(*text);
}

std::string HTMLDocumentParser::parse(const std::string& path) {
  std::optional<std::string> text = documents::htmlFileText(path);
  if (!text) throw DocumentParser::ParseError::parseFailure("Could not read HTML file");
  // Text that is only whitespace fails with its own message, rather than yielding an empty
  // document.
  if (documents::trimWhitespaceAndNewlines(*text).empty()) {
    throw DocumentParser::ParseError::parseFailure(
        "No readable text found \u2014 file may be a JavaScript-rendered app");
  }
  return std::move(*text);
}

}  // namespace zelk
