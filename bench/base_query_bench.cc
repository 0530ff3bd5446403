// Questions over a synthetic base of 100,000 passages (4,000 documents, 384-float unit vectors,
// prose-like passage texts with numbers and names): BaseQuery::query on a warm cache with the
// question vector already computed (p50, p99), the first question on a cold cache (index,
// vectors, terms and statistics loaded), the cached base's memory against its files' size, and
// the dense scoring loop against the memory-bandwidth floor (one read of 100,000 x 384 floats),
// and the keyword path (an index without vectors) per question.
// Targets: warm p50 < 30 ms and p99 < 60 ms on one core; cold first question < 1.5 s; cached
// base < 1.5x its files. The machine may be shared, so per-question CPU time is printed beside
// the wall-clock figures and the targets are judged on CPU time.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/base_indexer.h"
#include "query/base_query.h"
#include "ranking/hybrid_ranking.h"
#include "synthetic_base.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelk::BaseIndex;

constexpr size_t kDocuments = zelk::bench::kSyntheticDocuments;
constexpr size_t kDim = zelk::bench::kSyntheticDim;
const std::string kID = "11111111-2222-4333-8444-555555555555";

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// All threads' CPU: the cold load builds the passage terms on two.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

using zelk::bench::randomUnit;
using zelk::bench::Words;

// The floor: one read of every float, with the same instruction sets as the dense loop.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float readAll(
    const float* p, size_t n) {
  float lanes[16] = {};
  for (size_t i = 0; i + 16 <= n; i += 16) {
    for (int k = 0; k < 16; ++k) lanes[k] += p[i + size_t(k)];
  }
  float sum = 0;
  for (float l : lanes) sum += l;
  return sum;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-query-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  int status = 0;
  std::mt19937_64 rng(42);
  Words words(rng);

  // The synthetic base: documents in folders, a few with versions.
  std::vector<std::string> questions;
  {
    zelk::bench::SyntheticVectors vectors;
    BaseIndex index = zelk::bench::syntheticIndex(kID, rng, words, &vectors);
    for (int q = 0; q < 240; ++q) {
      questions.push_back("what is the " + words.pick() + " " + words.pick() + " for " +
                          words.pick() + (q % 4 == 0 ? " at acme corp" : ""));
    }
    auto start = Clock::now();
    zelk::BaseIndexer writer(dir);
    writer.save(index, &vectors.passages, &vectors.places);
    std::printf("synthetic base: %zu documents, %zu passages; saved in %.0f ms\n", kDocuments,
                index.totalChunks(), ms(start));
  }
  size_t fileBytes = 0;
  for (const char* suffix : {".json", ".vec", ".place"}) {
    fileBytes += std::filesystem::file_size(dir + "/" + kID + suffix);
  }
  std::printf("index files: %.1f MB (json %.1f MB, vec %.1f MB)\n", double(fileBytes) / 1e6,
              double(std::filesystem::file_size(dir + "/" + kID + ".json")) / 1e6,
              double(std::filesystem::file_size(dir + "/" + kID + ".vec")) / 1e6);

  std::vector<std::vector<float>> questionVectors;
  for (size_t q = 0; q < questions.size(); ++q) questionVectors.push_back(randomUnit(rng));

  malloc_trim(0);
  size_t before = residentBytes();
  zelk::BaseIndexer indexer(dir);
  zelk::BaseQuery query(indexer);

  // Cold: the first question loads everything.
  double coldMs, coldCpu, coldAllCpu;
  {
    auto start = Clock::now();
    double cpu = threadCpuMs(), all = processCpuMs();
    auto r = query.query(kID, questions[0], nullptr, {}, false,
                         std::span<const float>(questionVectors[0]));
    coldMs = ms(start);
    coldCpu = threadCpuMs() - cpu;
    coldAllCpu = processCpuMs() - all;
    if (!r || r->hits.empty()) {
      std::printf("cold question: no result\n");
      return 1;
    }
  }
  malloc_trim(0);
  size_t cached = residentBytes() - before;
  std::printf(
      "cold first question: %.0f ms wall, %.0f ms CPU on its thread, %.0f ms CPU on all "
      "threads (target < 1500, judged on all threads)\n",
      coldMs, coldCpu, coldAllCpu);
  std::printf("cached base: %.1f MB = %.2fx its files (target < 1.5x)\n", double(cached) / 1e6,
              double(cached) / double(fileBytes));
  if (coldAllCpu >= 1500 || double(cached) >= 1.5 * double(fileBytes)) status = 1;

  // Warm questions.
  std::vector<double> wall, cpu;
  size_t named = 0;
  for (size_t q = 0; q < questions.size(); ++q) {
    auto start = Clock::now();
    double c = threadCpuMs();
    auto r = query.query(kID, questions[q], nullptr, {}, false,
                         std::span<const float>(questionVectors[q]));
    cpu.push_back(threadCpuMs() - c);
    wall.push_back(ms(start));
    if (!r || r->hits.empty()) {
      std::printf("warm question %zu: no result\n", q);
      return 1;
    }
    named += r->namedFolders.empty() ? 0 : 1;
  }
  auto percentile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
  };
  double p50 = percentile(cpu, 0.5), p99 = percentile(cpu, 0.99);
  std::printf(
      "warm question (%zu, %zu naming a folder): CPU p50 %.1f ms, p99 %.1f ms "
      "(targets < 30, < 60); wall p50 %.1f ms, p99 %.1f ms\n",
      questions.size(), named, p50, p99, percentile(wall, 0.5), percentile(wall, 0.99));
  if (p50 >= 30 || p99 >= 60) status = 1;

  // Where a cold question's time goes: the same loads, one by one, into fresh caches (best of
  // three, as other programs share the machine).
  {
    double best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};
    size_t vocabulary = 0, termBytes = 0;
    double termsWall = 1e9;
    for (int round = 0; round < 3; ++round) {
      zelk::BaseIndexer fresh(dir);
      zelk::BaseQuery freshQuery(fresh);
      double t[5];
      double c = threadCpuMs();
      auto index = fresh.load(kID);
      t[0] = threadCpuMs() - c;
      c = threadCpuMs();
      auto flat = fresh.cachedFlatVectors(kID, index);
      t[1] = threadCpuMs() - c;
      c = processCpuMs();
      auto wallStart = Clock::now();
      auto terms = freshQuery.cachedChunkTokens(kID, index);
      t[2] = processCpuMs() - c;
      termsWall = std::min(termsWall, ms(wallStart));
      c = threadCpuMs();
      auto counts = freshQuery.cachedTermCounts(kID, index, terms);
      t[3] = threadCpuMs() - c;
      c = threadCpuMs();
      freshQuery.query(kID, questions[1], nullptr, {}, false,
                       std::span<const float>(questionVectors[1]));
      t[4] = threadCpuMs() - c;
      for (int i = 0; i < 5; ++i) best[i] = std::min(best[i], t[i]);
      vocabulary = terms->vocabularySize();
      termBytes = terms->memoryBytes();
    }
    std::printf(
        "cold stages (CPU ms, best of 3): index %.0f, vectors %.0f, terms %.0f on all threads "
        "(%.0f ms wall; %zu terms, %.1f MB), statistics %.0f, first ranking with version "
        "groups %.0f; sum %.0f\n",
        best[0], best[1], best[2], termsWall, vocabulary, double(termBytes) / 1e6, best[3], best[4],
        best[0] + best[1] + best[2] + best[3] + best[4]);
  }

  // The dense loop against one plain read of the same floats.
  {
    auto index = indexer.load(kID);
    auto flat = indexer.cachedFlatVectors(kID, index);
    const size_t n = flat->size() / kDim;
    std::vector<float> scores(n);
    double bestDense = 1e9, bestRead = 1e9;
    volatile float sink = 0;
    for (int round = 0; round < 15; ++round) {
      double c = threadCpuMs();
      for (size_t j = 0; j < n; ++j) {
        scores[j] =
            zelk::SmartSelect::dot(questionVectors[0].data(), flat->data() + j * kDim, kDim);
      }
      bestDense = std::min(bestDense, threadCpuMs() - c);
      sink = sink + scores[n / 2];
      c = threadCpuMs();
      float total = readAll(flat->data(), flat->size());
      bestRead = std::min(bestRead, threadCpuMs() - c);
      sink = sink + total;
    }
    double gb = double(flat->size()) * 4 / 1e9;
    std::printf(
        "dense scoring of %zu x %zu floats: %.1f ms; one read of them: %.1f ms "
        "(%.1f GB/s); ratio %.2f\n",
        n, kDim, bestDense, bestRead, gb / (bestRead / 1e3), bestDense / bestRead);
  }

  // The keyword path over the same base (no model, no vectors): no target, for the record.
  {
    auto index = indexer.load(kID);
    BaseIndex keywordOnly = *index;
    keywordOnly.version.reset();
    keywordOnly.vectorDimension.reset();
    std::string kdir = dir + "/keyword";
    zelk::BaseIndexer kIndexer(kdir);
    kIndexer.save(keywordOnly);
    zelk::BaseQuery kQuery(kIndexer);
    double c = threadCpuMs();
    auto kIndex = kIndexer.load(kID);
    double loadMs = threadCpuMs() - c;
    std::vector<double> times;
    for (int q = 0; q < 41; ++q) {
      c = threadCpuMs();
      auto r = kQuery.query(kID, questions[size_t(q)]);
      times.push_back(threadCpuMs() - c);
      if (!r || r->hits.empty()) status = 1;
    }
    std::printf(
        "keyword path (no vectors, BM25), same base: index %.0f ms, then per question CPU p50 "
        "%.1f ms, p99 %.1f ms (the first question builds the term lists)\n",
        loadMs, percentile(times, 0.5), percentile(times, 0.99));
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
