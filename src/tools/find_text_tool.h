// The find_text tool: every place given words or phrases appear in a base, found in the section
// texts of the base's cached index (no document is opened), each shown as the redacted sentence
// around it. Showing stops at 200 sentences or about 8000 tokens; counting never stops.
//
// Thread safety: every function may be called from any thread; a call owns everything it builds.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tools/tool_call.h"
#include "tools/tool_definition.h"

namespace zelk::MCPTools {

// At most this many sentences are shown per call.
inline constexpr int kFindTextMaxShown = 200;
// Sentences stop being shown once their token estimates add up to this.
inline constexpr int64_t kFindTextTokenBudget = 8000;
// How far, in UTF-16 code units, a sentence is looked for on each side of a match.
inline constexpr int32_t kSentenceReachUtf16 = 300;

// The handler of find_text: the result object as pretty-printed JSON ("{}" when it can't be
// written). Throws MCPToolError for a missing argument, an unknown base or a base without an
// index; ToolCallCancelled between files of a cancelled call; SensitiveData::CheckTimedOut when
// a sentence could not be checked in time.
std::string findText(const ToolCall& call);
// Its definition in the catalogue.
ToolDefinition findTextTool();

// The sentence around the match [start, end) of text, as a UTF-16 range [first, second): back to
// just after the nearest ".", "!", "?" or line feed within kSentenceReachUtf16 units before the
// match, forward through the nearest one within as many units after it, then trimmed of white
// space. A bound that would fall inside a surrogate pair moves inward, so a character outside the
// BMP is shown whole or not at all.
std::pair<int32_t, int32_t> sentenceRange(const icu::UnicodeString& text, int32_t start,
                                          int32_t end);
// The text of that range, UTF-8.
std::string sentence(const icu::UnicodeString& text, int32_t start, int32_t end);

}  // namespace zelk::MCPTools
