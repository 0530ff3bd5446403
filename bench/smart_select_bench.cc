// smart_select end to end over a synthetic base of 100,000 passages (4,000 documents, 384-float
// vectors, passages with names and identifiers to redact): the handler's warm p50 and p99 (base
// query, grounding object, redaction of the excerpts and names, ledger event) beside
// BaseQuery::query alone on the same questions in the same run, their ratio, and the first
// smart_select on a cold cache. A small random model of the bge-small shape embeds the questions
// in both, so the ratio is the cost of everything around the ranking. CPU time is the measure
// (the machine may be shared); wall time is printed beside it.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bases/base_manager.h"
#include "embedding/embedder.h"
#include "embedding/random_bert.h"
#include "index/base_indexer.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "query/base_query.h"
#include "synthetic_base.h"
#include "tools/smart_select_tool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDocuments = 4000;
constexpr size_t kPassagesPerDocument = 25;
constexpr size_t kDim = zelk::bench::kSyntheticDim;  // randomUnit draws vectors of this width
constexpr int kWarmQuestions = 120;
const std::string kID = "11111111-2222-4333-8444-555555555555";

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

const char* kWords[] = {"contract", "payment", "invoice",   "report",  "lease",   "rent",
                        "deposit",  "account", "schedule",  "balance", "service", "project",
                        "budget",   "annual",  "quarterly", "tenant",  "notice",  "period",
                        "garden",   "harbor",  "acme",      "beta",    "taxes",   "bank"};

std::string passage(std::mt19937_64& rng, size_t d, size_t k) {
  std::uniform_int_distribution<size_t> w(0, std::size(kWords) - 1);
  std::string text;
  while (text.size() < 700) {
    for (int i = 0; i < 12; ++i) text += std::string(kWords[w(rng)]) + " ";
    text += std::to_string(d * 31 + k) + ".00. ";
  }
  // Some passages carry identifiers the excerpts must hide.
  if (k % 7 == 3) text += "Tenant SSN 123-45-" + std::to_string(1000 + d % 9000) + ".";
  return text;
}

using zelk::bench::randomUnit;

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-ss-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string home = tmpl;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("ZELK_BASES_DIR", (home + "/bases").c_str(), 1);
  setenv("ZELK_LEDGER_PATH", (home + "/activity.sqlite").c_str(), 1);
  setenv("ZELK_PREFS_PATH", (home + "/prefs.json").c_str(), 1);

  // A model of bge-small's width with random weights: the same embedding work in both paths.
  std::string models = zelk::platform::modelsDir();
  zelk::platform::createDirectories(models);
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (const char* w : kWords) vocab += std::string(w) + "\n";
  auto model = zelk::testing::makeRandomBert(zelk::testing::RandomBertSpec{
      .vocab = 40, .hidden = int(kDim), .layers = 2, .intermediate = 1536, .seed = 7});
  if (!zelk::testing::writeRandomBert(model, models + "/model.safetensors") ||
      !zelk::testing::writeFile(models + "/vocab.txt", vocab)) {
    return 1;
  }

  std::mt19937_64 rng(42);
  {
    zelk::BaseIndex index;
    index.version = 2;
    index.baseID = kID;
    index.indexedAt = 1760000000;
    index.embeddingModel = zelk::BaseIndex::kEmbeddingModel;
    index.vectorDimension = kDim;
    std::vector<std::vector<float>> vectors;
    const char* folders[] = {"Clients/Acme", "Clients/Beta", "Taxes/2024", "Leases", "Bank"};
    for (size_t d = 0; d < kDocuments; ++d) {
      zelk::BaseIndex::IndexEntry e;
      e.id = std::to_string(d);
      e.filename = std::string(folders[d % std::size(folders)]) + "/" + kWords[d % 24] + " " +
                   std::to_string(d) +
                   (d % 40 == 0   ? " v2.pdf"
                    : d % 40 == 1 ? " v1.pdf"
                                  : ".pdf");
      e.filePath = "/Users/someone/Documents/" + e.filename;
      std::vector<float> centre = randomUnit(rng);
      for (size_t k = 0; k < kPassagesPerDocument; ++k) {
        std::string text = passage(rng, d, k);
        e.chunks.push_back(text);
        e.sections.push_back(text);
        vectors.push_back(zelk::bench::nearUnit(rng, centre));
      }
      e.originalTokens = 4500;
      e.optimizedTokens = 4400;
      e.fileModified = 1750000000;
      index.entries.push_back(std::move(e));
    }
    zelk::BaseIndexer::shared().save(index, &vectors);
    zelk::Base base;
    base.id = kID;
    base.name = "Bench";
    base.paths = {home + "/nowhere"};
    if (!zelk::BaseManager::shared().save({base})) return 1;
    std::printf("synthetic base: %zu documents, %zu passages\n", kDocuments, index.totalChunks());
  }
  zelk::BaseIndexer::shared().evictCache(kID);

  std::vector<std::string> questions;
  std::uniform_int_distribution<size_t> w(0, std::size(kWords) - 1);
  for (int q = 0; q <= kWarmQuestions; ++q) {
    questions.push_back(std::string("what is the ") + kWords[w(rng)] + " " + kWords[w(rng)] +
                        " for the " + kWords[w(rng)]);
  }
  auto call = [](const std::string& question) {
    return zelk::MCPTools::smartSelect(
        zelk::JSONObject{{"query", question}, {"base_name", "Bench"}});
  };

  // Cold: the first call loads the index, vectors, terms and statistics, and the model.
  {
    auto start = Clock::now();
    double cpu = threadCpuMs();
    std::string answer = call(questions[0]);
    std::printf("cold first smart_select: wall %.0f ms, CPU %.0f ms (%zu bytes answered)\n",
                ms(start), threadCpuMs() - cpu, answer.size());
    if (answer.find("\"excerpts\"") == std::string::npos) return 1;
  }

  std::vector<double> queryCpu, queryWall, selectCpu, selectWall;
  size_t redacted = 0;
  for (int q = 1; q <= kWarmQuestions; ++q) {
    const std::string& question = questions[size_t(q)];
    auto start = Clock::now();
    double cpu = threadCpuMs();
    auto result = zelk::BaseQuery::shared().query(kID, question, nullptr, {}, true);
    queryCpu.push_back(threadCpuMs() - cpu);
    queryWall.push_back(ms(start));
    if (!result) return 1;

    start = Clock::now();
    cpu = threadCpuMs();
    std::string answer = call(question);
    selectCpu.push_back(threadCpuMs() - cpu);
    selectWall.push_back(ms(start));
    if (answer.find("[SSN") != std::string::npos) ++redacted;
    if (answer.find("123-45-") != std::string::npos) {
      std::printf("an identifier left the answer\n");
      return 1;
    }
  }
  double q50 = percentile(queryCpu, 0.5), q99 = percentile(queryCpu, 0.99);
  double s50 = percentile(selectCpu, 0.5), s99 = percentile(selectCpu, 0.99);
  std::printf(
      "warm BaseQuery::query (%d questions): CPU p50 %.1f ms, p99 %.1f ms; wall p50 %.1f, "
      "p99 %.1f ms\n",
      kWarmQuestions, q50, q99, percentile(queryWall, 0.5), percentile(queryWall, 0.99));
  std::printf(
      "warm smart_select end to end: CPU p50 %.1f ms, p99 %.1f ms; wall p50 %.1f, p99 "
      "%.1f ms (%zu answers with redactions)\n",
      s50, s99, percentile(selectWall, 0.5), percentile(selectWall, 0.99), redacted);
  std::printf("ratio smart_select / query: p50 %.2f, p99 %.2f\n", s50 / q50, s99 / q99);
  std::error_code error;
  std::filesystem::remove_all(home, error);
  return 0;
}
