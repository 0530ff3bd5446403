#include "documents/docx_parser.h"

#include <algorithm>
#include <cstdlib>

#include "documents/document_parser.h"
#include "documents/internal/office_xml.h"
#include "documents/internal/zip_package.h"
#include "documents/office_package.h"
#include "platform/unicode.h"

namespace zelk {

namespace {

// Word allows 63 columns; a crafted span can't pad a row past that.
constexpr long kMaxGridSpan = 63;

}  // namespace

void WordXMLParser::startElement(std::string_view name, const char** attributes) {
  if (name == "w:t") {
    inTextRun = true;
  } else if (name == "w:tabs") {
    inTabStops_ = true;  // tab stop definitions, not tabs in the text
  } else if (name == "w:br" || name == "w:cr" || (name == "w:tab" && !inTabStops_)) {
    // Inside a table these would break the row's shape; they separate words there.
    if (tableDepth_ > 0) {
      row_.separate();
    } else {
      buffer.push_back(name == "w:tab" ? '\t' : '\n');
    }
  } else if (name == "w:tbl") {
    ++tableDepth_;
  } else if (name == "w:tr" && tableDepth_ == 1) {
    row_.startRow();
  } else if (name == "w:tc" && tableDepth_ == 1) {
    row_.startCell();
    cellSpan_ = 1;
  } else if (name == "w:gridSpan" && tableDepth_ == 1 && row_.inCell()) {
    // A merged cell is followed by an empty field for each further column it spans.
    const char* v = documents::xmlAttribute(attributes, "w:val");
    long n = v ? std::strtol(v, nullptr, 10) : 1;
    cellSpan_ = static_cast<size_t>(std::clamp(n, 1L, kMaxGridSpan));
  }
}

void WordXMLParser::endElement(std::string_view name) {
  if (name == "w:t") {
    inTextRun = false;
  } else if (name == "w:tabs") {
    inTabStops_ = false;
  } else if (name == "w:p") {
    if (tableDepth_ > 0) {
      row_.separate();
    } else {
      buffer.push_back('\n');
    }
  } else if (name == "w:tc" && tableDepth_ > 0) {
    if (tableDepth_ == 1) {
      row_.endCell(cellSpan_ - 1);
    } else {
      row_.separate();
    }
  } else if (name == "w:tr" && tableDepth_ > 0) {
    if (tableDepth_ == 1) {
      endRow();
    } else {
      row_.separate();
    }
  } else if (name == "w:tbl" && tableDepth_ > 0) {
    if (tableDepth_ > 1) row_.separate();
    --tableDepth_;
  }
}

void WordXMLParser::characters(std::string_view text) {
  if (!inTextRun) return;
  if (tableDepth_ > 0) {
    row_.append(text);
  } else {
    buffer.append(text);
  }
}

void WordXMLParser::endRow() {
  if (std::optional<std::string> line = row_.endRow()) {
    buffer += *line;
    buffer.push_back('\n');
  }
}

void WordXMLParser::finish() {
  if (tableDepth_ > 0) endRow();
  tableDepth_ = 0;
}

namespace DOCXParser {
namespace {

const char kDefaultMain[] = "word/document.xml";

std::string mainDocumentFromRels(const std::string& rels) {
  if (!platform::isValidUtf8(rels)) return kDefaultMain;
  const std::string marker = "<Relationship ";
  size_t at = rels.find(marker);
  while (at != std::string::npos) {
    size_t next = rels.find(marker, at + marker.size());
    std::string_view piece(rels.data() + at + marker.size(),
                           (next == std::string::npos ? rels.size() : next) - at - marker.size());
    if (piece.find("relationships/officeDocument\"") != std::string_view::npos) {
      // The first Target="..." with a non-empty value.
      size_t t = piece.find("Target=\"");
      while (t != std::string_view::npos) {
        size_t valueStart = t + 8;
        size_t close = piece.find('"', valueStart);
        if (close == std::string_view::npos) break;
        if (close > valueStart) {
          std::string target(piece.substr(valueStart, close - valueStart));
          if (!target.empty() && target.front() == '/') target.erase(0, 1);
          return target;
        }
        t = piece.find("Target=\"", t + 1);
      }
    }
    at = next;
  }
  return kDefaultMain;
}

std::string mainDocumentOf(documents::ZipPackage* package, documents::UnpackBudget& budget) {
  if (!package) return kDefaultMain;
  std::optional<std::string> rels = package->read("_rels/.rels", budget);
  if (!rels) return kDefaultMain;
  return mainDocumentFromRels(*rels);
}

std::string parsePackage(documents::ZipPackage* package) {
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  std::string main = mainDocumentOf(package, budget);
  WordXMLParser handler;
  if (documents::streamPart(package, main, budget, handler, documents::OfficeFormat::docx) ==
      documents::PartRead::failed) {
    throw DocumentParser::ParseError::parseFailure("Failed to read DOCX");
  }
  handler.finish();
  return std::move(handler.buffer);
}

}  // namespace

std::string mainDocument(const std::string& path) {
  auto package = documents::ZipPackage::openFile(path);
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  return mainDocumentOf(package.get(), budget);
}

std::string extractEntry(const std::string& name, const std::string& path) {
  auto package = documents::ZipPackage::openFile(path);
  documents::UnpackBudget budget(documents::kDocumentUnpackLimitMB);
  std::optional<std::string> bytes = package ? package->read(name, budget) : std::nullopt;
  if (!bytes) throw DocumentParser::ParseError::parseFailure("Failed to read DOCX");
  return std::move(*bytes);
}

std::string parse(const std::string& path) {
  return documents::readPackageFile(path, parsePackage);
}

std::string parseBytes(std::string_view bytes) {
  return documents::readPackageBytes(bytes, parsePackage);
}

}  // namespace DOCXParser
}  // namespace zelk
