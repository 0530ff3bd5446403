/*
 * Reads a file into a ReadDocument according to its format. parseFile first checks the size by
 * stat. It then reads the file in place when canOpen allows it, or else reads a copy borrowed from
 * ReadService and removes it afterwards. PDFs go to a fresh PDFParser that spends the call's OCR
 * page budget, HTML also reports what was left out, and other formats give text only.
 */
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
#include "documents/read_error.h"
#include "documents/read_service.h"
#include "documents/text_parser.h"
#include "documents/xlsx_parser.h"
#include "platform/paths.h"

namespace zelk::MCPTools {

namespace {

// A fresh reader per file; the pages it recognised are taken from the call's budget, also when
// the parse failed.
ReadDocument parsePDF(const std::string& path, const ReadOptions& read) {
  int* ocrPagesLeft = read.ocrPagesLeft;
  PDFParser::Options options;
  // A negative budget reaches the parser as zero pages.
  if (ocrPagesLeft) options.maxOCRPages = std::max(0, *ocrPagesLeft);
  options.cancelled = read.cancelled;
  options.pageRecognised = read.pageRecognised;
  PDFParser parser(options);
  // Subtracts the parser's OCR attempts when the function ends, by return or by exception. With 5
  // pages left and 3 attempts, 2 remain.
  struct Spend {
    PDFParser& parser;
    int* left;
    ~Spend() {
      if (left) *left -= parser.ocrAttempts();
    }
  } spend{parser, ocrPagesLeft};
  ReadDocument document;
  document.text = parser.parse(path);
  document.pdf =
      PDFReport{parser.pageCount(),         parser.ocrPages(),    parser.thinPages(),
                parser.unrecognisedPages(), parser.unreadPages(), parser.unreadBecause()};
  document.ocrPages = parser.ocrPageCount();
  return document;
}

std::string readText(const std::string& path, DocumentFormat format) {
  switch (format) {
    // PDFs are read by parsePDF in parseOpened and never reach this switch. The final return
    // covers values outside the enumeration.
    case DocumentFormat::pdf:
      break;
    case DocumentFormat::docx:
      return DOCXParser::parse(path);
    case DocumentFormat::pptx:
      return PPTXParser::parse(path);
    case DocumentFormat::xlsx:
      return XLSXParser::parse(path);
    case DocumentFormat::csv:
      return CSVParser::parse(path);
    case DocumentFormat::txt:
    case DocumentFormat::md:
      return TextParser::parse(path);
    case DocumentFormat::json:
      return parseJSON(path);
    case DocumentFormat::html:
      return parseHTML(path);
  }
  return "";
}

}  // namespace

ReadDocument parseOpened(const std::string& path, DocumentFormat format,
                         const ReadOptions& options) {
  if (format == DocumentFormat::pdf) return parsePDF(path, options);
  if (format == DocumentFormat::html) {
    ReadDocument document;
    document.text = parseHTML(path, &document.leftOut);
    return document;
  }
  // The remaining fields stay empty or zero.
  return ReadDocument{readText(path, format), std::nullopt, 0, {}};
}

namespace {

ReadError tooLarge(const std::string& path, const FileLimit::Excess& excess) {
  return ReadError::parseFailure(platform::lastPathComponent(path) + " is " +
                                 FileLimit::reason(excess) + ".");
}

// A file that grows past the limit while it is read is refused as the stat check refuses it.
// shownPath names the file in the message (the user's, when a borrowed copy is read).
ReadDocument parseBounded(const std::string& path, const std::string& shownPath,
                          DocumentFormat format, const ReadOptions& options) {
  try {
    return parseOpened(path, format, options);
  } catch (const DocumentParser::ParseError& error) {
    // Other parse errors pass on unchanged. Only the too-large kind becomes a ReadError naming
    // shownPath.
    if (error.kind() != DocumentParser::ParseError::Kind::fileTooLarge) throw;
    throw tooLarge(shownPath, {error.size(), error.limit()});
  }
}

}  // namespace

ReadDocument parseFile(const std::string& path, DocumentFormat format, const ReadOptions& options) {
  if (auto excess = FileLimit::exceeds(path)) throw tooLarge(path, *excess);
  if (canOpen(path)) return parseBounded(path, path, format, options);
  // The file can't be opened here, so ReadService is asked for a copy; without one, the read is
  // refused.
  std::optional<std::string> copy = ReadService::borrow(path);
  if (!copy) throw ReadError::refused(blockedMessage(path));
  // Declared after copy, so it is destroyed first, while the string it refers to still exists. The
  // copy is removed whether the parse returns or throws, and errors while removing it are ignored.
  struct RemoveCopy {
    const std::string& path;
    ~RemoveCopy() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{*copy};
  return parseBounded(*copy, path, format, options);
}

void checkSize(const std::string& path) {
  if (auto excess = FileLimit::exceeds(path)) {
    throw ReadError::parseFailure(platform::lastPathComponent(path) + " is " +
                                  FileLimit::reason(*excess) +
                                  " for reading a whole file. Use smart_select with a query "
                                  "to read only the relevant parts.");
  }
}

}  // namespace zelk::MCPTools
