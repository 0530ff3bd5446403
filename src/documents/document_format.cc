/*
 * Maps DocumentFormat values to and from their upper-case display names, and maps file extensions
 * to formats. from() lower-cases the extension of the last path component and folds several
 * extensions onto one format: tsv reads as csv, htm as html, and a group of prose markup sources
 * as txt. fromString() only inverts toString(), so it accepts display names, not extensions.
 */
#include "documents/document_format.h"

#include "platform/paths.h"
#include "platform/unicode.h"

namespace zelk::DocumentFormats {

std::string toString(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::pdf:
      return "PDF";
    case DocumentFormat::docx:
      return "DOCX";
    case DocumentFormat::pptx:
      return "PPTX";
    case DocumentFormat::xlsx:
      return "XLSX";
    case DocumentFormat::csv:
      return "CSV";
    case DocumentFormat::txt:
      return "TXT";
    case DocumentFormat::md:
      return "MD";
    case DocumentFormat::json:
      return "JSON";
    case DocumentFormat::html:
      return "HTML";
  }
  return "";
}

// A linear search over allCases through toString, so the match is case-sensitive: "PDF" gives pdf,
// and "pdf" gives nullopt.
std::optional<DocumentFormat> fromString(std::string_view rawValue) {
  for (DocumentFormat f : allCases) {
    if (toString(f) == rawValue) return f;
  }
  return std::nullopt;
}

std::string pathExtension(const std::string& path) {
  std::string name = platform::lastPathComponent(path);
  // Only the last component is searched, so a dot in a folder name never counts; rfind takes the
  // final dot, so "a.tar.gz" gives "gz" and "notes." gives "".
  size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string lowerExtension(const std::string& path) {
  return platform::lowercased(pathExtension(path));
}

std::optional<DocumentFormat> from(const std::string& path) {
  // Lower-casing first lets "Report.PDF" match as pdf; a path with no extension gives "" and so
  // nullopt.
  std::string ext = lowerExtension(path);
  if (ext == "pdf") return DocumentFormat::pdf;
  if (ext == "docx") return DocumentFormat::docx;
  if (ext == "pptx") return DocumentFormat::pptx;
  if (ext == "xlsx") return DocumentFormat::xlsx;
  if (ext == "csv" || ext == "tsv") return DocumentFormat::csv;
  // Markup languages whose source reads as prose: plain text carries all they say.
  if (ext == "txt" || ext == "rst" || ext == "adoc" || ext == "asciidoc" || ext == "org" ||
      ext == "tex" || ext == "textile") {
    return DocumentFormat::txt;
  }
  if (ext == "md") return DocumentFormat::md;
  if (ext == "json") return DocumentFormat::json;
  if (ext == "html" || ext == "htm") return DocumentFormat::html;
  return std::nullopt;
}

bool isSpreadsheet(DocumentFormat format) {
  return format == DocumentFormat::xlsx || format == DocumentFormat::csv;
}

}  // namespace zelk::DocumentFormats
