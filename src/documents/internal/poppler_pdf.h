// poppler behind PdfFile, for the PDF reader process only: the program itself never loads poppler.
#pragma once

#include <cstddef>
#include <memory>

#include "documents/pdf_file.h"

namespace zelk::documents {

// The document in data (which must outlive it), or nullptr when poppler cannot open it.
std::unique_ptr<PdfFile> openPoppler(const char* data, size_t size);

}  // namespace zelk::documents
