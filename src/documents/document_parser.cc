/*
 * Builds the user-facing ParseError values and runs the one path that turns a file into a
 * Document. parse() checks, in order, that the file's attributes can be read, that it is within
 * the size limit and that its extension names a format. Only then does it dispatch to that
 * format's reader. The reader's text and the stat size go into the Document unchanged.
 */
#include "documents/document_parser.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "documents/csv_parser.h"
#include "documents/docx_parser.h"
#include "documents/file_limit.h"
#include "documents/html_readers.h"
#include "documents/json_readers.h"
#include "documents/pdf_parser.h"
#include "documents/pptx_parser.h"
#include "documents/text_parser.h"
#include "documents/xlsx_parser.h"
#include "platform/paths.h"

namespace zelk::DocumentParser {

ParseError ParseError::unsupportedFormat(const std::string& extension) {
  return {Kind::unsupportedFormat, "." + extension + " files are not supported.", extension};
}

ParseError ParseError::parseFailure(const std::string& message) {
  return {Kind::parseFailure, "Could not read file: " + message, message};
}

// detail stays empty here; size and limit travel in their own fields, so callers can read them
// without parsing the message.
ParseError ParseError::fileTooLarge(int64_t size, int limit) {
  return {Kind::fileTooLarge, "This file is " + FileLimit::reason({size, limit}) + ".", "", size,
          limit};
}

ParseError ParseError::notRegularFile(const std::string& filename, const std::string& what) {
  // Only the exact string "a folder" gets the advice to pass its contents; any other kind, such as
  // a pipe or a device, is told to save a regular file.
  const char* instead = what == "a folder"
                            ? "Pass the documents inside it instead."
                            : "Save its content as a regular file and pass that file instead.";
  return {Kind::notRegularFile,
          filename + " is not a regular file (it is " + what + "), so zelk does not read it. " +
              instead,
          filename};
}

Document parse(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), path);
  }
  int64_t size = static_cast<int64_t>(st.st_size);
  // The size is checked before the format, so an oversized file reports its size even when its
  // extension is unsupported.
  if (auto excess = FileLimit::exceeds(path))
    throw ParseError::fileTooLarge(excess->size, excess->limit);
  std::optional<DocumentFormat> format = DocumentFormats::from(path);
  // The extension is passed as written, not lower-cased, so the message shows the user's own
  // spelling.
  if (!format) throw ParseError::unsupportedFormat(DocumentFormats::pathExtension(path));
  std::string text;
  switch (*format) {
    case DocumentFormat::pdf:
      text = PDFParser().parse(path);
      break;
    case DocumentFormat::docx:
      text = DOCXParser::parse(path);
      break;
    case DocumentFormat::pptx:
      text = PPTXParser::parse(path);
      break;
    case DocumentFormat::xlsx:
      text = XLSXParser::parse(path);
      break;
    case DocumentFormat::csv:
      text = CSVParser::parse(path);
      break;
    // Plain text and Markdown share one reader.
    case DocumentFormat::txt:
    case DocumentFormat::md:
      text = TextParser::parse(path);
      break;
    case DocumentFormat::json:
      text = JSONDocumentParser::parse(path);
      break;
    case DocumentFormat::html:
      text = HTMLDocumentParser::parse(path);
      break;
  }
  // fileSize is the stat size read at the top, and filename is the path's last component.
  return Document{path, platform::lastPathComponent(path), *format, std::move(text), size};
}

}  // namespace zelk::DocumentParser
