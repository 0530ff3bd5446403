// The one read path of the tools: size limit, access check, then the format's reader.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "documents/document_format.h"
#include "documents/pdf_file.h"

namespace zelk::MCPTools {

// What a PDF parse counted.
struct PDFReport {
  int pages = 0;
  std::vector<int> ocr;           // 1-based page numbers read by OCR
  std::vector<int> thin;          // 1-based page numbers that gave little text
  std::vector<int> unrecognised;  // 1-based page numbers left unread past the OCR page cap
  std::vector<int> unread;        // 1-based page numbers left unread when the budget ran out
  documents::PdfStop unreadBecause = documents::PdfStop::none;
};
// A document as the tools read it: its text and, for a PDF, what the reader counted. Returned
// to the caller, never kept: calls on several threads each get their own.
struct ReadDocument {
  std::string text;
  std::optional<PDFReport> pdf;  // set for a PDF
  int ocrPages = 0;              // pages whose text came from recognition
  // A web page's chrome (menus, banners, footers) that the text leaves out on purpose: its
  // figures are reported as such, never as kept.
  std::string leftOut;
};

// The document as read. Refuses files over FileLimit with
// ReadError::parseFailure("{filename} is {reason}."), borrows a copy through the read
// service when the file may not be opened (refusing with blockedMessage when none comes), and
// reads through parseOpened. Reader failures propagate unchanged.
// What a call lends its reads: the budget of pages to recognise (shared by the files of one
// call; a PDF draws at most that many and takes them from it; without it one PDF draws at most
// PDFParser::kMaxOCRPages), a cancellation question asked between pages, and a report of pages
// recognised. A read whose cancellation question said yes comes back incomplete: its caller
// throws it away.
struct ReadOptions {
  int* ocrPagesLeft = nullptr;
  std::function<bool()> cancelled;
  std::function<void(int done, int total)> pageRecognised;
};
ReadDocument parseFile(const std::string& path, DocumentFormat format,
                       const ReadOptions& options = {});
// Dispatches to the format's reader.
ReadDocument parseOpened(const std::string& path, DocumentFormat format,
                         const ReadOptions& options = {});
// The size guard of the whole-file tools: ReadError::parseFailure("{filename} is {reason}
// for reading a whole file. Use smart_select with a query to read only the relevant parts.").
void checkSize(const std::string& path);

}  // namespace zelk::MCPTools
