#include "documents/pdf_file.h"

#include "platform/lazy_module.h"

namespace zelk::documents {

std::unique_ptr<PdfFile> openPdf(std::string_view bytes) {
  using Open = PdfFile* (*)(const char*, size_t);
  static std::string error;
  static const Open open =
      reinterpret_cast<Open>(platform::moduleSymbol("pdf", "zelk_pdf_open", &error));
  if (!open) throw PdfModuleMissing("zelk's PDF reader " + error);
  return std::unique_ptr<PdfFile>(open(bytes.data(), bytes.size()));
}

}  // namespace zelk::documents
