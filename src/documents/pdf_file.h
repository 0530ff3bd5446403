// One open PDF. poppler, and the thirty-odd libraries it brings, live in a reader process of
// their own (zelk-pdf-reader), started for each document: a hostile file that would take hours or
// gigabytes is stopped by killing that process, whatever poppler is doing at the time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "documents/ocr.h"

namespace zelk::documents {

// What one file's reading may spend in poppler's work: enough for any honest document (a
// 1,000-page report takes seconds), far below what a decompression bomb would take.
inline constexpr std::chrono::seconds kPdfTimeBudget{60};
inline constexpr uint64_t kPdfMemoryBudget = uint64_t(1) << 30;  // growth of the reader process

// Why a document stopped answering.
enum class PdfStop {
  none,
  timeBudget,    // poppler's work on the file took kPdfTimeBudget
  memoryBudget,  // the reader process ran out of its memory budget
  cancelled,     // the call was cancelled
  failed,        // the reader process died or could not be started
};

// Why the file's reading stopped, as a clause about the file: "reading it took longer than 60
// seconds, the most zelk gives one PDF".
std::string pdfStopReason(PdfStop why);

// Shared by every PdfFile opened on one file's bytes (one per recognition thread): the time left
// is spent by all of them, and the cancellation question is asked while any of them waits.
struct PdfBudget {
  std::atomic<int64_t> nanosecondsLeft{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPdfTimeBudget).count()};
  uint64_t memoryBytes = kPdfMemoryBudget;
  // Reader processes working at once; each is given its share of memoryBytes when it starts.
  std::atomic<int> readers{1};
  // Asked about ten times a second while poppler works; true stops the work.
  std::function<bool()> cancelled;
};

class PdfFile {
 public:
  struct Size {
    double width = 0;  // points
    double height = 0;
  };

  virtual ~PdfFile() = default;
  virtual bool isLocked() const = 0;
  // As the file's page tree gives it (it may be damaged: negative, or more than can be had).
  virtual int pageCount() const = 0;
  // The page's text layer in poppler's physical layout (the line order of `pdftotext -layout`),
  // as UTF-8; nullopt when the page can't be had.
  virtual std::optional<std::string> layoutText(int page) = 0;
  // The size of the page's crop box, which is what gets drawn; nullopt when it can't be had.
  virtual std::optional<Size> cropBox(int page) = 0;
  // The page drawn at exactly `scale` (1 = 72 dpi) on opaque white, RGB; nullopt when it can't
  // be had or drawn (out of memory included). Not thread-safe: one thread per PdfFile.
  virtual std::optional<RGBImage> draw(int page, double scale) = 0;
  // Whether the page drawn at `scale` is all one colour, when the document can tell without
  // handing the image over (the reader process can); nullopt to have the caller draw it.
  virtual std::optional<bool> drawsOneColour(int /*page*/, double /*scale*/) {
    return std::nullopt;
  }
  // Gives the reader this much memory growth from now on (its share of the file's budget while
  // other readers work beside it). Does nothing for a document read in this process.
  virtual void setMemoryBudget(uint64_t /*bytes*/) {}
  // Why the document gives nothing any more; none while it answers. Once stopped, every call
  // gives nullopt at once.
  virtual PdfStop stopped() const { return PdfStop::none; }
};

// The PDF reader program is missing or could not be started; what() says why.
struct PdfReaderMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The document in `bytes`, which must outlive it, read by a reader process of its own under
// `budget`; nullptr when it isn't a PDF poppler can open. A document whose opening already
// overran the budget (or was cancelled) comes back stopped, with no pages. Throws
// PdfReaderMissing when the reader program is not installed beside this one.
std::unique_ptr<PdfFile> openPdf(std::string_view bytes, std::shared_ptr<PdfBudget> budget);
// The same under a budget of its own, with the default limits.
std::unique_ptr<PdfFile> openPdf(std::string_view bytes);

}  // namespace zelk::documents
