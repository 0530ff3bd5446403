/*
 * Reads a supported file, optimizes it and replaces sensitive values with placeholders. It then
 * measures tokens, reduction and fidelity, records the work in the activity ledger as the user's
 * own optimize event, and builds the JSON result.
 */
#include "browser/extension_optimize.h"

#include "documents/parse_file.h"
#include "ledger/activity_ledger.h"
#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_data.h"
#include "tools/file_tools.h"
#include "tools/mcp_tool_error.h"

namespace zelk::MCPTools {

ExtensionOptimized extensionOptimize(const std::string& path, const std::string& name) {
  std::optional<DocumentFormat> format = DocumentFormats::from(path);
  // The format is checked first, so an unsupported extension throws before any size check or read.
  if (!format) throw MCPToolError::unsupportedFormat(DocumentFormats::pathExtension(path));
  checkSize(path);
  ReadDocument read = parseFile(path, *format);
  OptimizationResult optimized = Optimizer::shared().optimize(read.text, {}, *format);

  // Uses the connection's shared numbering when one is set, so placeholders stay consistent across
  // that connection's calls; otherwise a fresh numbering serves this document alone.
  std::shared_ptr<PlaceholderNumbering> numbering = PlaceholderNumbering::connection();
  if (!numbering) numbering = std::make_shared<PlaceholderNumbering>();
  const SensitiveRules rules = SensitiveRules::current();
  PlaceholderMap map(numbering);
  std::string redacted = SensitiveData::redact(optimized.text, rules, map);

  // before counts the text as read, and after counts the redacted text actually returned.
  const int64_t before = Optimizer::estimateTokens(read.text);
  const int64_t after = Optimizer::estimateTokens(redacted);
  const OptimizationStats& stats = optimized.stats;
  // The percentage uses the optimizer's length stats, not tokens; an originalLength of 0 gives 0
  // instead of a division by zero. Example: 1000 down to 750 gives 25.0.
  const double reduction = stats.originalLength < 1
                               ? 0
                               : static_cast<double>(stats.originalLength - stats.finalLength) /
                                     static_cast<double>(stats.originalLength) * 100.0;
  FidelityBlock fidelity =
      FidelityReport::forText(read.text, *format, optimized.text, stats, after, map);
  const std::string formatName = DocumentFormats::toString(*format);
  const std::string docID = ActivityLedger::docID(read.text);

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::optimize;
  event.actor = ActivityLedger::Actor::you;
  event.tool = "extension";
  event.documents.push_back({std::nullopt, docID, formatName, before, after});
  event.tokensBefore = before;
  event.tokensAfter = after;
  event.numbersIn = fidelity.numbersIn;
  event.numbersDropped = fidelity.reported;
  event.detail = redactionDetail(map, {});
  // These keys are set after redactionDetail, so they replace any same-named keys it produced.
  if (stats.sentAsWritten) event.detail["sent_as_written"] = *stats.sentAsWritten;
  event.detail["name"] = name;
  ActivityLedger::shared().record(event);

  JSONObject byType;
  for (const auto& [category, count] : map.summary()) byType[category] = count;
  JSONObject result{{"text", redacted},
                    {"original_tokens", before},
                    {"optimized_tokens", after},
                    {"reduction_percent", reduction},
                    {"format", formatName},
                    {"fidelity", fidelity.json},
                    {"summary", fidelity.sentence},
                    {"hidden", map.totalHidden()},
                    {"hidden_by_type", std::move(byType)}};
  // The flagged key is included only when something was flagged.
  if (!map.flagged().empty()) {
    JSONObject flagged;
    for (const auto& [category, count] : map.flagged()) flagged[category] = count;
    result["flagged"] = std::move(flagged);
  }
  return {std::move(optimized.text), docID, *format, std::move(result)};
}

}  // namespace zelk::MCPTools
