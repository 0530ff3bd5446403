// The index builder's own readers of JSON and HTML: JSON flattened into one line per value with
// its path, HTML reduced to its text with the builder's smaller set of block tags and entities.
// Stateless; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

class JSONValue;

namespace IndexReaders {

// The file's JSON flattened, lines joined with line feeds. A JSON value followed by other text
// is flattened and the text after it added as one more line. Throws
// DocumentParser::ParseError (not JSON, or a flattening larger than the limit below) or
// std::system_error (the file can't be loaded).
std::string json(const std::string& path);
// The same over bytes held in memory.
std::string jsonText(std::string_view bytes);
// One line per value: objects add "[{path}]" (not at the top) and visit their keys in
// ascending order; strings are trimmed and left out when empty; booleans are 1 and 0; nulls
// give nothing. Throws DocumentParser::ParseError when the lines would pass maxBytes.
std::vector<std::string> flatten(const JSONValue& value, size_t maxBytes);

// The file's text as UTF-8 (else ISO Latin-1) with markup removed. Throws
// DocumentParser::ParseError "Could not read HTML" when the file can't be loaded.
std::string html(const std::string& path);

// Flattened JSON may hold at most this many bytes per byte of the file (plus 1 MB), so that
// long keys over many elements cannot multiply a file into gigabytes.
inline constexpr size_t kFlattenGrowth = 10;

}  // namespace IndexReaders
}  // namespace zelk
