// Trimming the texts that tool arguments and index records carry.
#pragma once

#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace zelk::tools_internal {

// The text without leading and trailing characters of the Unicode White_Space property (spaces,
// tabs and line breaks included). Ill-formed bytes are not white space and stay.
inline std::string trimmed(std::string_view text) {
  return std::string(platform::trimCodePoints(text, [](UChar32 c) { return u_isUWhiteSpace(c); }));
}

}  // namespace zelk::tools_internal
