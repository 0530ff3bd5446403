// Streaming one package entry through the XML parser, and the read errors the Office readers
// share.
#pragma once

#include <string>
#include <string_view>

#include "documents/internal/zip_package.h"
#include "documents/xml_stream.h"

namespace zelk::documents {

// The Office formats, named in read errors; each says what to save the file again from.
enum class OfficeFormat { docx, pptx, xlsx };

enum class PartRead {
  ok,         // read to its end
  malformed,  // the XML ended early at a fault (what came before counts)
  stopped,    // the handler asked to stop
  failed,     // the entry could not be read
};

// Inflates the entry chunk by chunk into a parse with the handler; memory stays at one chunk
// plus what the handler keeps. Throws the unpack-limit error when the budget runs out, and the
// refused-entities error when the part declares XML entities.
PartRead streamPart(ZipPackage* package, const std::string& name, UnpackBudget& budget,
                    XMLHandler& handler, OfficeFormat format);

// Parses a part held in memory; ok or malformed. Throws the refused-entities error like
// streamPart.
PartRead parsePart(std::string_view bytes, const std::string& name, XMLHandler& handler,
                   OfficeFormat format);

// An Office reader's input opened as a package and handed to `read`, which gets nullptr when the
// input is not a zip archive: the file at `path` (through makeSafeURL's copy where it makes one,
// with the file's size limit) or a copy of `bytes`. Returns what `read` returns and lets its
// errors through.
using PackageRead = std::string (*)(ZipPackage* package);
std::string readPackageFile(const std::string& path, PackageRead read);
std::string readPackageBytes(std::string_view bytes, PackageRead read);

// "Could not read {DOCX|PPTX|XLSX}: " + the problem + what to do about it.
[[noreturn]] void throwUnreadablePart(OfficeFormat format, const std::string& problem);
// The failure of a part that declares XML entities, naming the part.
[[noreturn]] void throwRefusedEntities(OfficeFormat format, const std::string& part);

}  // namespace zelk::documents
