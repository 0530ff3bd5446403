// Fuzzes the workbook reader: whole packages from bytes, each part's XML straight into its
// handler, and the number-format rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/cell_format.h"
#include "documents/document_parser.h"
#include "documents/xlsx_parser.h"
#include "documents/xml_stream.h"

// Only a ParseError is caught as an expected answer; any other exception escapes to the fuzzer as
// a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte only chooses the target and is cut from the input; its 0x80 bit also sets
  // CellFormat's second argument, so 0x01 gives case 1 with it false and 0x85 (133 % 6 = 1) gives
  // case 1 with it true.
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0:
        zelk::XLSXParser::parseBytes(bytes);
        break;
      case 1: {
        // The shared strings and the per-style kinds are fixed here: two strings, and five kinds
        // indexed by style.
        std::vector<std::string> strings = {"a", "b"};
        zelk::CellFormat format{{zelk::CellFormat::Kind::plain, zelk::CellFormat::Kind::date,
                                 zelk::CellFormat::Kind::dateTime, zelk::CellFormat::Kind::time,
                                 zelk::CellFormat::Kind::percent},
                                (data[0] & 0x80) != 0};
        zelk::WorksheetParser sheet(strings, format);
        zelk::documents::parseXML(bytes, sheet);
        break;
      }
      case 2: {
        zelk::StylesParser styles;
        zelk::documents::parseXML(bytes, styles);
        // kinds() runs after parsing, so it is computed from whatever the fuzzed XML left in the
        // handler.
        styles.kinds();
        break;
      }
      case 3: {
        zelk::SharedStringsParser strings;
        zelk::documents::parseXML(bytes, strings);
        break;
      }
      case 4: {
        zelk::WorkbookParser book;
        zelk::documents::parseXML(bytes, book);
        zelk::RelationshipsParser rels;
        // The same bytes go through the workbook handler and then the relationships handler, one
        // parse each.
        zelk::documents::parseXML(bytes, rels);
        break;
      }
      default: {
        // The bytes are tried as a number-format code on their own, then as a cell's text under
        // styles 0 to 3; only three kinds are listed, so style 3 has no entry.
        zelk::CellFormat::kindOfCode(bytes);
        zelk::CellFormat format{{zelk::CellFormat::Kind::date, zelk::CellFormat::Kind::percent,
                                 zelk::CellFormat::Kind::time},
                                (data[0] & 0x80) != 0};
        for (long long style = 0; style < 4; ++style) format.text(bytes, style);
        break;
      }
    }
  } catch (const zelk::DocumentParser::ParseError&) {
  }
  return 0;
}
