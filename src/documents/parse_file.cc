#include "documents/parse_file.h"

#include <algorithm>
#include <filesystem>

#include "documents/csv_parser.h"
#include "documents/document_parser.h"
#include "documents/docx_parser.h"
#include "documents/file_limit.h"
#include "documents/html_readers.h"
#include "documents/json_readers.h"
#include "documents/pdf_parser.h"
#include "documents/pptx_parser.h"
#include "documents/read_service.h"
#include "documents/text_parser.h"
#include "documents/xlsx_parser.h"
#include "platform/paths.h"
#include "protocol/mcp_tool_error.h"

namespace zelk::MCPTools {

int lastOCRPages = 0;
std::optional<PDFReport> lastPDFReport;

namespace {

// A fresh reader per file; its counters become the report, also when the parse failed.
std::string parsePDF(const std::string& path, int* ocrPagesLeft) {
  PDFParser::Options options;
  if (ocrPagesLeft) options.maxOCRPages = std::max(0, *ocrPagesLeft);
  PDFParser parser(options);
  auto report = [&] {
    lastOCRPages = parser.ocrPageCount();
    lastPDFReport = PDFReport{parser.pageCount(), parser.ocrPages(), parser.thinPages(),
                              parser.unrecognisedPages()};
    if (ocrPagesLeft) *ocrPagesLeft -= parser.ocrAttempts();
  };
  try {
    std::string text = parser.parse(path);
    report();
    return text;
  } catch (...) {
    report();
    throw;
  }
}

}  // namespace

std::string parseOpened(const std::string& path, DocumentFormat format, int* ocrPagesLeft) {
  switch (format) {
    case DocumentFormat::pdf:
      return parsePDF(path, ocrPagesLeft);
    case DocumentFormat::docx: return DOCXParser::parse(path);
    case DocumentFormat::pptx: return PPTXParser::parse(path);
    case DocumentFormat::xlsx: return XLSXParser::parse(path);
    case DocumentFormat::csv: return CSVParser::parse(path);
    case DocumentFormat::txt:
    case DocumentFormat::md: return TextParser::parse(path);
    case DocumentFormat::json: return parseJSON(path);
    case DocumentFormat::html: return parseHTML(path);
  }
  return "";
}

namespace {

MCPToolError tooLarge(const std::string& path, const FileLimit::Excess& excess) {
  return MCPToolError::parseFailure(platform::lastPathComponent(path) + " is " +
                                    FileLimit::reason(excess) + ".");
}

// A file that grows past the limit while it is read is refused as the stat check refuses it.
// shownPath names the file in the message (the user's, when a borrowed copy is read).
std::string parseBounded(const std::string& path, const std::string& shownPath,
                         DocumentFormat format, int* ocrPagesLeft) {
  try {
    return parseOpened(path, format, ocrPagesLeft);
  } catch (const DocumentParser::ParseError& error) {
    if (error.kind() != DocumentParser::ParseError::Kind::fileTooLarge) throw;
    throw tooLarge(shownPath, {error.size(), error.limit()});
  }
}

}  // namespace

std::string parseFile(const std::string& path, DocumentFormat format, int* ocrPagesLeft) {
  lastOCRPages = 0;
  lastPDFReport.reset();
  if (auto excess = FileLimit::exceeds(path)) throw tooLarge(path, *excess);
  if (canOpen(path)) return parseBounded(path, path, format, ocrPagesLeft);
  std::optional<std::string> copy = ReadService::borrow(path);
  if (!copy) throw MCPToolError::refused(blockedMessage(path));
  struct RemoveCopy {
    const std::string& path;
    ~RemoveCopy() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{*copy};
  return parseBounded(*copy, path, format, ocrPagesLeft);
}

void checkSize(const std::string& path) {
  if (auto excess = FileLimit::exceeds(path)) {
    throw MCPToolError::parseFailure(platform::lastPathComponent(path) + " is " +
                                     FileLimit::reason(*excess) +
                                     " for reading a whole file. Use smart_select with a query "
                                     "to read only the relevant parts.");
  }
}

}  // namespace zelk::MCPTools
