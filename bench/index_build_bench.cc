// The index builder without embedding (no model installed): a generated folder of 1,000 mixed
// documents (txt, md, csv, json, html, docx). Reports documents per second for a first build
// and for a rebuild of the unchanged folder, and the share of the first build's time spent
// reading, optimizing, chunking and saving.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "documents/csv_parser.h"
#include "documents/document_format.h"
#include "documents/docx_parser.h"
#include "documents/text_parser.h"
#include "documents/zip_builder.h"
#include "embedding/retrieval_chunker.h"
#include "indexing/index_builder.h"
#include "indexing/index_readers.h"
#include "ledger/activity_ledger.h"
#include "optimize/optimizer.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Kinds cycle by i % 6, so of 1,000 documents txt, md, csv and json get 167 each and html and docx
// get 166.
constexpr int kDocuments = 1000;
const char* kKinds[] = {"txt", "md", "csv", "json", "html", "docx"};

// Words come from the fixed vocabulary by rng() % 19, so a generator seeded the same way yields
// the same text.
std::string words(std::mt19937& rng, int count) {
  static const char* vocabulary[] = {"budget", "invoice", "garden",  "project",  "tax",
                                     "report", "meeting", "quarter", "revenue",  "plan",
                                     "the",    "of",      "and",     "customer", "renewal",
                                     "policy", "salary",  "review",  "2024"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += vocabulary[rng() % (sizeof vocabulary / sizeof *vocabulary)];
  }
  return out;
}

// Each paragraph has 60 to 119 words and ends with ".\n\n"; markdown puts a numbered heading
// before each.
std::string prose(std::mt19937& rng, int paragraphs, bool markdown) {
  std::string out;
  for (int p = 0; p < paragraphs; ++p) {
    if (markdown) out += "## Section " + std::to_string(p) + "\n\n";
    out += words(rng, 60 + int(rng() % 60)) + ".\n\n";
  }
  return out;
}

// Holds the temporary root, the documents folder under it, and the total size in bytes of the
// generated documents.
struct Corpus {
  std::string root;
  std::string docs;
  int64_t bytes = 0;

  // Seed 42 makes every run write the same corpus. Documents spread over 20 folders by i % 20; doc
  // 47, for example, is docs/folder7/doc47.docx, since 47 % 6 = 5 picks docx.
  Corpus() {
    char tmpl[] = "/tmp/zelk-index-bench-XXXXXX";
    root = mkdtemp(tmpl);
    docs = root + "/docs";
    std::mt19937 rng(42);
    for (int i = 0; i < kDocuments; ++i) {
      std::string kind = kKinds[i % 6];
      std::string dir = docs + "/folder" + std::to_string(i % 20);
      fs::create_directories(dir);
      std::string path = dir + "/doc" + std::to_string(i) + "." + kind;
      std::string text;
      if (kind == "txt") text = prose(rng, 8, false);
      if (kind == "md") text = prose(rng, 8, true);
      if (kind == "csv") {
        text = "date,customer,amount,status\n";
        for (int r = 0; r < 80; ++r) {
          // Each row gets month 1 + r % 12, day 1 + r % 28, two words and an amount from 0 to
          // 999.99 (std::to_string prints six decimals).
          text += "2024-" + std::to_string(1 + r % 12) + "-" + std::to_string(1 + r % 28) + "," +
                  words(rng, 2) + "," + std::to_string(rng() % 100000 / 100.0) + ",open\n";
        }
      }
      if (kind == "json") {
        text = "{\"records\":[";
        for (int r = 0; r < 40; ++r) {
          text += std::string(r ? "," : "") + "{\"id\":" + std::to_string(r) + ",\"note\":\"" +
                  words(rng, 12) + "\",\"paid\":" + (r % 2 ? "true" : "false") + "}";
        }
        text += "]}";
      }
      if (kind == "html") {
        text = "<html><head><style>p{margin:0}</style><script>var x=1;</script></head><body>";
        for (int p = 0; p < 8; ++p)
          text += "<h2>Part " + std::to_string(p) + "</h2><p>" + words(rng, 80) + " &amp; more</p>";
        text += "</body></html>";
      }
      // The docx is a zip written by the helpers, so its size is read from disk, and `continue`
      // skips the plain-text write below.
      if (kind == "docx") {
        std::string body;
        for (int p = 0; p < 8; ++p) body += testing::wordParagraph(words(rng, 80));
        testing::writeZip(path, testing::docxPackage(body));
        bytes += int64_t(fs::file_size(path));
        continue;
      }
      std::ofstream(path, std::ios::binary) << text;
      bytes += int64_t(text.size());
    }
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The first call generates the corpus; main calls it before the benchmarks start, so all three
// share one folder.
Corpus& corpus() {
  static Corpus* c = new Corpus;  // built once, removed at exit by atexit below
  return *c;
}

// The fixed id makes both build benchmarks write the same index under root/indexes.
Base benchBase() {
  Base base;
  base.id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  base.name = "Bench";
  base.paths = {corpus().docs};
  return base;
}

// The ledger is held by pointer, so it must outlive the build. The bundle path names a folder the
// corpus never creates, and searchBusy always reports false.
IndexBuilder::BuildOptions buildOptions(ActivityLedger& ledger) {
  IndexBuilder::BuildOptions o;
  o.ledger = &ledger;
  o.bundle = corpus().root + "/no-bundle";
  o.searchBusy = [] { return false; };
  o.ingestLog = false;
  return o;
}

void BM_FirstBuild(benchmark::State& state) {
  BaseIndexer indexer(corpus().root + "/indexes");
  ActivityLedger ledger(corpus().root + "/activity.sqlite");
  Base base = benchBase();
  int64_t files = 0, passages = 0;
  for (auto _ : state) {
    // Removing the index outside the timed part makes every timed iteration a build from nothing.
    state.PauseTiming();
    indexer.remove(base.id);
    state.ResumeTiming();
    IndexBuilder::RunStats run;
    BaseIndex index =
        IndexBuilder(indexer).indexRun(base, run, nullptr, nullptr, buildOptions(ledger));
    files = run.files;
    passages = int64_t(index.totalChunks());
  }
  // kIsIterationInvariantRate multiplies the count by the iterations and divides by elapsed time,
  // giving documents per second.
  state.counters["docs_per_s"] =
      benchmark::Counter(double(files), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["files"] = double(files);
  state.counters["passages"] = double(passages);
  state.counters["MB"] = double(corpus().bytes) / 1e6;
}
BENCHMARK(BM_FirstBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnchangedRebuild(benchmark::State& state) {
  BaseIndexer indexer(corpus().root + "/indexes");
  ActivityLedger ledger(corpus().root + "/activity.sqlite");
  Base base = benchBase();
  IndexBuilder::RunStats first;
  // An untimed build first makes sure the index exists, so every timed iteration rebuilds an
  // unchanged folder, and `first.files` supplies the document count.
  IndexBuilder(indexer).indexRun(base, first, nullptr, nullptr, buildOptions(ledger));
  for (auto _ : state) {
    IndexBuilder::RunStats run;
    IndexBuilder(indexer).indexRun(base, run, nullptr, nullptr, buildOptions(ledger));
    benchmark::DoNotOptimize(run.reused);
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(double(first.files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UnchangedRebuild)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The stages of the builder's per-document work, each timed on its own over the same corpus,
// with the readers the builder uses for these formats; saving is the keyword-only save.
void BM_StageShares(benchmark::State& state) {
  double reading = 0, optimizing = 0, chunking = 0, saving = 0;
  auto seconds = [](Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
  };
  for (auto _ : state) {
    // The totals reset each iteration, so the shares describe the last one only.
    reading = optimizing = chunking = saving = 0;
    BaseIndex index;
    index.baseID = "3F2504E0-4F89-41D3-9A0C-0305E82C3302";
    for (const auto& f : fs::recursive_directory_iterator(corpus().docs)) {
      if (!f.is_regular_file()) continue;
      std::string path = f.path().string(), ext = f.path().extension().string();
      Clock::time_point t = Clock::now();
      std::string text;
      // The format is found before reading so the optimizer receives it.
      std::optional<DocumentFormat> format = DocumentFormats::from(path);
      // Exactly one reader runs per extension; any other extension leaves `text` empty.
      if (ext == ".txt" || ext == ".md") text = TextParser::parse(path);
      if (ext == ".csv") text = CSVParser::parse(path);
      if (ext == ".json") text = IndexReaders::json(path);
      if (ext == ".html") text = IndexReaders::html(path);
      if (ext == ".docx") text = DOCXParser::parse(path);
      reading += seconds(t);
      t = Clock::now();
      std::string optimized = Optimizer::shared().optimize(text, {}, format).text;
      optimizing += seconds(t);
      t = Clock::now();
      BaseIndex::IndexEntry e;
      e.filename = e.filePath = path;
      // Sections come from the optimized text, while chunks come from the raw text.
      e.sections = SmartSelect::splitIntoSections(optimized);
      e.chunks = RetrievalChunker{}.chunk(text);
      chunking += seconds(t);
      index.entries.push_back(std::move(e));
    }
    // The indexer is constructed before the clock starts, so only the save itself is timed.
    BaseIndexer indexer(corpus().root + "/indexes");
    Clock::time_point t = Clock::now();
    indexer.save(index);
    saving += seconds(t);
  }
  // Shares are of the sum of the four stages, not of the loop's wall time; reading 2 s of 4 s
  // gives read_pct 50.
  double total = reading + optimizing + chunking + saving;
  state.counters["read_pct"] = 100 * reading / total;
  state.counters["optimize_pct"] = 100 * optimizing / total;
  state.counters["chunk_pct"] = 100 * chunking / total;
  state.counters["save_pct"] = 100 * saving / total;
  state.counters["stages_s"] = total;
}
BENCHMARK(BM_StageShares)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  // No model, no ledger or bases of the user's: everything in the corpus's own folder.
  std::string home = zelk::corpus().root + "/home";
  // HOME and XDG_DATA_HOME point inside the corpus root, and the two ZELK variables are unset so
  // values from the caller's environment do not apply.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  unsetenv("ZELK_BASES_DIR");
  unsetenv("ZELK_INGEST_LOG");
  // Deleting the corpus at exit runs its destructor, which removes the root with the documents,
  // indexes, ledger and home in it.
  std::atexit([] { delete &zelk::corpus(); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
