// One open PDF. poppler, and the thirty-odd libraries it brings, live in a module of their own
// (libzelk_pdf.so) that the first PDF loads, rather than every start of the program.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "documents/ocr.h"

namespace zelk::documents {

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
};

// The PDF module could not be loaded; what() says why.
struct PdfModuleMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The document in `bytes`, which must outlive it; nullptr when it isn't a PDF poppler can open.
// Throws PdfModuleMissing.
std::unique_ptr<PdfFile> openPdf(std::string_view bytes);

}  // namespace zelk::documents
