/*
 * Shared plumbing for the Office readers. streamPart and parsePart push one package entry through
 * an XMLStream into the caller's handler and turn the parser's state into a PartRead.
 * readPackageFile and readPackageBytes open the input as a ZipPackage for a reader function. The
 * throw helpers build the user-facing parse error. A refused-entities check comes before every
 * other result, so such a part fails even when its read also failed.
 */
#include "documents/internal/office_xml.h"

#include "documents/document_parser.h"
#include "documents/office_package.h"

namespace zelk::documents {

// DOCX wording is the default; only pptx and xlsx replace it.
void throwUnreadablePart(OfficeFormat format, const std::string& problem) {
  const char* name = "DOCX";
  const char* remedy = "Save the document again from Word or LibreOffice and share that copy.";
  if (format == OfficeFormat::pptx) {
    name = "PPTX";
    remedy = "Save the presentation again from PowerPoint or LibreOffice and share that copy.";
  } else if (format == OfficeFormat::xlsx) {
    name = "XLSX";
    remedy = "Save the workbook again from Excel or LibreOffice and share that copy.";
  }
  throw DocumentParser::ParseError::parseFailure(std::string("Could not read ") + name + ": " +
                                                 problem + ". " + remedy);
}

void throwRefusedEntities(OfficeFormat format, const std::string& part) {
  throwUnreadablePart(format,
                      part + " declares XML entities, which zelk does not expand for safety");
}

PartRead streamPart(ZipPackage* package, const std::string& name, UnpackBudget& budget,
                    XMLHandler& handler, OfficeFormat format) {
  // A nullptr package here is what readPackageFile passes when the input is not a zip archive.
  if (!package) return PartRead::failed;
  XMLStream parse(handler);
  ZipPackage::Read r =
      package->stream(name, budget, [&](std::string_view chunk) { return parse.feed(chunk); });
  if (parse.refusedEntities()) throwRefusedEntities(format, name);
  if (r == ZipPackage::Read::failed) return PartRead::failed;
  // The parse is closed out only after the whole entry arrived; a cut-short stream is left for the
  // stopped check below.
  if (r == ZipPackage::Read::ok) parse.feed({}, true);
  if (parse.stoppedByHandler()) return PartRead::stopped;
  return parse.malformed() ? PartRead::malformed : PartRead::ok;
}

PartRead parsePart(std::string_view bytes, const std::string& name, XMLHandler& handler,
                   OfficeFormat format) {
  XMLStream parse(handler);
  parse.feed(bytes, true);
  if (parse.refusedEntities()) throwRefusedEntities(format, name);
  if (parse.stoppedByHandler()) return PartRead::stopped;
  return parse.malformed() ? PartRead::malformed : PartRead::ok;
}

std::string readPackageFile(const std::string& path, PackageRead read) {
  SafeURL safe = PPTXParser::makeSafeURL(path);
  auto package = ZipPackage::openFile(safe.path());
  // The package may be null, and `read` must handle that case itself.
  return read(package.get());
}

std::string readPackageBytes(std::string_view bytes, PackageRead read) {
  auto package = ZipPackage::openBytes(bytes);
  return read(package.get());
}

}  // namespace zelk::documents
