#include "documents/internal/pdf_render.h"

#include <algorithm>
#include <cmath>

namespace zelk::documents {
namespace {

// The renderer sizes its bitmap by rounding each side to the nearest pixel.
double renderedPixels(double widthPt, double heightPt, double scale) {
  return std::floor(widthPt * scale + 0.5) * std::floor(heightPt * scale + 0.5);
}

}  // namespace

double boundedScale(double widthPt, double heightPt, double scale) {
  if (!(widthPt > 0) || !(heightPt > 0) || !(scale > 0)) return scale;
  if (renderedPixels(widthPt, heightPt, scale) <= kMaxRenderPixels) return scale;
  // A hostile media box (say 200,000 points square) would ask for terabytes at scale 2: such
  // a page is drawn at the largest scale whose bitmap still fits the bound instead.
  double fitted = std::sqrt(kMaxRenderPixels / (widthPt * heightPt));
  while (fitted > 0 && renderedPixels(widthPt, heightPt, fitted) > kMaxRenderPixels) {
    fitted *= 0.999;
  }
  return fitted;
}

namespace {

std::optional<RGBImage> draw(PdfFile& pdf, int page, double scale, bool bounded) {
  // The renderer draws the crop box (the media box clipped to it), so that is what is sized.
  std::optional<PdfFile::Size> box = pdf.cropBox(page);
  if (!box) return std::nullopt;
  double s = bounded ? boundedScale(box->width, box->height, scale) : scale;
  double width = std::trunc(box->width * s), height = std::trunc(box->height * s);
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  return pdf.draw(page, s);
}

}  // namespace

std::optional<RGBImage> renderPage(PdfFile& pdf, int page, double scale) {
  return draw(pdf, page, scale, true);
}

bool drawsBlank(PdfFile& pdf, int page, double scale) {
  if (std::optional<bool> told = pdf.drawsOneColour(page, scale)) return *told;
  std::optional<PdfFile::Size> box = pdf.cropBox(page);
  if (!box) return false;
  std::optional<RGBImage> probe =
      draw(pdf, page, boundedScale(box->width, box->height, scale) / 4, false);
  return probe && isOneColour(*probe);
}

}  // namespace zelk::documents
