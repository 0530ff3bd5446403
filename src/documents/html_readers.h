// Text from HTML markup: the document without scripts, hidden elements and page chrome, one line
// per block and per table row. Two readers share the extraction: the tools' path and the Document
// path, which refuses pages with nothing readable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

namespace MCPTools {
// Throws ReadError::parseFailure("Could not read HTML file").
// leftOut, when given, receives the page chrome the text leaves out (see extractHtmlText).
std::string parseHTML(const std::string& path, std::string* leftOut = nullptr);
}  // namespace MCPTools

namespace HTMLDocumentParser {
// Throws ParseError::parseFailure "Could not read HTML file" or "No readable text found — file
// may be a JavaScript-rendered app".
std::string parse(const std::string& path);
}  // namespace HTMLDocumentParser

namespace documents {
// The extraction both readers and the index builder share (see extractHtmlText): the same
// document text, table rows and figures whichever path reads the page. Linear in its size.
std::string htmlText(std::string_view html, std::string* leftOut = nullptr);
// The text of an HTML file, its bytes decoded with decodeText; nullopt when the file system
// can't give them. ParseError (not a regular file, too large) passes through.
std::optional<std::string> htmlFileText(const std::string& path, std::string* leftOut = nullptr);
}  // namespace documents

}  // namespace zelk
