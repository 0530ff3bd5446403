// The tools that hand the AI app whole documents or pasted text, prepared: optimize_file,
// optimize_text and fuse_files, with the small helpers their answers share. Each handler reads,
// optimizes inside the fidelity check, redacts with the current rules on the connection's
// numbering, records one ledger event and answers one text. Tool calls run one at a time within
// a process (the PDF report they read right after parseFile is a plain process-wide value).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/document_format.h"
#include "documents/pdf_file.h"
#include "json/json_value.h"
#include "sensitive/sensitive_rules.h"
#include "tools/tool_call.h"
#include "tools/tool_definition.h"

namespace zelk {

class PlaceholderMap;
struct PreparedDocument;

// Several optimized documents joined into one, each section redacted into the call's map.
namespace OptimizerFuse {

struct FusePart {
  std::string name;  // label shown for the part
  DocumentFormat format;
  std::string optimized;
};

struct Fused {
  std::string text;                                // plain sections joined
  std::string redacted;                            // redacted sections joined
  std::vector<std::map<std::string, int>> counts;  // per part: category raw name -> values hidden
  std::vector<std::string> sections;               // the redacted sections
};

// The separator between the parts of a fused document.
inline const std::string kSeparator = "\n\n---\n\n";

// Each part as "## [{name}] ({FORMAT})", two line feeds and its text, redacted with the rules
// into hidden; the name is shown by headingName. Throws SensitiveData::CheckTimedOut when a
// check runs out of time.
Fused fuse(const std::vector<FusePart>& parts, const SensitiveRules& rules, PlaceholderMap& hidden);

// A part's name as its heading shows it: ill-formed UTF-8 replaced by U+FFFD and every line break
// by a space, so that a file name can neither break the text nor start a heading of its own.
std::string headingName(std::string_view name);

}  // namespace OptimizerFuse

namespace MCPTools {

// The tool handlers: the answer text, or MCPToolError (and the readers' errors) thrown.
std::string optimizeFile(const ToolCall& call);
std::string optimizeText(const ToolCall& call);
std::string fuseFiles(const ToolCall& call);
// Their definitions in the catalogue.
ToolDefinition optimizeFileTool();
ToolDefinition optimizeTextTool();
ToolDefinition fuseFilesTool();

// A file read, optimized and checked, from the prepared cache when it has not changed since
// (and kept there). ocrPagesLeft is the page-recognition budget the call's files share. Throws
// the readers' errors, and ToolCallCancelled when the call is cancelled.
std::shared_ptr<const PreparedDocument> preparedFile(const ToolCall& call, const std::string& path,
                                                     DocumentFormat format, int* ocrPagesLeft);

// 999, "1.0K", "12.3K", "1.5M".
std::string formatTokens(int64_t n);
// " {n} sensitive value(s) ... hidden ..." with its leading space; empty when nothing was hidden.
std::string redactionSentence(const PlaceholderMap& map);
// {"hidden", "by_type", "notice"}; nullopt when nothing was hidden.
std::optional<JSONObject> redactionInfo(const PlaceholderMap& map);
// The ledger detail: "redactions", "redactions_by_path" (when byPath is not empty) and
// "flagged", each only when there is something to say.
JSONObject redactionDetail(
    const PlaceholderMap& map,
    const std::vector<std::pair<std::string, std::map<std::string, int>>>& byPath);
// "Page 3 of a.pdf gave little text; ..." for 1-based page numbers (at least one).
std::string thinPagesNotice(const std::vector<int>& pages, const std::string& file);
// "Pages 601 to 900 of scan.pdf were not read: ..." for 1-based page numbers (at least one) left
// unread past the call's budget of pages to recognise.
std::string unrecognisedPagesNotice(const std::vector<int>& pages, const std::string& file);
// "Page 2 of bomb.pdf was not read: reading it needed more than 1 GB of memory, ..." for
// 1-based page numbers (at least one) left unread when the file's reading budget ran out (why).
std::string unreadPagesNotice(const std::vector<int>& pages, const std::string& file,
                              documents::PdfStop why);
// The name as given, or "{parent folder}/{file name}" when given as a path ("/" or "~").
std::string fuseLabel(const std::string& given, const std::string& url);

}  // namespace MCPTools

}  // namespace zelk
