// optimize_file, optimize_text and fuse_files: read, optimize inside the fidelity check, redact,
// record the call and answer the prepared text with its details block.
#include "tools/file_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>

#include "bases/base_manager.h"
#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "documents/parse_file.h"
#include "documents/pdf_parser.h"
#include "documents/read_error.h"
#include "documents/read_service.h"
#include "index/base_index.h"
#include "index/base_indexer.h"
#include "ledger/activity_ledger.h"
#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_data.h"
#include "sensitive/sensitive_rules.h"
#include "tools/mcp_tool_error.h"
#include "tools/mcp_tools.h"
#include "tools/paging.h"
#include "tools/prepared_cache.h"
#include "tools/resolve_file.h"

namespace zelk {

namespace OptimizerFuse {

// Makes a file name fit on one heading line: the name's UTF-8 is sanitized, then each kind of line
// break is replaced by one space. For "a\r\nb", LF is replaced first ("a\r b") and then CR, giving
// "a  b" with two spaces. Without this, a name holding a break would end the "## [name]" heading
// early and spill into the section text.
std::string headingName(std::string_view name) {
  std::string out = platform::sanitizeUtf8(name);
  // The line breaks of the text readers: LF, VT, FF, CR, NEL, LS and PS.
  static const std::string_view kBreaks[] = {"\n", "\v", "\f", "\r", "\u0085", "\u2028", "\u2029"};
  // Each search resumes at the replaced position. That cannot loop, because the space written in
  // is never one of the breaks.
  for (std::string_view lineBreak : kBreaks) {
    for (size_t at = out.find(lineBreak); at != std::string::npos; at = out.find(lineBreak, at)) {
      out.replace(at, lineBreak.size(), " ");
    }
  }
  return out;
}

// Builds one section per part: a heading with the sanitized name and format, then the part's
// optimized text. Every section is redacted against the one shared map, so a value that appears in
// two files gets the same placeholder in both. Each part's own counts come from comparing the
// map's summary before and after its redaction. For example, {SSN:2} before and {SSN:3, email:1}
// after gives {SSN:1, email:1}. Only categories that grew are kept.
Fused fuse(const std::vector<FusePart>& parts, const SensitiveRules& rules,
           PlaceholderMap& hidden) {
  Fused fused;
  for (const FusePart& part : parts) {
    std::string section = "## [" + headingName(part.name) + "] (" +
                          DocumentFormats::toString(part.format) + ")\n\n" + part.optimized;
    std::map<std::string, int> before = hidden.summary();
    std::string redacted = SensitiveData::redact(section, rules, hidden);
    std::map<std::string, int> grown;
    for (const auto& [category, count] : hidden.summary()) {
      auto it = before.find(category);
      int was = it == before.end() ? 0 : it->second;
      if (count > was) grown[category] = count - was;
    }
    // The separator goes between parts only; comparing addresses with the first element leaves the
    // first part without one. The plain and redacted texts get the same separators, so they stay
    // parallel.
    if (&part != &parts.front()) {
      fused.text += kSeparator;
      fused.redacted += kSeparator;
    }
    fused.text += section;
    fused.redacted += redacted;
    // The counts and sections are pushed in part order, so index i of each matches parts[i].
    // fuseDocuments depends on this when it pairs counts with its reads.
    fused.counts.push_back(std::move(grown));
    fused.sections.push_back(std::move(redacted));
  }
  return fused;
}

}  // namespace OptimizerFuse

namespace MCPTools {

namespace {

// Turns a category-to-count map into a JSON object. std::map iterates by key, so the keys come out
// sorted.
JSONObject countsObject(const std::map<std::string, int>& counts) {
  JSONObject out;
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

// The fidelity block of one optimized text. When the check ran and passed, it has already
// established that no number is missing, so the sets need not be read again.
FidelityBlock fidelityOf(std::string_view asRead, std::optional<DocumentFormat> format,
                         const OptimizationResult& result, int64_t tokensAfter,
                         const PlaceholderMap& map) {
  // A count is present and the text did not go as written, so the check ran. The block is built
  // from that count, with an empty set of missing figures.
  if (result.stats.numbersIn && !result.stats.sentAsWritten) {
    return FidelityReport::build(*result.stats.numbersIn, {}, result.stats.removedOnPurpose, false,
                                 Optimizer::estimateTokens(asRead), tokensAfter,
                                 FidelityReport::filterOf(map));
  }
  // Otherwise (no count yet, or the text was sent as written), the block is derived from the text
  // as read against the optimized text.
  return FidelityReport::forText(asRead, format, result.text, result.stats, tokensAfter, map);
}

// The percentage saved; it is negative when the text grew. For example, 300 before and 100 after
// gives 66.67. A zero "before" returns 0 instead of dividing by zero.
double reductionOf(int64_t before, int64_t after) {
  if (before == 0) return 0;
  return static_cast<double>(before - after) / static_cast<double>(before) * 100.0;
}

// The whole part of a percentage for a summary sentence ("↓66%").
std::string percentText(double r) {
  // The cast truncates toward zero: 66.67 becomes "66" and -5.5 becomes "-5". NaN and infinities
  // become "0".
  if (!std::isfinite(r)) return "0";
  return std::to_string(static_cast<long long>(r));
}

// Copies page numbers into a JSON array in the same order.
JSONArray intArray(const std::vector<int>& values) {
  JSONArray out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// What a read lends from its call: the recognition budget, the call's cancellation and, when
// `file` is given and the client follows progress, a report per recognised page. (A call that
// reads several files reports per file instead: progress must only grow.)
ReadOptions readOptions(const ToolCall& call, int* ocrPagesLeft,
                        std::optional<std::string> file = std::nullopt) {
  // The options keep a pointer to the caller's OCR counter, and lambdas that capture the call by
  // reference. They must not outlive the call or the counter. Every read that shares the counter
  // draws on one recognition budget.
  ReadOptions options;
  options.ocrPagesLeft = ocrPagesLeft;
  options.cancelled = [&call] { return call.cancelled(); };
  // Per-page progress is wired only when a file name is given and the client follows progress. The
  // multi-file path passes no name.
  if (file && call.reportsProgress()) {
    // The name is moved into the capture, so the lambda owns its copy for as long as the read
    // reports.
    options.pageRecognised = [&call, file = std::move(*file)](int done, int total) {
      call.progress(done, total,
                    "Recognised page " + std::to_string(done) + " of " + std::to_string(total) +
                        " to read in " + file);
    };
  }
  return options;
}

// The file read, optimized and checked: from the cache when the file is unchanged since, else
// read now (and kept when the file did not change while it was read). A cancelled call throws
// ToolCallCancelled rather than keep or use an incomplete read.
std::shared_ptr<const PreparedDocument> prepare(const ToolCall& call, const std::string& path,
                                                DocumentFormat format, const ReadOptions& options) {
  // With no key (keyOf gives none), nothing is looked up or stored, and the file is read fresh
  // each time.
  std::optional<PreparedCache::Key> key = PreparedCache::keyOf(path, format);
  if (key) {
    if (auto hit = PreparedCache::shared().find(*key)) return hit;
  }
  // The cancellation checks come after the parse and after the optimize, before anything is built
  // further or cached. An interrupted read therefore never reaches the cache.
  ReadDocument read = parseFile(path, format, options);
  call.checkCancelled();
  auto document = std::make_shared<PreparedDocument>();
  document->result = Optimizer::shared().optimize(read.text, {}, format);
  call.checkCancelled();
  // The "before" token count comes from the text as read, not from the file size.
  document->tokensBefore = Optimizer::estimateTokens(read.text);
  document->docID = ActivityLedger::docID(read.text);
  // A text the optimizer left as it was carries no count yet; its figures are counted here.
  document->numbersIn = document->result.stats.numbersIn
                            ? *document->result.stats.numbersIn
                            : OptimizerFidelity::check(read.text, read.text, format).numbersIn;
  // The figures of page chrome the reader left out count as read and as left out on purpose.
  if (!read.leftOut.empty()) {
    // Figures in the left-out chrome are counted with no format. They are added both to the
    // figures read and to the navigation removed on purpose, so they are never reported as lost.
    const int chrome = OptimizerFidelity::check(read.leftOut, read.leftOut, std::nullopt).numbersIn;
    document->numbersIn += chrome;
    document->result.stats.removedOnPurpose.navigation += chrome;
  }
  document->ocrPages = read.ocrPages;
  document->pdf = std::move(read.pdf);
  // Swapping with an empty string releases the raw text's buffer now. Only the optimized text is
  // held from here on.
  std::string().swap(read.text);
  // The key is taken again after the read and compared with the first one. If the file changed
  // during the read, the keys differ and the result is returned but not cached.
  if (key && PreparedCache::keyOf(path, format) == key)
    PreparedCache::shared().insert(*key, document);
  return document;
}

}  // namespace

// A read without per-page progress (no file name is passed). The caller supplies the OCR budget
// counter.
std::shared_ptr<const PreparedDocument> preparedFile(const ToolCall& call, const std::string& path,
                                                     DocumentFormat format, int* ocrPagesLeft) {
  return prepare(call, path, format, readOptions(call, ocrPagesLeft));
}

// Below 1000 the count is shown exactly. Above that it gets one decimal: 1234 becomes "1.2K" and
// 1,500,000 becomes "1.5M". Negative counts fall into the first branch.
std::string formatTokens(int64_t n) {
  char buf[64];
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) {
    std::snprintf(buf, sizeof buf, "%.1fK", static_cast<double>(n) / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1000000.0);
  }
  return buf;
}

// The leading space lets callers append this straight after another sentence. When nothing was
// hidden the result is empty, so nothing is appended.
std::string redactionSentence(const PlaceholderMap& map) {
  int n = map.totalHidden();
  if (n == 0) return {};
  if (n == 1) {
    return " 1 sensitive value was hidden by the user's privacy rules (placeholders like "
           "[SSN 1]).";
  }
  return " " + std::to_string(n) +
         " sensitive values were hidden by the user's privacy rules (placeholders like [SSN 1]).";
}

// Returns nothing when no value was hidden, so callers add a "redactions" key only when there is
// something to explain.
std::optional<JSONObject> redactionInfo(const PlaceholderMap& map) {
  int n = map.totalHidden();
  if (n == 0) return std::nullopt;
  return JSONObject{
      {"hidden", n},
      {"by_type", countsObject(map.summary())},
      {"notice",
       "Some values were hidden by the user's privacy rules and appear as placeholders like "
       "[SSN 1]. The same placeholder always stands for the same value. They were removed on "
       "purpose; they are not missing or corrupt, and should not be guessed."}};
}

// The per-category and per-path counts appear only when something was hidden; per-path counts also
// need byPath to be non-empty. "flagged" is added on its own condition, so it can appear even when
// nothing was hidden.
JSONObject redactionDetail(
    const PlaceholderMap& map,
    const std::vector<std::pair<std::string, std::map<std::string, int>>>& byPath) {
  JSONObject detail;
  if (map.totalHidden() > 0) {
    detail["redactions"] = countsObject(map.summary());
    if (!byPath.empty()) {
      JSONObject paths;
      for (const auto& [path, counts] : byPath) paths[path] = countsObject(counts);
      detail["redactions_by_path"] = std::move(paths);
    }
  }
  if (!map.flagged().empty()) detail["flagged"] = countsObject(map.flagged());
  return detail;
}

// Needs at least one page (it reads front()). Callers call it only for non-empty lists. Several
// pages are joined as "Pages 2, 5 and 9".
std::string thinPagesNotice(const std::vector<int>& pages, const std::string& file) {
  bool one = pages.size() == 1;
  std::string list;
  if (one) {
    list = "Page " + std::to_string(pages.front());
  } else {
    list = "Pages ";
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) list += i + 1 == pages.size() ? " and " : ", ";
      list += std::to_string(pages[i]);
    }
  }
  return list + " of " + file + " gave little text; part of " + (one ? "it" : "them") +
         " may be images zelk couldn't read. Check figures from " +
         (one ? "that page" : "those pages") + " against the totals the document prints.";
}

namespace {

// "Page 4" or "Pages 4, 601 to 603 and 700": runs of consecutive pages read as "601 to 603",
// since scanned and hostile documents leave long runs.
std::string pageRuns(const std::vector<int>& pages) {
  // Groups runs of consecutive pages and expects the pages in ascending order. "Page" or "Pages"
  // follows the page count, not the run count, so [3, 4] reads "Pages 3 to 4". A repeated page is
  // not consecutive, so [5, 5] reads "Pages 5 and 5".
  std::vector<std::string> runs;
  for (size_t i = 0; i < pages.size();) {
    size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    runs.push_back(j == i ? std::to_string(pages[i])
                          : std::to_string(pages[i]) + " to " + std::to_string(pages[j]));
    i = j + 1;
  }
  std::string list = pages.size() == 1 ? "Page " : "Pages ";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) list += i + 1 == runs.size() ? " and " : ", ";
    list += runs[i];
  }
  return list;
}

}  // namespace

// The singular or plural wording follows the number of pages. The limit named in the text is the
// same constant that sets each call's OCR budget.
std::string unrecognisedPagesNotice(const std::vector<int>& pages, const std::string& file) {
  bool one = pages.size() == 1;
  return pageRuns(pages) + " of " + file + (one ? " was" : " were") +
         " not read: zelk recognises the text of at most " +
         std::to_string(PDFParser::kMaxOCRPages) + " scanned pages in one call. Figures on " +
         (one ? "that page" : "those pages") + " are missing from this text; to read " +
         (one ? "it" : "them") + ", split the PDF into smaller files and read each one on its own.";
}

// The reason comes from the PDF stop kind. The rest of the wording switches between one page and
// several, as in the other notices.
std::string unreadPagesNotice(const std::vector<int>& pages, const std::string& file,
                              documents::PdfStop why) {
  bool one = pages.size() == 1;
  return pageRuns(pages) + " of " + file + (one ? " was" : " were") +
         " not read: " + documents::pdfStopReason(why) + ". Figures on " +
         (one ? "that page" : "those pages") +
         " are missing from this text. The file may be damaged or made to overload PDF readers; "
         "to read " +
         (one ? "it" : "them") +
         ", the user can open the PDF in a viewer, print it to a new PDF, and share that.";
}

// A name that does not start with "/" or "~" (such as a name from smart_select) is kept as given,
// and so is an empty one. A path is shown as its folder and file, taken from the resolved url:
// "/home/u/Tax/w2.pdf" becomes "Tax/w2.pdf". When the parent is empty, "/" or ".", only the file
// name is shown.
std::string fuseLabel(const std::string& given, const std::string& url) {
  if (given.empty() || (given[0] != '/' && given[0] != '~')) return given;
  std::string file = platform::lastPathComponent(url);
  std::string parent = platform::lastPathComponent(platform::parentPath(url));
  if (parent.empty() || parent == "/" || parent == ".") return file;
  return parent + "/" + file;
}

std::string optimizeFile(const ToolCall& call) {
  std::optional<std::string> given = call.string("file_path");
  if (!given) throw MCPToolError::missingArgument("file_path");
  // The name is resolved, optionally within the base the caller names. The format and size checks
  // then run on the resolved path before any read.
  std::string path = resolveFile(*given, call.string("base_name"));
  std::optional<DocumentFormat> format = DocumentFormats::from(path);
  if (!format) throw MCPToolError::unsupportedFormat(DocumentFormats::pathExtension(path));
  checkSize(path);

  // This single file gets the whole recognition budget for the call.
  int ocrPagesLeft = PDFParser::kMaxOCRPages;
  std::shared_ptr<const PreparedDocument> prepared = prepare(
      call, path, *format, readOptions(call, &ocrPagesLeft, platform::lastPathComponent(path)));
  const OptimizationResult& result = prepared->result;
  const int ocrPages = prepared->ocrPages;
  const std::optional<PDFReport>& pdf = prepared->pdf;
  const int64_t before = prepared->tokensBefore;
  const std::string& docID = prepared->docID;
  // The prepared text is shared between calls. Redaction is made for this call's numbering and
  // rules, and yields this call's map, token count and pages.
  std::shared_ptr<const PreparedDocument::Redaction> redaction =
      prepared->redacted(call.numbering(), call.rules());
  const PlaceholderMap& map = redaction->map;

  // The "after" count is taken from the redacted text, so placeholders count toward it.
  const int64_t after = redaction->tokens;
  // The percentage comes from character lengths in the stats, not from the token counts. The "%"
  // in the summary can therefore differ from the before/after tokens shown beside it.
  const double r = result.stats.originalLength == 0
                       ? 0
                       : reductionOf(result.stats.originalLength, result.stats.finalLength);
  // The check ran and nothing was lost, or the text went as written: no figure is missing.
  FidelityBlock fidelity = FidelityReport::build(
      prepared->numbersIn, {}, result.stats.removedOnPurpose,
      result.stats.sentAsWritten.has_value(), before, after, FidelityReport::filterOf(map));
  const std::string formatName = DocumentFormats::toString(*format);
  const std::string fileName = platform::lastPathComponent(path);

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::optimize;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = "optimize_file";
  // The ledger gets the resolved path, the text's document id, and the before/after token counts.
  event.documents.push_back({path, docID, formatName, before, after});
  event.tokensBefore = before;
  event.tokensAfter = after;
  event.numbersIn = fidelity.numbersIn;
  event.numbersDropped = fidelity.reported;
  event.ocrPages = ocrPages;
  event.detail = redactionDetail(map, {});
  // The sent-as-written value is recorded only when the optimizer set it.
  if (result.stats.sentAsWritten) event.detail["sent_as_written"] = *result.stats.sentAsWritten;
  call.record(event);

  std::string summary = "Optimized " + fileName + " (" + formatName + "). Reduced from " +
                        formatTokens(before) + " to " + formatTokens(after) + " tokens (\u2193" +
                        percentText(r) + "%). " + fidelity.sentence + redactionSentence(map);
  JSONObject details{{"original_tokens", before}, {"optimized_tokens", after},
                     {"reduction_percent", r},    {"format", formatName},
                     {"fidelity", fidelity.json}, {"summary", summary}};
  if (auto info = redactionInfo(map)) details["redactions"] = std::move(*info);
  // PDF details are added only for PDFs. Notices are joined in a fixed order (thin, then
  // unrecognised, then unread pages), separated by single spaces.
  if (pdf) {
    JSONObject pdfInfo{{"pages", pdf->pages},
                       {"ocr_pages", intArray(pdf->ocr)},
                       {"thin_pages", intArray(pdf->thin)}};
    std::string notice;
    if (!pdf->thin.empty()) notice = thinPagesNotice(pdf->thin, fileName);
    if (!pdf->unrecognised.empty()) {
      pdfInfo["unrecognised_pages"] = intArray(pdf->unrecognised);
      if (!notice.empty()) notice += " ";
      notice += unrecognisedPagesNotice(pdf->unrecognised, fileName);
    }
    if (!pdf->unread.empty()) {
      pdfInfo["unread_pages"] = intArray(pdf->unread);
      if (!notice.empty()) notice += " ";
      notice += unreadPagesNotice(pdf->unread, fileName, pdf->unreadBecause);
    }
    details["pdf"] = std::move(pdfInfo);
    if (!notice.empty()) details["notice"] = notice;
  }
  // The call's cursor picks which of the redacted pages is answered. The details go with that
  // page.
  return Paging::replyPage(redaction->pages, call.cursor(), std::move(details));
}

// Nothing is cached here and there is no format. Each call optimizes the pasted text and redacts
// it with a fresh map.
std::string optimizeText(const ToolCall& call) {
  std::optional<std::string> text = call.string("text");
  if (!text) throw MCPToolError::missingArgument("text");
  OptimizationResult result = Optimizer::shared().optimize(*text, {}, std::nullopt);
  PlaceholderMap map(call.numbering());
  std::string redacted = SensitiveData::redact(result.text, call.rules(), map);

  const int64_t before = Optimizer::estimateTokens(*text);
  const int64_t after = Optimizer::estimateTokens(redacted);
  const double r = result.stats.originalLength == 0
                       ? 0
                       : reductionOf(result.stats.originalLength, result.stats.finalLength);
  // Fidelity is judged against the text as pasted, and against "after" tokens that include
  // placeholders.
  FidelityBlock fidelity = fidelityOf(*text, std::nullopt, result, after, map);

  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::optimize;
  event.actor = ActivityLedger::Actor::aiApp;
  event.tool = "optimize_text";
  event.tokensBefore = before;
  event.tokensAfter = after;
  event.numbersIn = fidelity.numbersIn;
  event.numbersDropped = fidelity.reported;
  event.detail = redactionDetail(map, {});
  if (result.stats.sentAsWritten) event.detail["sent_as_written"] = *result.stats.sentAsWritten;
  call.record(event);

  std::string summary = "Optimized text. Reduced from " + formatTokens(before) + " to " +
                        formatTokens(after) + " tokens (\u2193" + percentText(r) + "%). " +
                        fidelity.sentence + redactionSentence(map);
  JSONObject answer{{"optimized_text", redacted}, {"original_tokens", before},
                    {"optimized_tokens", after},  {"reduction_percent", r},
                    {"fidelity", fidelity.json},  {"summary", summary}};
  if (auto info = redactionInfo(map)) answer["redactions"] = std::move(*info);
  // The answer goes back as one JSON object holding the redacted text.
  return prettyOrEmpty(std::move(answer));
}

namespace {

// A path fuse_files could not read, under the name the caller gave it, and why.
struct SkippedFile {
  std::string name;
  std::string reason;
};

// The prefix every read failure shares in the skipped list.
std::string unreadable(std::string_view error) {
  return "could not be read: " + std::string(error);
}

// "a.txt (not found), b.pdf (120 MB, over zelk's 100 MB limit)"
std::string skippedList(const std::vector<SkippedFile>& skipped) {
  std::string out;
  for (const SkippedFile& file : skipped) {
    if (!out.empty()) out += ", ";
    out += file.name + " (" + file.reason + ")";
  }
  return out;
}

// The summary's sentence naming every file left out, so an answer never passes for the whole set.
std::string skippedSentence(const std::vector<SkippedFile>& skipped) {
  // The trailing space lets the "Reduced from" sentence follow directly. The result is empty when
  // nothing was skipped.
  if (skipped.empty()) return {};
  size_t n = skipped.size();
  return "Skipped " + std::to_string(n) + (n == 1 ? " file: " : " files: ") + skippedList(skipped) +
         ". ";
}

// The most text one fuse_files call reads, in bytes of prepared text: every file read is held
// until the fused answer is built, so a long list of large files (or one file listed many times)
// is cut here rather than held whole.
constexpr size_t kMaxFusedBytes = size_t{256} << 20;

// One path to fuse, with the label a whole-base read gives it (its display name).
struct FuseInput {
  std::string given;
  std::optional<std::string> label;
};

// Reads, optimizes and fuses the inputs in order, skipping what can't be read; records the call
// on the first page and answers the page asked for.
std::string fuseDocuments(const std::vector<FuseInput>& inputs,
                          const std::optional<std::string>& baseName, const ToolCall& call) {
  // One successfully read file. Its label is the name it is shown under, and `after` holds its
  // optimized token count.
  struct Read {
    std::string path;
    std::string label;
    DocumentFormat format;
    std::shared_ptr<const PreparedDocument> prepared;
    int64_t after = 0;
  };
  std::vector<Read> reads;
  std::vector<std::string> blocked;
  std::vector<SkippedFile> skipped;
  std::vector<std::pair<std::string, std::vector<int>>> thin;          // (label, pages)
  std::vector<std::pair<std::string, std::vector<int>>> unrecognised;  // (label, pages)
  struct Unread {
    std::string label;
    std::vector<int> pages;
    documents::PdfStop why;
  };
  std::vector<Unread> unread;
  // One budget for the whole call: a later PDF can only recognise the pages that earlier PDFs
  // left.
  int ocrPagesLeft = PDFParser::kMaxOCRPages;  // shared by every file of the call
  int64_t totalBefore = 0, totalAfter = 0, ocrTotal = 0;
  bool anySentAsWritten = false;
  // Paths are compared in standardized form, so two spellings of the same file count as a repeat.
  std::set<std::string> readPaths, repeatedPaths;  // standardized
  size_t fusedBytes = 0;

  for (size_t index = 0; index < inputs.size(); ++index) {
    const FuseInput& input = inputs[index];
    call.checkCancelled();
    const std::string& given = input.given;
    const std::string shown = input.label ? *input.label : given;
    // Progress moves one step per file, from 0 to the number of inputs. Skipped files count as
    // steps too, so progress only grows.
    call.progress(static_cast<double>(index), static_cast<double>(inputs.size()),
                  "Reading " + OptimizerFuse::headingName(shown));
    std::string path;
    // A resolve failure skips the file instead of ending the call. Messages starting with "File
    // not found" are shortened to "not found".
    try {
      path = resolveFile(given, baseName);
    } catch (const MCPToolError& error) {
      std::string_view message = error.what();
      skipped.push_back(
          {shown, message.starts_with("File not found") ? "not found" : std::string(message)});
      continue;
    }
    std::optional<DocumentFormat> format = DocumentFormats::from(path);
    if (!format) {
      std::string extension = DocumentFormats::pathExtension(path);
      skipped.push_back({shown, extension.empty() ? "no file type zelk reads"
                                                  : "." + extension + " is not a type zelk reads"});
      continue;
    }
    // The size limit is checked before anything is read; the limit's own reason text is shown.
    if (auto excess = FileLimit::exceeds(path)) {
      skipped.push_back({shown, FileLimit::reason(*excess)});
      continue;
    }
    // A file listed again is read once; the repeat is named once.
    const std::string key = platform::standardizedPath(path);
    // Only the first repeat of a path adds a skip entry; later repeats are dropped silently. A
    // path is marked read only after it succeeds, so a path that failed is tried again if listed
    // again.
    if (readPaths.count(key)) {
      if (repeatedPaths.insert(key).second)
        skipped.push_back({shown, "listed more than once (read once)"});
      continue;
    }
    // The limit is checked before a read, so the last file read can take the total past it. At 250
    // MB, for example, a further large file is still read in full.
    if (fusedBytes >= kMaxFusedBytes) {
      skipped.push_back({shown, "past zelk's " + std::to_string(kMaxFusedBytes >> 20) +
                                    " MB limit for one call (ask again with fewer files)"});
      continue;
    }
    std::shared_ptr<const PreparedDocument> document;
    try {
      // No file name is passed, so there is no per-page progress here, only per-file progress.
      document = prepare(call, path, *format, readOptions(call, &ocrPagesLeft));
    } catch (const ReadError& error) {
      // A refused read is kept apart from other failures. It feeds the "blocked" message, not the
      // skipped list.
      if (error.kind() == ReadError::Kind::refused) {
        blocked.push_back(path);
      } else {
        skipped.push_back({shown, unreadable(error.what())});
      }
      continue;
    } catch (const DocumentParser::ParseError& error) {
      // For a parse failure the detail is shown in place of the general message.
      bool reader = error.kind() == DocumentParser::ParseError::Kind::parseFailure;
      skipped.push_back({shown, unreadable(reader ? error.detail() : error.what())});
      continue;
    } catch (const std::exception& error) {
      skipped.push_back({shown, unreadable(error.what())});
      continue;
    }
    readPaths.insert(key);
    // The byte limit counts optimized text, before redaction.
    fusedBytes += document->result.text.size();
    // A label from a whole-base read wins. Otherwise the label is derived from the given name and
    // the resolved path.
    Read read{path, input.label ? *input.label : fuseLabel(given, path), *format, document, 0};
    if (document->pdf && !document->pdf->thin.empty()) {
      thin.emplace_back(read.label, document->pdf->thin);
    }
    if (document->pdf && !document->pdf->unrecognised.empty()) {
      unrecognised.emplace_back(read.label, document->pdf->unrecognised);
    }
    if (document->pdf && !document->pdf->unread.empty()) {
      unread.push_back({read.label, document->pdf->unread, document->pdf->unreadBecause});
    }
    ocrTotal += document->ocrPages;
    if (document->result.stats.sentAsWritten) anySentAsWritten = true;
    // The "after" total is counted on the optimized text before redaction, unlike optimize_file,
    // whose count includes placeholders.
    read.after = Optimizer::estimateTokens(document->result.text);
    totalBefore += document->tokensBefore;
    totalAfter += read.after;
    reads.push_back(std::move(read));
  }

  call.checkCancelled();
  call.progress(
      static_cast<double>(inputs.size()), static_cast<double>(inputs.size()),
      "Read " + std::to_string(inputs.size()) + (inputs.size() == 1 ? " file" : " files"));
  // When nothing was read, refusal takes precedence over other failures. The message names the
  // first blocked file and counts the rest: with three blocked files it ends "The same applies to
  // the other 2 files."
  if (reads.empty()) {
    if (!blocked.empty()) {
      std::string message = blockedMessage(blocked.front());
      size_t others = blocked.size() - 1;
      if (others == 1)
        message += " The same applies to the other 1 file.";
      else if (others > 1)
        message += " The same applies to the other " + std::to_string(others) + " files.";
      throw MCPToolError::refused(message);
    }
    if (!skipped.empty()) {
      throw MCPToolError::parseFailure("No files could be processed: " + skippedList(skipped) +
                                       ".");
    }
    throw MCPToolError::parseFailure("No files could be processed");
  }

  std::vector<OptimizerFuse::FusePart> parts;
  parts.reserve(reads.size());
  // Every part went through the check: nothing of it is missing, and its figures add up.
  OptimizerFidelity record;
  for (const Read& read : reads) {
    parts.push_back({read.label, read.format, read.prepared->result.text});
    record.numericValuesIn += read.prepared->numbersIn;
    record.removedOnPurpose += read.prepared->result.stats.removedOnPurpose;
  }
  PlaceholderMap map(call.numbering());
  // A fresh map is shared by all the files of this call, so placeholder numbers run on across
  // files.
  OptimizerFuse::Fused fused = OptimizerFuse::fuse(parts, call.rules(), map);
  // Clearing the parts drops their copies of the optimized texts before the reply is built.
  parts.clear();

  const double t = reductionOf(totalBefore, totalAfter);
  record.tokensBefore = totalBefore;
  record.tokensAfter = totalAfter;
  record.reductionPercent = t;
  FidelityBlock fidelity = FidelityReport::forRecord(record, anySentAsWritten, map);

  // Every page request reads, optimizes and fuses the whole set again. Only the first page writes
  // to the ledger, so paging through a long read records it once.
  const int cursor = call.cursor();
  if (cursor == 1) {
    ActivityLedger::Event event;
    event.kind = ActivityLedger::Kind::fuse;
    event.actor = ActivityLedger::Actor::aiApp;
    event.tool = "fuse_files";
    std::vector<std::pair<std::string, std::map<std::string, int>>> byPath;
    for (size_t i = 0; i < reads.size(); ++i) {
      const Read& read = reads[i];
      event.documents.push_back({read.path, read.prepared->docID,
                                 DocumentFormats::toString(read.format),
                                 read.prepared->tokensBefore, read.after});
      // fused.counts[i] belongs to reads[i], because the parts were built in the order of reads.
      byPath.emplace_back(read.path, fused.counts[i]);
    }
    event.tokensBefore = totalBefore;
    event.tokensAfter = totalAfter;
    event.numbersIn = fidelity.numbersIn;
    event.numbersDropped = fidelity.reported;
    event.ocrPages = ocrTotal;
    event.detail = redactionDetail(map, byPath);
    call.record(event);
  }

  const size_t n = reads.size();
  // The skipped sentence sits right after the first sentence, so a partial fuse says so before any
  // totals.
  std::string summary = "Fused " + std::to_string(n) + (n == 1 ? " file" : " files") +
                        " into a single optimized document. " + skippedSentence(skipped) +
                        "Reduced from " + formatTokens(totalBefore) + " to " +
                        formatTokens(totalAfter) + " tokens total (\u2193" + percentText(t) +
                        "%). " + fidelity.sentence + redactionSentence(map);
  JSONObject details{{"files_processed", static_cast<long long>(n)},
                     {"total_original_tokens", totalBefore},
                     {"total_optimized_tokens", totalAfter},
                     {"reduction_percent", t},
                     {"fidelity", fidelity.json},
                     {"summary", summary}};
  if (auto info = redactionInfo(map)) details["redactions"] = std::move(*info);
  if (!skipped.empty()) {
    JSONArray list;
    for (const SkippedFile& file : skipped) {
      list.push_back(JSONObject{{"file", file.name}, {"reason", file.reason}});
    }
    details["skipped_files"] = std::move(list);
  }
  std::optional<std::string> notice;
  // The blocked notice comes first; the thin, unrecognised and unread page notices are then added,
  // each separated by one space.
  if (!blocked.empty()) {
    JSONArray names;
    for (const std::string& path : blocked) names.emplace_back(platform::lastPathComponent(path));
    details["blocked_files"] = std::move(names);
    notice = std::to_string(blocked.size()) +
             (blocked.size() == 1 ? " file was left out. " : " files were left out. ") +
             blockedMessage(blocked.front());
  }
  if (!thin.empty()) {
    JSONObject pages;
    std::string notices;
    for (const auto& [label, list] : thin) {
      pages[label] = intArray(list);
      if (!notices.empty()) notices += " ";
      notices += thinPagesNotice(list, label);
    }
    details["thin_pages"] = std::move(pages);
    notice = notice ? *notice + " " + notices : notices;
  }
  if (!unrecognised.empty()) {
    JSONObject pages;
    std::string notices;
    for (const auto& [label, list] : unrecognised) {
      pages[label] = intArray(list);
      if (!notices.empty()) notices += " ";
      notices += unrecognisedPagesNotice(list, label);
    }
    details["unrecognised_pages"] = std::move(pages);
    notice = notice ? *notice + " " + notices : notices;
  }
  if (!unread.empty()) {
    JSONObject pages;
    std::string notices;
    for (const Unread& file : unread) {
      pages[file.label] = intArray(file.pages);
      if (!notices.empty()) notices += " ";
      notices += unreadPagesNotice(file.pages, file.label, file.why);
    }
    details["unread_pages"] = std::move(pages);
    notice = notice ? *notice + " " + notices : notices;
  }
  if (notice) details["notice"] = *notice;
  // Dropping the reads releases the prepared documents before the paged reply is built.
  reads.clear();
  // The redacted sections are paged with the same separator used in the fused text.
  return Paging::reply(fused.sections, OptimizerFuse::kSeparator, cursor, std::move(details));
}

// Above this many tokens (as read) a whole base is not sent; the caller gets a map instead.
constexpr int64_t kWholeBaseCeiling = 100000;

// Sends a base whole when its known token total fits under the ceiling. Otherwise it answers a map
// of the base's documents and their token counts. The base list is reloaded first, so a base added
// since the last load is found.
std::string fuseWholeBase(const std::string& baseName, const ToolCall& call) {
  BaseManager& manager = BaseManager::shared();
  manager.reload();
  std::optional<Base> base = manager.base(baseName);
  if (!base) {
    throw MCPToolError::refused("No base named '" + baseName + "'. Use list_bases to see them.");
  }

  struct Listed {
    std::string path;
    std::string name;
    int64_t tokens = 0;
  };
  std::vector<Listed> listed;
  // Token counts come from the base's index. Without an index, files are listed with 0 tokens, so
  // the total is 0 and the whole base is always fused.
  std::shared_ptr<const BaseIndex> index = BaseIndexer::shared().load(base->id);
  if (index && !index->entries.empty()) {
    // A damaged index may hold negative counts; they must not pull a large base under the
    // ceiling.
    for (const BaseIndex::IndexEntry& entry : index->entries) {
      listed.push_back(
          {entry.filePath, entry.filename, std::max<int64_t>(entry.originalTokens, 0)});
    }
  } else {
    for (BaseManager::ResolvedFile& file : BaseManager::resolve(*base).files) {
      listed.push_back({std::move(file.url), std::move(file.name), 0});
    }
  }
  // The index is released once its entries have been copied out.
  index.reset();
  if (listed.empty()) {
    throw MCPToolError::parseFailure("Base '" + baseName + "' has no readable documents");
  }

  std::vector<std::string> keys;
  keys.reserve(listed.size());
  for (const Listed& doc : listed) keys.push_back(doc.path);
  std::vector<size_t> order;
  // `order` receives the indices into `listed` in the standard order. Both the fused read and the
  // map follow it.
  sortInStandardOrder(keys, order);

  int64_t total = 0;
  for (const Listed& doc : listed) {
    // A saturating sum: a total that would overflow stays at the int64 maximum, which is then
    // always over the ceiling.
    total = doc.tokens > std::numeric_limits<int64_t>::max() - total
                ? std::numeric_limits<int64_t>::max()
                : total + doc.tokens;
  }

  // A total equal to the ceiling is still read whole. The documents keep their display names as
  // labels.
  if (total <= kWholeBaseCeiling) {
    std::vector<FuseInput> inputs;
    inputs.reserve(order.size());
    for (size_t i : order) inputs.push_back({listed[i].path, listed[i].name});
    return fuseDocuments(inputs, baseName, call);
  }

  // Each entry gives the document's name, not its path, with its indexed token count.
  JSONArray map;
  map.reserve(order.size());
  for (size_t i : order) {
    map.emplace_back(JSONObject{{"source_file", listed[i].name}, {"tokens", listed[i].tokens}});
  }
  std::string summary =
      "'" + baseName + "' is about " + formatTokens(total) + " tokens across " +
      std::to_string(listed.size()) +
      " documents, over the 100k-token ceiling for reading a whole base, so nothing was sent. "
      "Use smart_select to find the passages you need, or pass the documents you want from map "
      "as file_paths with this base_name.";
  return prettyOrEmpty(JSONObject{{"result", "too_large"},
                                  {"map", std::move(map)},
                                  {"total_original_tokens", total},
                                  {"summary", summary}});
}

}  // namespace

// A non-empty array of paths takes precedence over base_name. Non-string elements are dropped
// silently; if none are strings the call fails. An empty or non-array value falls through to the
// whole-base read.
std::string fuseFiles(const ToolCall& call) {
  const JSONValue* list = call.value("file_paths");
  std::optional<std::string> baseName = call.string("base_name");
  if (list && list->isArray() && !list->array()->empty()) {
    std::vector<FuseInput> inputs;
    for (const JSONValue& element : *list->array()) {
      if (element.isString()) inputs.push_back({*element.string(), std::nullopt});
    }
    if (inputs.empty()) throw MCPToolError::missingArgument("file_paths (empty array)");
    return fuseDocuments(inputs, baseName, call);
  }
  if (baseName) return fuseWholeBase(*baseName, call);
  throw MCPToolError::missingArgument("file_paths, or base_name to read a whole base");
}

// Only file_path is required. A name from smart_select also needs base_name to resolve within that
// base.
ToolDefinition optimizeFileTool() {
  using namespace ToolSchema;
  return {
      "optimize_file",
      std::string("Reads one of the user's documents or files on this Mac, prepared for AI. "
                  "Removes what carries no meaning (repeated headers and footers, spacing, table "
                  "borders, page numbers), so savings are large on statements, forms, "
                  "spreadsheets and web pages and small on prose that is already dense. Reports "
                  "whether every significant number in the original survived (fidelity). "
                  "Supports PDF (including scanned pages), DOCX, PPTX, XLSX, CSV, JSON, HTML, TXT "
                  "and MD. Call this before reading any large document.") +
          kPrivacyNote,
      readOnly("Optimize a document"),
      {{"file_path", text("Absolute path to the file, or its name as smart_select shows it (folder "
                          "within the base and file name)")},
       {"base_name", text("The base the named file is in, when file_path is a name from "
                          "smart_select (optional)")},
       {"cursor", text("For a long document: the next_cursor from the previous page's details, to "
                       "get the next page")},
       {"platform", aiPlatform("Target AI platform (optional)")}},
      names({"file_path"}),
      &optimizeFile};
}

// Only the text is required; no file or base is involved.
ToolDefinition optimizeTextTool() {
  using namespace ToolSchema;
  return {"optimize_text",
          std::string("Prepares text the user pastes or gives you for AI, on this Mac, removing "
                      "boilerplate, duplicates and formatting artifacts, and reports whether every "
                      "significant number survived.") +
              kPrivacyNote,
          readOnly("Optimize text"),
          {{"text", text("The text to optimize")}, {"platform", aiPlatform(nullptr)}},
          names({"text"}),
          &optimizeText};
}

// No argument is required here, because either file_paths or base_name is enough. fuseFiles itself
// rejects a call that has neither.
ToolDefinition fuseFilesTool() {
  using namespace ToolSchema;
  return {
      "fuse_files",
      std::string("Reads several of the user's documents or files on this Mac as one, prepared "
                  "for AI, with clear source attribution for each file. Pass base_name alone to "
                  "read a whole base in folder and file-name order (up to 100k tokens). Returns "
                  "the text as plain text with its details in a second block; a long read comes "
                  "in pages of about 20k tokens, with next_cursor in the details.") +
          kPrivacyNote,
      readOnly("Fuse documents"),
      {{"file_paths", texts("Files to combine: absolute paths, or names as smart_select shows "
                            "them. Leave out, with base_name, to read the whole base.")},
       {"base_name", text("The base to read whole (with no file_paths), or the base the named "
                          "files are in")},
       {"cursor", text("For a long read: the next_cursor from the previous page's details, to get "
                       "the next page")},
       {"platform", aiPlatform(nullptr)}},
      JSONArray{},
      &fuseFiles};
}

}  // namespace MCPTools

}  // namespace zelk
