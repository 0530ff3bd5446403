// The PDF reader: each page's text layer, with text recognition for scanned pages and for
// pages much thinner than the document's typical page. A page's columns of prose come back one
// after another (documents/internal/reading_order.h, in the reader process).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "documents/pdf_file.h"

namespace zelk {

// One instance per parse; the counters describe the last call of parse and are read right
// after it returns or throws. An instance is not shared between threads; separate instances
// may run on separate threads.
class PDFParser {
 public:
  struct Options {
    // Pages recognised at once (each on its own thread, each recognition single-threaded).
    // 0 means one per core, at most 2. The text is the same for every value.
    int ocrThreads = 0;
    // Pages recognised in this parse, in page order (pages that draw blank are not counted);
    // the pages past it are listed in unrecognisedPages. Recognition at 300 dpi takes about two
    // seconds per page and core here, so the default holds one parse to about ten minutes of
    // work on two cores.
    int maxOCRPages = kMaxOCRPages;
    // Asked before each page is drawn for recognition (from the recognition threads), during
    // recognition, and about ten times a second while poppler works: true leaves the remaining
    // pages undone within a second, and the parse's text is then incomplete.
    std::function<bool()> cancelled = nullptr;
    // What poppler's work on this file may spend (text layers and drawing, not recognition);
    // the pages it has not read when either runs out are listed in unreadPages.
    std::chrono::nanoseconds timeBudget = documents::kPdfTimeBudget;
    uint64_t memoryBudget = documents::kPdfMemoryBudget;
    // After each page recognised: pages done and pages to recognise (from the recognition
    // threads, one call at a time).
    std::function<void(int done, int total)> pageRecognised = nullptr;
  };
  static constexpr int kMaxOCRPages = 600;

  PDFParser() = default;
  explicit PDFParser(Options options) : options_(options) {}

  // The pages' texts in page order, separated by one empty line. Throws
  // DocumentParser::ParseError::parseFailure("Could not open PDF") when the file is no PDF
  // poppler can open, and "Could not open PDF: it is password-protected..." when it needs a
  // password (none is ever known to this program).
  std::string parse(const std::string& path);

  int ocrPageCount() const { return ocrPageCount_; }
  int pageCount() const { return pageCount_; }
  // 1-based numbers, in page order: pages whose text came from recognition (or that had no
  // text layer, whatever recognition found), and thin pages whose recognised text was not used.
  const std::vector<int>& ocrPages() const { return ocrPages_; }
  const std::vector<int>& thinPages() const { return thinPages_; }
  // 1-based numbers, in page order, of pages that needed recognition past maxOCRPages: scanned
  // pages that gave nothing, thin pages whose text layer was used as it is.
  const std::vector<int>& unrecognisedPages() const { return unrecognisedPages_; }
  // 1-based numbers, in page order, of pages left unread because the file's budget ran out (or
  // its reader failed); unreadBecause says which. Pages read before that keep their text.
  const std::vector<int>& unreadPages() const { return unreadPages_; }
  documents::PdfStop unreadBecause() const { return unreadBecause_; }
  // Pages drawn in full and recognised, whatever came of them (at most maxOCRPages).
  int ocrAttempts() const { return ocrAttempts_; }

 private:
  Options options_;
  int ocrPageCount_ = 0;
  int pageCount_ = 0;
  int ocrAttempts_ = 0;
  std::vector<int> ocrPages_;
  std::vector<int> thinPages_;
  std::vector<int> unrecognisedPages_;
  std::vector<int> unreadPages_;
  documents::PdfStop unreadBecause_ = documents::PdfStop::none;
};

}  // namespace zelk
