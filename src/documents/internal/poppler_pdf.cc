// poppler behind PdfFile, inside the PDF reader process.
#include "documents/internal/poppler_pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "documents/internal/reading_order.h"
#include "documents/internal/script_lines.h"

namespace zelk::documents {
namespace {

// The page's words with their boxes and font sizes; none when any word is rotated (the line
// building knows only horizontal text).
std::vector<PlacedWord> placedWords(poppler::page& page) {
  std::vector<PlacedWord> words;
  for (poppler::text_box& box : page.text_list(poppler::page::text_list_include_font)) {
    if (box.rotation() != 0) return {};
    poppler::rectf r = box.bbox();
    poppler::byte_array text = box.text().to_utf8();
    words.push_back({std::string(text.data(), text.size()), r.left(), r.right(), r.top(),
                     r.bottom(), box.get_font_size()});
  }
  return words;
}

class PopplerPdf final : public PdfFile {
 public:
  explicit PopplerPdf(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}

  bool isLocked() const override { return doc_->is_locked(); }
  int pageCount() const override { return doc_->pages(); }

  std::optional<std::string> layoutText(int page) override {
    try {
      std::unique_ptr<poppler::page> p(doc_->create_page(page));
      if (!p) return std::nullopt;
      poppler::byte_array bytes =
          p->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      std::string text(bytes.data(), bytes.size());
      // Only pages that look as if a script was set apart, or columns set side by side, pay for
      // the words' boxes.
      bool scripts = mayHoldScripts(text);
      if (scripts || mayHoldColumns(text)) {
        if (std::optional<std::string> rebuilt = readingOrderText(placedWords(*p), scripts)) {
          return rebuilt;
        }
      }
      return text;
    } catch (...) {
      return std::nullopt;
    }
  }

  std::optional<Size> cropBox(int page) override {
    try {
      std::unique_ptr<poppler::page> p(doc_->create_page(page));
      if (!p) return std::nullopt;
      poppler::rectf box = p->page_rect(poppler::crop_box);
      return Size{box.width(), box.height()};
    } catch (...) {
      return std::nullopt;
    }
  }

  std::optional<RGBImage> draw(int page, double scale) override {
    try {
      std::unique_ptr<poppler::page> p(doc_->create_page(page));
      if (!p) return std::nullopt;
      poppler::page_renderer renderer;
      renderer.set_image_format(poppler::image::format_rgb24);
      renderer.set_render_hint(poppler::page_renderer::antialiasing);
      renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
      renderer.set_paper_color(0xffffffff);
      poppler::image drawn = renderer.render_page(p.get(), 72 * scale, 72 * scale);
      if (!drawn.is_valid() || drawn.format() != poppler::image::format_rgb24 ||
          drawn.width() <= 0 || drawn.height() <= 0 || drawn.bytes_per_row() < 3 * drawn.width()) {
        return std::nullopt;
      }
      RGBImage image;
      image.width = drawn.width();
      image.height = drawn.height();
      image.bytesPerRow = drawn.bytes_per_row();
      image.dpi = std::max(1, static_cast<int>(std::lround(72 * scale)));
      // The image buffer is reference-counted by poppler; holding a copy of the image keeps it.
      auto owner = std::make_shared<poppler::image>(drawn);
      image.pixels = std::shared_ptr<const uint8_t>(
          owner, reinterpret_cast<const uint8_t*>(owner->const_data()));
      return image;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace

std::unique_ptr<PdfFile> openPoppler(const char* data, size_t size) {
  // poppler reports every syntax problem of a damaged file on standard error, which the caller
  // doesn't need: the reader's own result is what matters.
  static std::once_flag silenced;
  std::call_once(silenced, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  });
  if (size > static_cast<size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!doc) return nullptr;
  return std::make_unique<PopplerPdf>(std::move(doc));
}

}  // namespace zelk::documents
