// Dispatch by format, segmenting of large text, fenced code, the general pipeline with its trace
// labels, and the fidelity check around it.
#include "optimize/optimizer.h"

#include <algorithm>

#include "optimize/internal/pipeline_steps.h"
#include "optimize/internal/text_rules.h"
#include "optimize/optimizer_fidelity.h"
#include "platform/regex_cache.h"
#include "platform/unicode.h"

namespace zelk {

using namespace optimize_internal;

namespace {

// JSON longer than this many bytes comes back unchanged, before any other work or trace call.
constexpr size_t kJSONUntouchedBytes = 20'000'000;
// Above this size, text that is neither JSON nor a spreadsheet is optimized in segments of whole
// lines.
constexpr size_t kSegmentedAboveBytes = 2'000'000;
// A segment is handed on right after the line that takes it past this size, so every segment but
// the last holds more than this many bytes, and a segment may be far larger when one line is long.
constexpr size_t kSegmentBytes = 999'999;

// Lengths in the stats are grapheme counts, not bytes.
int64_t characters(std::string_view s) { return static_cast<int64_t>(characterCount(s)); }

// Does nothing when no trace is set.
void traceStep(const OptimizerTrace& trace, std::string_view label, std::string_view text) {
  if (trace) trace(label, text);
}

std::string generalPipeline(std::string_view input, const OptimizationOptions& options,
                            const OptimizerTrace& trace) {
  // The steps run in a fixed order, each on the previous output, with a trace call after each one
  // labelled by its name. cleanWhitespace runs both first and last, with the last run labelled
  // cleanWhitespace2. The options switch off only the boilerplate, duplicate and repetition steps.
  std::string text = Optimizer::cleanWhitespace(input);
  traceStep(trace, "cleanWhitespace", text);
  text = Optimizer::fixLineBreakArtifacts(text);
  traceStep(trace, "fixLineBreakArtifacts", text);
  text = Optimizer::removeScatteredFlags(text);
  traceStep(trace, "removeScatteredFlags", text);
  text = Optimizer::cleanPdfArtifacts(text);
  traceStep(trace, "cleanPdfArtifacts", text);
  if (options.removeBoilerplate) {
    // With a trace set, boilerplate removal uses the traced variant, which reports after each
    // expression instead of under one label for the step.
    text = trace ? removeBoilerplateTraced(text, trace) : Optimizer::removeBoilerplate(text);
  }
  text = Optimizer::cleanFormattingArtifacts(text);
  traceStep(trace, "cleanFormattingArtifacts", text);
  text = Optimizer::stripURLs(text);
  traceStep(trace, "stripURLs", text);
  if (options.removeDuplicates) {
    text = Optimizer::removeDuplicateLines(text);
    traceStep(trace, "removeDuplicateLines", text);
  }
  text = Optimizer::compressTabularData(text);
  traceStep(trace, "compressTabularData", text);
  if (options.compressRepetitive) {
    text = Optimizer::compressRepetitiveContent(text);
    traceStep(trace, "compressRepetitiveContent", text);
  }
  text = Optimizer::cleanSectionMarkers(text);
  traceStep(trace, "cleanSectionMarkers", text);
  text = Optimizer::optimizePptxContent(text);
  traceStep(trace, "optimizePptxContent", text);
  text = Optimizer::optimizeDocxContent(text);
  traceStep(trace, "optimizeDocxContent", text);
  text = Optimizer::collapseBlankLines(text);
  traceStep(trace, "collapseBlankLines", text);
  text = Optimizer::removeExcessiveEmptyLines(text);
  traceStep(trace, "removeExcessiveEmptyLines", text);
  text = Optimizer::finalCleanup(text);
  traceStep(trace, "finalCleanup", text);
  text = Optimizer::cleanWhitespace(text);
  traceStep(trace, "cleanWhitespace2", text);
  return text;
}

// Code keeps its lines; only trailing white space goes.
std::string trimCodeLines(std::string_view code) {
  // Trailing \s includes CR, so CR LF line ends in a code block come out as LF alone.
  auto lines = splitLines(code);
  for (auto& line : lines) line = trimTrailingRegexSpace(line);
  return join(lines, "\n");
}

}  // namespace

const Optimizer& Optimizer::shared() {
  // A function-local static is built on first use, and C++ initializes it exactly once even when
  // first calls run concurrently.
  static const Optimizer instance;
  return instance;
}

int64_t Optimizer::estimateTokens(std::string_view text) {
  // Tokens are estimated from the grapheme count, not from the byte length.
  return platform::tokensForGraphemes(characters(text));
}

// One level of dispatch; `mayCut` is false inside a segment so that a segment that is still
// large (one very long line) goes through the pipeline whole instead of being cut again. Lengths
// are counted once, by the caller; sheetRemoved is set on the spreadsheet path.
static std::string dispatch(std::string_view text, const OptimizationOptions& options,
                            std::optional<DocumentFormat> format, const OptimizerTrace& trace,
                            bool mayCut, std::optional<SpreadsheetOptimizer::Removed>& sheet) {
  bool isJSON = format == DocumentFormat::json;
  bool isSheet = format && DocumentFormats::isSpreadsheet(*format);
  if (isJSON && text.size() > kJSONUntouchedBytes) return std::string(text);
  if (!isJSON && !isSheet && text.size() > kSegmentedAboveBytes && mayCut) {
    std::vector<std::string> pieces;
    std::string buffer;
    auto flush = [&] {
      // Each segment is dispatched with mayCut false. shrink_to_fit releases the buffer's memory
      // before the next segment is gathered.
      pieces.push_back(dispatch(buffer, options, format, trace, false, sheet));
      buffer.clear();
      buffer.shrink_to_fit();
    };
    size_t start = 0;
    // Every line goes into the buffer followed by a line feed, the last line too; the loop stops
    // after the line that reaches the end of the text.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      buffer.append(text.substr(start, end - start));
      buffer.push_back('\n');
      if (buffer.size() > kSegmentBytes) flush();
      if (end == text.size()) break;
      start = end + 1;
    }
    if (!buffer.empty()) flush();
    return join(pieces, "\n");
  }
  traceStep(trace, "input", text);
  if (isSheet) {
    SpreadsheetOptimizer::Removed removed;
    std::string out = SpreadsheetOptimizer::optimize(text, removed);
    // Spreadsheet output has runs of three or more line feeds cut to two and surrounding white
    // space and line breaks trimmed. Only this path sets sheet, and it is never reached from a
    // segment, because segmenting skips spreadsheets.
    out = std::string(trimWhiteAndNewlines(collapseNewlines(out)));
    traceStep(trace, "spreadsheet", out);
    sheet = removed;
    return out;
  }
  if (isJSON) {
    // When optimizeJSON gives nothing, the JSON text goes on to the fence test and the general
    // pipeline.
    if (auto out = Optimizer::optimizeJSON(text)) {
      traceStep(trace, "json", *out);
      return std::move(*out);
    }
  }
  // Prose segments hold no fence line, so splitFencedCode finds nothing in them when they are
  // dispatched again. They run with no trace, so for the whole text only the "fencedCode" label
  // reports. Segments that come out empty are dropped, and the rest are joined by a blank line.
  if (auto segments = Optimizer::splitFencedCode(text)) {
    std::vector<std::string> parts;
    for (const CodeSegment& segment : *segments) {
      std::string out = segment.isCode
                            ? trimCodeLines(segment.text)
                            : dispatch(segment.text, options, format, nullptr, false, sheet);
      if (!out.empty()) parts.push_back(std::move(out));
    }
    std::string out = join(parts, "\n\n");
    traceStep(trace, "fencedCode", out);
    return out;
  }
  return generalPipeline(text, options, trace);
}

static OptimizationResult optimizeValid(std::string_view text, const OptimizationOptions& options,
                                        std::optional<DocumentFormat> format,
                                        const OptimizerTrace& trace) {
  OptimizationResult result;
  result.stats.originalLength = characters(text);
  result.text = dispatch(text, options, format, trace, true, result.stats.sheetRemoved);
  // A result equal to the input reuses the original count instead of counting again.
  result.stats.finalLength =
      result.text == text ? result.stats.originalLength : characters(result.text);
  return result;
}

OptimizationResult Optimizer::optimizeWithoutCheck(std::string_view text,
                                                   const OptimizationOptions& options,
                                                   std::optional<DocumentFormat> format,
                                                   const OptimizerTrace& trace) const {
  // Bad byte sequences are replaced first; clean lives until optimizeValid returns.
  if (!platform::isValidUtf8(text)) {
    std::string clean = platform::sanitizeUtf8(text);
    return optimizeValid(clean, options, format, trace);
  }
  return optimizeValid(text, options, format, trace);
}

OptimizationResult Optimizer::optimize(std::string_view input, const OptimizationOptions& options,
                                       std::optional<DocumentFormat> format,
                                       const OptimizerTrace& trace) const {
  // Text "as written" is the text with bad byte sequences replaced, never the bad bytes.
  std::string clean;
  std::string_view text = input;
  if (!platform::isValidUtf8(input)) {
    clean = platform::sanitizeUtf8(input);
    text = clean;
  }
  OptimizationResult result = optimizeWithoutCheck(text, options, format, trace);
  // Unchanged output skips the fidelity check and returns without the check's stats.
  if (result.text == text) return result;
  auto checked = OptimizerFidelity::check(text, result.text, format);
  const auto& missing = checked.missing;
  // If the check finds anything missing, the optimized text is dropped: the input goes out as
  // written, both lengths equal the original count, and sentAsWritten holds how many items were
  // missing.
  if (!missing.empty()) {
    OptimizationResult asWritten;
    asWritten.text = std::string(text);
    asWritten.stats.originalLength = result.stats.originalLength;
    asWritten.stats.finalLength = result.stats.originalLength;
    asWritten.stats.sentAsWritten = static_cast<int>(missing.size());
    asWritten.stats.numbersIn = checked.numbersIn;
    return asWritten;
  }
  result.stats.numbersIn = checked.numbersIn;
  result.stats.removedOnPurpose = checked.removedOnPurpose;
  return result;
}

std::optional<std::vector<CodeSegment>> Optimizer::splitFencedCode(std::string_view text) {
  // Quick exit when no fence marker occurs anywhere in the text.
  if (text.find("```") == std::string_view::npos && text.find("~~~") == std::string_view::npos) {
    return std::nullopt;
  }
  auto lines = splitLines(text);
  std::vector<CodeSegment> segments;
  std::vector<std::string_view> gathered;
  bool inBlock = false;
  std::string fence;
  auto leadingTrimmed = [](std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return line.substr(i);
  };
  for (std::string_view line : lines) {
    // Fences may be indented by spaces and tabs.
    std::string_view t = leadingTrimmed(line);
    if (!inBlock) {
      if (t.starts_with("```") || t.starts_with("~~~")) {
        if (!gathered.empty()) segments.push_back({join(gathered, "\n"), false});
        gathered.clear();
        char c = t[0];
        size_t run = 0;
        while (run < t.size() && t[run] == c) ++run;
        // The fence is the whole run of the opening character, so a block opened by "````" cannot
        // be closed by "```". The rest of the opening line, such as a language name, is ignored.
        fence = std::string(t.substr(0, run));
        inBlock = true;
      }
      // gathered was just emptied, so the opening fence line becomes the first line of the code
      // segment.
      gathered.push_back(line);
      continue;
    }
    gathered.push_back(line);
    // A closing line starts with the fence, may add more of its character, and then holds only
    // white space; the closing line stays in the code segment.
    if (t.starts_with(fence)) {
      size_t k = fence.size();
      while (k < t.size() && t[k] == fence[0]) ++k;
      if (trimWhite(t.substr(k)).empty()) {
        segments.push_back({join(gathered, "\n"), true});
        gathered.clear();
        inBlock = false;
      }
    }
  }
  // A block still open at the end is code up to the end of the text. Example: "a\n```\nx\n```\nb"
  // gives prose "a", code "```\nx\n```" and prose "b".
  if (!gathered.empty()) segments.push_back({join(gathered, "\n"), inBlock});
  bool anyCode =
      std::any_of(segments.begin(), segments.end(), [](const CodeSegment& s) { return s.isCode; });
  // Text whose fence markers never begin a line is not split.
  if (!anyCode) return std::nullopt;
  return segments;
}

RemovedOnPurpose& RemovedOnPurpose::operator+=(const RemovedOnPurpose& other) {
  pageNumbers += other.pageNumbers;
  notices += other.notices;
  links += other.links;
  navigation += other.navigation;
  return *this;
}

Optimizer::OnPurposeStages Optimizer::onPurposeStages(std::string_view text) {
  OnPurposeStages stages;
  // Each stage works on the one before, so each stage also holds all earlier removals. Links
  // become a single space rather than nothing.
  stages.withoutNotices = removeNoticesAndMarks(text);
  stages.withoutPageNumbers = removePageNumbers(stages.withoutNotices);
  stages.withoutLinks = replaceURLs(stages.withoutPageNumbers, " ");
  return stages;
}

std::string Optimizer::removedOnPurpose(std::string_view text) {
  // Moves the last stage out of the temporary instead of copying it.
  return std::move(onPurposeStages(text).withoutLinks);
}

}  // namespace zelk
