// The smart_select tool: reads its arguments and routes the call to a base, to several files or
// to one file (searched on the fly with the embedding model), or, when that cannot run, to the
// keyword-only fallbacks. The base and file routes answer the grounding object (grounding.h).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "documents/document_format.h"
#include "json/json_value.h"
#include "ranking/cross_doc_result.h"
#include "ranking/keyword_selection.h"
#include "ranking/terms.h"
#include "tools/prepared_cache.h"
#include "tools/tool_call.h"
#include "tools/tool_definition.h"

namespace zelk::MCPTools {

// The excerpt budget when the call gives none.
inline constexpr int64_t kDefaultExcerptBudget = 2000;
inline constexpr int64_t kDefaultMapLimit = 50;
inline constexpr int64_t kMaxMapLimit = 500;
// A base with no index and more files than this is not searched word by word.
inline constexpr size_t kMaxUnindexedFiles = 200;
// Each year of a question split by years gets at least this many tokens.
inline constexpr int64_t kMinYearBudget = 200;
// At most this many documents named by a question about which documents exist.
inline constexpr size_t kMaxDocumentAnswer = 50;

// The handler. Throws MCPToolError (and the readers' errors on the one-file fallback).
std::string smartSelect(const ToolCall& call);
// Its definition in the catalogue.
ToolDefinition smartSelectTool();

// The argument readings: a number (or a text holding one) truncated toward zero; nullopt when
// absent, not a number, not finite or beyond 2^53 (past which it is no exact integer).
std::optional<int64_t> integerArgument(const JSONValue* value);
// The map limit: 50 when absent, else at least 1 and at most 500.
int64_t mapLimitArgument(const JSONValue* value);

// A base. The MCP route passes no precomputed result; the browser's search passes the result it
// computed and forExtension true.
std::string smartSelectBase(const ToolCall& call, const std::string& baseName,
                            const std::string& query,
                            const std::vector<std::string>& requestedSections,
                            std::optional<int64_t> tokenBudget, bool mapOnly, int64_t mapLimit,
                            const std::optional<CrossDocResult>& precomputed = std::nullopt,
                            bool forExtension = false);
// A file of a smart_select call, read and prepared once for whichever route answers.
struct FileRead {
  std::string url;
  std::string name;  // display name
  std::optional<DocumentFormat> format;
  std::shared_ptr<const PreparedDocument> document;  // null when it gave no text
  std::string failure;                               // why not, when null
  std::exception_ptr error;                          // the reader's error, when it failed
};
// Each file read (from the prepared cache when unchanged); progress counts the files once.
// names: display names, one per url, or none (the last path component).
std::vector<FileRead> readFiles(const ToolCall& call, const std::vector<std::string>& urls,
                                const std::optional<std::vector<std::string>>& names);
// Files searched on the fly; nullopt when no passage could be made, the model is missing or the
// search gave nothing (the caller falls back to a keyword search over the same reads).
std::optional<std::string> groundingOverFiles(const ToolCall& call,
                                              const std::vector<FileRead>& reads,
                                              const std::string& query,
                                              std::optional<int64_t> tokenBudget,
                                              const std::vector<std::string>& requestedSections,
                                              bool mapOnly);
// Keyword-only search over several files, within the token budget (the default when absent).
std::string smartSelectMulti(const ToolCall& call, const std::vector<FileRead>& reads,
                             const std::string& query, const std::string& contextLabel,
                             std::optional<int64_t> tokenBudget);
// Keyword-only search in one file; throws what reading it threw.
std::string smartSelectSingle(const ToolCall& call, const FileRead& read, const std::string& query,
                              std::optional<int64_t> tokenBudget);

}  // namespace zelk::MCPTools
