// The index builder: turns a base into its index files, reusing every document, vector and place
// vector that the previous build left and that still matches its file.
#include "indexing/index_builder.h"

#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "documents/document_format.h"
#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "documents/parse_file.h"
#include "documents/pdf_parser.h"
#include "documents/text_util.h"
#include "embedding/embedder.h"
#include "embedding/retrieval_chunker.h"
#include "indexing/index_readers.h"
#include "ledger/activity_ledger.h"
#include "optimize/optimizer.h"
#include "platform/atomic_file.h"
#include "platform/file_state.h"
#include "platform/iso_date.h"
#include "platform/unicode.h"
#include "platform/wording.h"
#include "ranking/terms.h"
#include "search_gate/search_gate.h"
#include "sensitive/sensitive_data.h"
#include "sensitive/sensitive_rules.h"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;
using IndexEntry = BaseIndex::IndexEntry;

// Readings on threads of their own that have not ended, abandoned ones included.
std::atomic<int> readingsRunning{0};

constexpr const char* kParseError = "could not be read (parse error)";
constexpr const char* kNameNotUtf8 = "its name is not valid UTF-8 (rename the file to index it)";
constexpr const char* kNotRegularFile = "not a regular file";
constexpr int kBatch = 64;
constexpr int kChunkerVersion = 2;
// The readers' and optimizer's version, recorded for every document: a document read by an older
// one is read again (3: table rows and repeated figures kept, speaker notes, page lines in
// reading order; 4: every number kept as written, and the values redaction finds in the whole
// document kept with it; 5: PDF columns read one after another, Word footnotes and endnotes, markup
// sources read as text).
constexpr int kReaderVersion = 5;
// The most values kept per document, and the longest: enough for a table of identifiers, small
// beside the document's own text in the index.
constexpr size_t kMaxHiddenValues = 10000;
constexpr size_t kMaxHiddenValueBytes = 256;
constexpr size_t kOptimizeLimit = 1'000'000;  // characters; longer texts skip the optimizer
constexpr auto kMarkerInterval = std::chrono::seconds(2);
// The saved documents of an unfinished run; the finished index replaces it.
constexpr const char* kCheckpointSuffix = ".partial.json";
constexpr size_t kMaxCheckpointBytes = size_t(1) << 30;  // as large as an index may grow

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One stderr line written in one call, so lines of parallel runs do not interleave.
void logLine(const std::string& line) {
  std::string text = platform::sanitizeUtf8(line) + "\n";  // names need not be valid UTF-8
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ingestLogFromEnvironment() {
  static const bool set = std::getenv("ZELK_INGEST_LOG") != nullptr;
  return set;
}

// 30 -> "30", 0.25 -> "0.25".
std::string limitText(double seconds) {
  if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(int64_t(seconds));
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

bool sameDate(std::optional<double> a, std::optional<double> b) {
  return a && b && std::fabs(*a - *b) < 1;
}

// Linux has no dataless files or iCloud items; only the Dropbox placeholder attribute can say
// that a file's content is elsewhere (user attributes need the "user." namespace here).
std::optional<std::string> metadataOnlineOnlyReason(const std::string& path) {
  for (const char* name : {"com.dropbox.placeholder", "user.com.dropbox.placeholder"}) {
    if (::getxattr(path.c_str(), name, nullptr, 0) >= 0) {
      return platform::localWording(
          "online-only in Dropbox, not on this Mac (make it available offline in Dropbox to "
          "include it)");
    }
  }
  return std::nullopt;
}

// The text of one document: the tools' readers, except that JSON and HTML have index-time
// readers of their own and a PDF is read apart so that its page count stays with this
// document (the tools' process-wide PDF report is not touched). ocrPages is set for PDFs.
std::string readText(const std::string& path, DocumentFormat format,
                     std::optional<int64_t>& ocrPages) {
  switch (format) {
    case DocumentFormat::pdf: {
      PDFParser parser;
      std::string text = parser.parse(path);
      ocrPages = parser.ocrPageCount();
      return text;
    }
    case DocumentFormat::json:
      return IndexReaders::json(path);
    case DocumentFormat::html:
      return IndexReaders::html(path);
    default:
      return MCPTools::parseOpened(path, format).text;
  }
}

// The values redaction finds in the texts, each once ("category:value"): found where a header,
// a key or a label names them, they stay hidden in passages that show the value alone.
std::vector<std::string> hiddenValuesOf(const std::vector<const std::string*>& texts) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string* text : texts) {
    for (const auto& f : SensitiveData::detect(*text, SensitiveRules::defaults())) {
      if (f.value.size() > kMaxHiddenValueBytes) continue;
      std::string known = SensitiveData::encodeKnownValue({f.category, f.value});
      if (!seen.insert(known).second) continue;
      out.push_back(std::move(known));
      if (out.size() >= kMaxHiddenValues) return out;
    }
  }
  return out;
}

// Whether the text has more than limit user-perceived characters, counting them only when the
// byte and scalar counts cannot decide.
bool longerThan(std::string_view text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t scalars = 0;
  for (unsigned char c : text) scalars += (c & 0xC0) != 0x80;
  if (scalars <= limit) return false;
  return platform::graphemeCount(text) > limit;
}

void logNoModelOnce() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  logLine(
      "zelk: no embedding model is installed, so bases are indexed for keyword search only; "
      "install it with `zelk-mcp --install-model <folder>` (a folder holding bge-small-en-v1.5's "
      "model.safetensors and vocab.txt) and index again");
}

// The state a reading thread shares with the run; it outlives whichever side ends last.
struct ReadState {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<IndexBuilder::BuildOutcome> result;  // guarded by mutex
};

class Run {
 public:
  Run(IndexBuilder::RunStats& stats, const IndexBuilder::Paused& paused,
      const IndexBuilder::BuildOptions& options)
      : stats_(stats), paused_(paused), options_(options) {}

  void checkCancelled() const {
    if (options_.stop.stop_requested()) throw CancellationError();
  }

  // Steps aside while a search runs in any process; throws CancellationError when cancelled
  // meanwhile.
  void yieldToAI() {
    if (!busy()) return;
    ++stats_.pauses;
    if (paused_) paused_(true);
    Clock::time_point start = Clock::now();
    auto resume = [&] {
      stats_.pausedFor += secondsSince(start);
      if (paused_) paused_(false);
    };
    auto step = std::chrono::duration<double>(options_.pauseStepSeconds);
    while (busy()) {
      std::mutex m;
      std::condition_variable_any wake;
      std::unique_lock<std::mutex> lock(m);
      wake.wait_for(lock, options_.stop, step, [] { return false; });
      if (options_.stop.stop_requested()) {
        resume();
        throw CancellationError();
      }
    }
    resume();
  }

  // The embedder's stop test: step aside first, then answer whether to stop.
  bool shouldStop() {
    try {
      yieldToAI();
    } catch (const CancellationError&) {
      return true;
    }
    return options_.stop.stop_requested();
  }

 private:
  bool busy() const { return options_.searchBusy ? options_.searchBusy() : SearchGate::busy(); }

  IndexBuilder::RunStats& stats_;
  const IndexBuilder::Paused& paused_;
  const IndexBuilder::BuildOptions& options_;
};

void recordRun(ActivityLedger& ledger, const Base& base, const char* outcome,
               const IndexBuilder::RunStats* run, Clock::time_point start) {
  ActivityLedger::Event event;
  event.kind = ActivityLedger::Kind::indexRun;
  event.actor = ActivityLedger::Actor::zelk;
  event.detail["base_id"] = JSONValue(base.id);
  event.detail["base"] = JSONValue(base.name);
  event.detail["outcome"] = JSONValue(std::string(outcome));
  if (run) {
    event.detail["files"] = JSONValue(double(run->files));
    event.detail["passages_embedded"] = JSONValue(double(run->embedded));
    event.detail["passages_reused"] = JSONValue(double(run->reused));
    event.detail["pauses"] = JSONValue(double(run->pauses));
    event.detail["paused_seconds"] = JSONValue(std::trunc(run->pausedFor));
    event.detail["seconds"] = JSONValue(std::trunc(secondsSince(start)));
  }
  ledger.record(event);
}

}  // namespace

IndexBuilder::BuildOutcome IndexBuilder::BuildOutcome::built(BaseIndex::IndexEntry entry) {
  BuildOutcome out;
  out.entry = std::move(entry);
  return out;
}

IndexBuilder::BuildOutcome IndexBuilder::BuildOutcome::skipped(std::string reason) {
  BuildOutcome out;
  out.reason = std::move(reason);
  return out;
}

IndexBuilder::BuildOutcome IndexBuilder::buildEntry(const std::string& path,
                                                    const std::string& name) {
  std::optional<DocumentFormat> format = DocumentFormats::from(path);
  if (!format) return BuildOutcome::skipped("unsupported file type");
  if (auto excess = FileLimit::exceeds(path)) {
    return BuildOutcome::skipped(FileLimit::reason(*excess));
  }
  std::string text;
  std::optional<int64_t> ocrPages;
  try {
    text = readText(path, *format, ocrPages);
  } catch (const DocumentParser::ParseError& error) {
    // The refusals of the bounded read have reasons of their own; a file that grew past the
    // limit while it was read is skipped as the size check would skip it.
    if (error.kind() == DocumentParser::ParseError::Kind::fileTooLarge) {
      return BuildOutcome::skipped(FileLimit::reason({error.size(), error.limit()}));
    }
    if (error.kind() == DocumentParser::ParseError::Kind::notRegularFile) {
      return BuildOutcome::skipped(kNotRegularFile);
    }
    return BuildOutcome::skipped(kParseError);
  } catch (...) {  // every other reader failure, whatever its type, is a skip
    return BuildOutcome::skipped(kParseError);
  }
  if (documents::trimWhitespaceAndNewlines(text).empty()) {
    return BuildOutcome::skipped("no extractable text");
  }
  try {
    IndexEntry entry;
    std::string optimized =
        longerThan(text, kOptimizeLimit)
            ? text
            : Optimizer::shared().optimize(text, OptimizationOptions{}, format).text;
    // A JSON document is indexed as key paths; the whole-file tools read it as a table, whose
    // headers name what the key paths may not.
    std::string asTable;
    if (format == DocumentFormat::json) {
      try {
        std::string raw = MCPTools::parseOpened(path, *format).text;
        if (!longerThan(raw, kOptimizeLimit)) {
          asTable = Optimizer::shared().optimize(raw, OptimizationOptions{}, format).text;
        }
      } catch (const std::exception&) {
        // the key paths alone then
      }
    }
    entry.hiddenValues = hiddenValuesOf({&optimized, &asTable});
    entry.sections = SmartSelect::splitIntoSections(optimized);
    entry.chunks = RetrievalChunker{}.chunk(text);
    entry.originalTokens = Optimizer::estimateTokens(text);
    entry.optimizedTokens = Optimizer::estimateTokens(optimized);
    entry.ocrPages = ocrPages;
    entry.id = std::to_string(std::hash<std::string>{}(path));
    entry.filename = name;
    entry.filePath = path;
    return BuildOutcome::built(std::move(entry));
  } catch (const std::bad_alloc&) {
    return BuildOutcome::skipped(kParseError);
  }
}

int IndexBuilder::exitStatus(int status) {
  if (readingsRunning.load() == 0) return status;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

IndexBuilder::BuildOutcome IndexBuilder::buildEntryTimed(const std::string& path,
                                                         const std::string& name,
                                                         const BuildOptions& options) {
  auto state = std::make_shared<ReadState>();
  Reader reader = options.read ? options.read : Reader(&IndexBuilder::buildEntry);
  ++readingsRunning;
  auto work = [state, reader, path, name] {
    BuildOutcome out;
    try {
      out = reader(path, name);
    } catch (...) {
      out = BuildOutcome::skipped(kParseError);
    }
    std::lock_guard<std::mutex> hold(state->mutex);
    state->result = std::move(out);
    state->done.notify_all();
    --readingsRunning;
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: read here, without the time limit
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  auto limit = std::chrono::duration<double>(options.readLimitSeconds);
  if (state->done.wait_for(lock, options.stop, limit, [&] { return state->result.has_value(); })) {
    return std::move(*state->result);
  }
  if (options.stop.stop_requested()) throw CancellationError();
  std::string seconds = limitText(options.readLimitSeconds);
  logLine("zelk: skipped " + name + " (parse exceeded " + seconds + "s)");
  return BuildOutcome::skipped("parse timed out (>" + seconds + "s)");
}

IndexBuilder::BuildOutcome IndexBuilder::buildEntryTimed(const std::string& path,
                                                         const std::string& name) {
  return buildEntryTimed(path, name, BuildOptions{});
}

int IndexBuilder::readerVersion() { return kReaderVersion; }
int IndexBuilder::chunkerVersion() { return kChunkerVersion; }
std::optional<std::string> IndexBuilder::onlineOnlyReason(const std::string& path) {
  return metadataOnlineOnlyReason(path);
}

BaseIndex IndexBuilder::index(const Base& base, const Progress& progress, const Paused& paused) {
  return index(base, progress, paused, BuildOptions{});
}

BaseIndex IndexBuilder::indexRun(const Base& base, RunStats& run, const Progress& progress,
                                 const Paused& paused) {
  return indexRun(base, run, progress, paused, BuildOptions{});
}

BaseIndex IndexBuilder::index(const Base& base, const Progress& progress, const Paused& paused,
                              const BuildOptions& options) {
  ActivityLedger& ledger = options.ledger ? *options.ledger : ActivityLedger::shared();
  Clock::time_point start = Clock::now();
  RunStats run;
  recordRun(ledger, base, "started", nullptr, start);
  try {
    BaseIndex built = indexRun(base, run, progress, paused, options);
    recordRun(ledger, base, "finished", &run, start);
    return built;
  } catch (const CancellationError&) {
    recordRun(ledger, base, "cancelled", &run, start);
    throw;
  } catch (...) {
    recordRun(ledger, base, "failed", &run, start);
    throw;
  }
}

BaseIndex IndexBuilder::indexRun(const Base& base, RunStats& stats, const Progress& progress,
                                 const Paused& paused, const BuildOptions& options) {
  const std::string& id = base.id;
  Run run(stats, paused, options);
  run.yieldToAI();
  indexer_.writeIndexingStatus(id, 0, 0);
  struct RemoveMarker {
    BaseIndexer& indexer;
    const std::string& id;
    ~RemoveMarker() { indexer.removeIndexingStatus(id); }
  } removeMarker{indexer_, id};

  // The model decides what can be reused, so it is found first. Without one the run writes a
  // keyword-only index; a model that is there but cannot be loaded fails the run.
  std::shared_ptr<Embedder> embedder;
  try {
    embedder = Embedder::makeShared(options.bundle ? *options.bundle : Embedder::defaultBundle());
  } catch (const EmbedderError& e) {
    if (e.kind() != EmbedderError::Kind::bundledModelMissing) throw;
    logNoModelOnce();
  }
  const size_t dim = embedder ? size_t(embedder->model().config().hidden) : 0;

  BaseManager::Resolution resolution = BaseManager::resolve(base);
  std::vector<SkippedFile> skips = resolution.skipped;

  // Reuse from the previous build. With a model: only an index of this model whose vectors
  // file belongs to it. Keyword-only: any index (there are no vectors to carry).
  std::shared_ptr<const BaseIndex> previous = indexer_.load(id);
  struct Reusable {
    const IndexEntry* entry;
    size_t offset;  // of its first vector in the previous flat vectors
  };
  std::map<std::string, Reusable> reusable;
  std::map<std::string, const SkippedFile*> previousSkips;
  std::shared_ptr<const std::vector<float>> previousFlat;
  bool sameModel = previous && previous->version && *previous->version >= 2 &&
                   previous->vectorDimension && *previous->vectorDimension > 0 &&
                   size_t(*previous->vectorDimension) == dim &&
                   previous->embeddingModel == std::string(BaseIndex::kEmbeddingModel);
  if (previous && (embedder ? sameModel : true)) {
    if (embedder) previousFlat = indexer_.cachedFlatVectors(id, previous);
    if (!embedder || previousFlat) {
      size_t offset = 0;
      for (const IndexEntry& e : previous->entries) {
        reusable.emplace(e.filePath, Reusable{&e, offset});
        offset += e.chunks.size() * dim;
      }
    }
    if (previous->skippedFiles) {
      for (const SkippedFile& s : *previous->skippedFiles) {
        if (s.path) previousSkips.emplace(*s.path, &s);
      }
    }
  }
  std::map<std::string, std::vector<float>> previousPlaces;
  if (embedder && sameModel && previous->placesVersion == BaseIndex::kPlacesVersion) {
    auto read = VectorStore::read(indexer_.fileURL(id, ".place"));
    if (read && read->floats.size() == dim * previous->entries.size() &&
        (!previous->placesChecksum || *previous->placesChecksum == read->checksum)) {
      for (size_t i = 0; i < previous->entries.size(); ++i) {
        auto from = read->floats.begin() + ptrdiff_t(i * dim);
        previousPlaces.emplace(SmartSelect::place(previous->entries[i].filename),
                               std::vector<float>(from, from + ptrdiff_t(dim)));
      }
    }
  }

  // What an earlier run read and saved before it was stopped or killed.
  std::map<std::string, IndexEntry> checkpointed;
  const std::string checkpointPath = indexer_.fileURL(id, kCheckpointSuffix);
  if (auto text = platform::readFile(checkpointPath, kMaxCheckpointBytes)) {
    if (auto saved = BaseIndex::decode(*text); saved && saved->baseID == id) {
      for (IndexEntry& e : saved->entries) {
        std::string path = e.filePath;
        checkpointed.emplace(std::move(path), std::move(e));
      }
    }
  }

  const bool ingestLog = options.ingestLog ? *options.ingestLog : ingestLogFromEnvironment();
  struct Built {
    IndexEntry entry;
    std::optional<size_t> reusedOffset;
  };
  std::vector<Built> built;
  // Saves the documents read so far (not those the previous index already holds).
  size_t readSinceCheckpoint = 0;
  Clock::time_point checkpointed_at = Clock::now();
  auto checkpoint = [&] {
    if (readSinceCheckpoint == 0) return;
    BaseIndex partial;
    partial.baseID = id;
    partial.indexedAt = platform::now();
    for (const Built& b : built) {
      if (!b.reusedOffset) partial.entries.push_back(b.entry);
    }
    platform::writeFileAtomically(checkpointPath, partial.encode(), false);
    readSinceCheckpoint = 0;
    checkpointed_at = Clock::now();
  };
  struct SaveWhenStopped {
    std::function<void()> save;
    int uncaught = std::uncaught_exceptions();
    ~SaveWhenStopped() {
      if (save && std::uncaught_exceptions() > uncaught) save();
    }
  } saveWhenStopped{[&] {
    try {
      checkpoint();
    } catch (...) {
    }
  }};
  size_t filesLookedAt = 0;
  for (const BaseManager::ResolvedFile& file : resolution.files) {
    if (options.filesProgress) options.filesProgress(filesLookedAt++, resolution.files.size());
    if (secondsSince(checkpointed_at) > options.checkpointSeconds) checkpoint();
    run.checkCancelled();
    run.yieldToAI();
    platform::FileState info = platform::fileState(file.url);
    // The index files are JSON, which holds only valid UTF-8: such a path could not name its
    // file again, so the document would be read anew on every build and never found by path.
    if (!platform::isValidUtf8(file.url)) {
      skips.push_back({file.name, kNameNotUtf8, file.url, info.modified});
      continue;
    }
    if (auto it = reusable.find(file.url); it != reusable.end()) {
      const IndexEntry& old = *it->second.entry;
      if (sameDate(info.modified, old.fileModified) && info.size == old.fileSize &&
          old.chunkerVersion == kChunkerVersion && old.readerVersion == kReaderVersion) {
        Built b{old, it->second.offset};
        b.entry.filename = file.name;
        built.push_back(std::move(b));
        continue;
      }
    }
    if (auto it = checkpointed.find(file.url); it != checkpointed.end()) {
      const IndexEntry& saved = it->second;
      if (sameDate(info.modified, saved.fileModified) && info.size == saved.fileSize &&
          saved.chunkerVersion == kChunkerVersion && saved.readerVersion == kReaderVersion) {
        Built b{saved, std::nullopt};
        b.entry.filename = file.name;
        built.push_back(std::move(b));
        ++readSinceCheckpoint;
        continue;
      }
    }
    auto onlineOnly = options.onlineOnlyReason ? options.onlineOnlyReason(file.url)
                                               : metadataOnlineOnlyReason(file.url);
    if (onlineOnly) {
      skips.push_back({file.name, *onlineOnly, file.url, info.modified});
      continue;
    }
    if (auto it = previousSkips.find(file.url);
        it != previousSkips.end() && sameDate(info.modified, it->second->fileModified)) {
      const std::string& reason = it->second->reason;
      bool readAgain = reason.rfind("online-only", 0) == 0 ||
                       (reason == kParseError && info.size && *info.size > 0);
      if (!readAgain) {
        skips.push_back({file.name, reason, file.url, info.modified});
        continue;
      }
    }
    if (ingestLog) logLine("  [parse] " + file.name);
    Clock::time_point started = Clock::now();
    BuildOutcome outcome = buildEntryTimed(file.url, file.name, options);
    if (outcome.isBuilt()) {
      IndexEntry entry = std::move(*outcome.entry);
      entry.fileModified = info.modified;
      entry.fileSize = info.size;
      entry.chunkerVersion = kChunkerVersion;
      entry.readerVersion = kReaderVersion;
      built.push_back({std::move(entry), std::nullopt});
      ++readSinceCheckpoint;
    } else {
      skips.push_back({file.name, outcome.reason, file.url, info.modified});
    }
    if (ingestLog) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", secondsSince(started));
      logLine("  [done " + std::string(seconds) + "s] " + file.name);
    }
  }

  if (options.filesProgress)
    options.filesProgress(resolution.files.size(), resolution.files.size());
  stats.files = int64_t(built.size());
  std::vector<std::string> texts;
  for (const Built& b : built) {
    if (b.reusedOffset) {
      stats.reused += int64_t(b.entry.chunks.size());
    } else {
      texts.insert(texts.end(), b.entry.chunks.begin(), b.entry.chunks.end());
    }
  }

  BaseIndex index;
  index.baseID = id;
  index.skippedFiles = std::move(skips);
  if (!embedder) {
    run.yieldToAI();
    run.checkCancelled();
    index.indexedAt = platform::now();
    saveWhenStopped.save = nullptr;  // the entries move into the index now
    for (Built& b : built) index.entries.push_back(std::move(b.entry));
    indexer_.save(index);
    ::unlink(checkpointPath.c_str());
    return index;
  }

  auto stopTest = [&] { return run.shouldStop(); };
  std::vector<std::vector<float>> fresh;
  if (!texts.empty()) {
    Clock::time_point markerWritten = Clock::now();
    fresh = embedder->embed(texts, kBatch, stopTest, [&](size_t done, size_t total) {
      stats.embedded = int64_t(done);
      if (progress) progress(int64_t(done), int64_t(total));
      if (Clock::now() - markerWritten > kMarkerInterval) {
        indexer_.writeIndexingStatus(id, int64_t(done), int64_t(total));
        markerWritten = Clock::now();
      }
    });
  }
  texts.clear();

  std::vector<std::vector<float>> vectors;
  vectors.reserve(size_t(stats.reused) + fresh.size());
  size_t next = 0;
  for (const Built& b : built) {
    for (size_t k = 0; k < b.entry.chunks.size(); ++k) {
      if (b.reusedOffset) {
        auto from = previousFlat->begin() + ptrdiff_t(*b.reusedOffset + k * dim);
        vectors.emplace_back(from, from + ptrdiff_t(dim));
      } else {
        vectors.push_back(std::move(fresh[next++]));
      }
    }
  }
  fresh.clear();
  previousFlat.reset();

  // Place vectors: one embedding per distinct place text that the previous build lacks.
  std::vector<std::string> placeOf;
  std::vector<std::string> missing;
  for (const Built& b : built) {
    placeOf.push_back(SmartSelect::place(b.entry.filename));
    if (!previousPlaces.count(placeOf.back())) {
      previousPlaces.emplace(placeOf.back(), std::vector<float>());
      missing.push_back(placeOf.back());
    }
  }
  if (!missing.empty()) {
    auto embedded = embedder->embed(missing, kBatch, stopTest);
    for (size_t i = 0; i < missing.size(); ++i) previousPlaces[missing[i]] = std::move(embedded[i]);
  }
  std::vector<std::vector<float>> places;
  places.reserve(built.size());
  for (const std::string& p : placeOf) places.push_back(previousPlaces[p]);

  run.yieldToAI();
  run.checkCancelled();
  index.version = BaseIndex::kVersion;
  index.indexedAt = platform::now();
  index.embeddingModel = BaseIndex::kEmbeddingModel;
  index.vectorDimension = int64_t(dim);
  index.placesVersion = BaseIndex::kPlacesVersion;
  saveWhenStopped.save = nullptr;  // the entries move into the index now
  for (Built& b : built) index.entries.push_back(std::move(b.entry));
  indexer_.save(index, &vectors, &places);  // replaces the files, then drops the cache entry
  ::unlink(checkpointPath.c_str());
  return index;
}

}  // namespace zelk
