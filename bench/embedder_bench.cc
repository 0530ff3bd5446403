// Sentence embedder throughput with a full-size model of the bge-small-en-v1.5 shape (seeded
// random weights, vocabulary 30,522, 12 layers, hidden 384): passages of about 300 word pieces
// and questions of about 16, the GFLOP/s achieved against what cblas_sgemm reaches on the
// model's own matrix shapes, the cost of padding every text to 512 positions, one question's
// latency on one core, and the loaded model's memory.
// Targets: passages at >= 60 % of the sgemm limit; >= 1.6x faster than padded; < 15 ms per
// question on one core; loaded model < 200 MB. The machine may be shared with other programs,
// so the targets are judged on CPU time; the wall-clock figures are printed beside them.
#include <cblas.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/embedding/random_bert.h"
#include "embedding/embedder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// GFLOP/s of cblas_sgemm on the four dense shapes of one layer at m rows (as the encoder calls
// it: activations times transposed [out, in] weights), weighted by their work, on `streams`
// threads at once.
double sgemmLimit(int m, int repeats, int streams, double* perCpuSecond = nullptr) {
  const int h = 384, in = 1536;
  struct Shape {
    int n, k;
  };
  const Shape shapes[] = {{3 * h, h}, {h, h}, {in, h}, {h, in}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> w(size_t(in) * in);
  for (float& x : w) x = u(rng);
  std::vector<std::vector<float>> a(static_cast<size_t>(streams)), c(static_cast<size_t>(streams));
  for (int t = 0; t < streams; ++t) {
    a[size_t(t)].resize(size_t(m) * in);
    c[size_t(t)].resize(size_t(m) * in);
    for (float& x : a[size_t(t)]) x = u(rng);
  }
  auto run = [&](int t, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (const Shape& s : shapes) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, s.n, s.k, 1.0f, a[size_t(t)].data(),
                    s.k, w.data(), s.k, 1.0f, c[size_t(t)].data(), s.n);
      }
    }
  };
  run(0, 1);  // warms caches and OpenBLAS's threads
  double flops = 0;
  for (const Shape& s : shapes) flops += 2.0 * m * s.n * s.k;
  auto start = Clock::now();
  double cpuStart = processCpuSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < streams; ++t) threads.emplace_back(run, t, repeats);
  for (auto& t : threads) t.join();
  double work = flops * repeats * streams / 1e9;
  if (perCpuSecond) *perCpuSecond = work / (processCpuSeconds() - cpuStart);
  return work / seconds(start);
}

double threadMillis() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "zelk-embedder-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  int status = 0;

  // A vocabulary laid out like BERT's: specials at 0 and 100-103, words elsewhere.
  const int vocabSize = 30522;
  const std::vector<std::string> prefixWords = {"represent", "this",     "sentence", "for",
                                                "searching", "relevant", "passages", ":"};
  {
    std::ofstream vocab(dir + "/vocab.txt");
    for (int i = 0; i < vocabSize; ++i) {
      if (i == 0)
        vocab << "[PAD]\n";
      else if (i == 100)
        vocab << "[UNK]\n";
      else if (i == 101)
        vocab << "[CLS]\n";
      else if (i == 102)
        vocab << "[SEP]\n";
      else if (i >= 1000 && i < 1000 + int(prefixWords.size()))
        vocab << prefixWords[size_t(i - 1000)] << "\n";
      else
        vocab << "w" << i << "\n";
    }
  }
  {
    auto model = zelk::testing::makeRandomBert(zelk::testing::RandomBertSpec{.vocab = vocabSize,
                                                                             .hidden = 384,
                                                                             .layers = 12,
                                                                             .heads = 12,
                                                                             .intermediate = 1536,
                                                                             .positions = 512,
                                                                             .seed = 42,
                                                                             .pooler = true});
    if (!zelk::testing::writeRandomBert(model, dir + "/model.safetensors")) return 1;
  }

  size_t before = residentBytes();
  auto loadStart = Clock::now();
  zelk::Embedder embedder(dir + "/model.safetensors", dir + "/vocab.txt");
  double loadSeconds = seconds(loadStart);
  size_t loaded = residentBytes() - before;
  const zelk::BertEncoder& encoder = embedder.model();

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(2000, vocabSize - 1);
  auto words = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "w" + std::to_string(word(rng)) + " ";
    return text;
  };
  std::vector<std::string> passages, questions;
  for (int i = 0; i < 512; ++i) passages.push_back(words(290 + int(rng() % 17)));  // ~300 pieces
  for (int i = 0; i < 512; ++i) {
    questions.push_back(std::string(zelk::Embedder::kQuestionPrefix) + words(5 + int(rng() % 3)));
  }
  double passageFlops = 0, questionFlops = 0, passagePieces = 0, questionPieces = 0;
  std::vector<std::vector<int32_t>> passageIds;
  for (const auto& p : passages) {
    passageIds.push_back(embedder.tokenIds(p));
    passageFlops += encoder.flopsFor(int(passageIds.back().size()));
    passagePieces += double(passageIds.back().size());
  }
  for (const auto& q : questions) {
    auto ids = embedder.tokenIds(q);
    questionFlops += encoder.flopsFor(int(ids.size()));
    questionPieces += double(ids.size());
  }
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));

  embedder.embed(std::vector<std::string>(passages.begin(), passages.begin() + 16), 64, nullptr);
  auto start = Clock::now();
  double cpuStart = processCpuSeconds();
  auto passageVectors = embedder.embed(passages, 64, [] { return false; });
  double passageSeconds = seconds(start);
  double passageCpu = processCpuSeconds() - cpuStart;

  start = Clock::now();
  auto questionVectors = embedder.embed(questions, 64, [] { return false; });
  double questionSeconds = seconds(start);

  // The same passages padded to 512 positions, in batches of 64 as a fixed-shape runner does.
  const size_t paddedCount = 128;
  start = Clock::now();
  cpuStart = processCpuSeconds();
  std::vector<std::vector<float>> padded;
  for (size_t i = 0; i < paddedCount; i += 64) {
    std::vector<std::vector<int32_t>> batch(
        passageIds.begin() + long(i), passageIds.begin() + long(std::min(paddedCount, i + 64)));
    auto out = encoder.encode(batch, {.padTo = 512, .padId = embedder.tokenizer().padId});
    padded.insert(padded.end(), out.begin(), out.end());
  }
  double paddedSeconds = seconds(start);
  double paddedCpu = processCpuSeconds() - cpuStart;
  double worstDiff = 0;
  for (size_t i = 0; i < paddedCount; ++i) {
    for (size_t c = 0; c < 384; ++c) {
      worstDiff = std::max(worstDiff, double(std::fabs(padded[i][c] - passageVectors[i][c])));
    }
  }

  // The limit: the better of OpenBLAS's own threads on all cores and one single-threaded stream
  // per core (the way the encoder runs its products).
  openblas_set_num_threads(cores);
  double limitThreaded = sgemmLimit(4096, 3, 1);
  openblas_set_num_threads(1);
  double limitStreams = sgemmLimit(4096, 3, cores);
  double limit = std::max(limitThreaded, limitStreams);
  double limitPerCore = 0;
  double limitOneCore = sgemmLimit(4096, 3, 1, &limitPerCore);

  // One question at a time on the calling thread: its CPU time, and the wall time it took on
  // this (possibly shared) machine.
  std::vector<double> cpu, wall;
  for (int i = 0; i < 60; ++i) {
    double cpuStart = threadMillis();
    auto t = Clock::now();
    embedder.embed(questions[size_t(i)]);
    if (i >= 10) {
      wall.push_back(seconds(t) * 1000);
      cpu.push_back(threadMillis() - cpuStart);
    }
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  double latency = cpu[cpu.size() / 2];
  double latencyWall = wall[wall.size() / 2];

  double passagesPerSecond = double(passages.size()) / passageSeconds;
  double paddedPerSecond = double(paddedCount) / paddedSeconds;
  double achieved = passageFlops / passageSeconds / 1e9;
  // Other programs may share the cores: the targets are judged on CPU time, per core.
  double achievedPerCore = passageFlops / passageCpu / 1e9;
  double passageCpuEach = passageCpu / double(passages.size());
  double paddedCpuEach = paddedCpu / double(paddedCount);
  std::printf(
      "model: vocabulary %d, %d layers, hidden %d, %d heads, intermediate %d; load %.2f s\n",
      encoder.config().vocabSize, encoder.config().layers, encoder.config().hidden,
      encoder.config().heads, encoder.config().intermediate, loadSeconds);
  std::printf("cores: %d\n", cores);
  std::printf(
      "passages: %zu of %.0f word pieces on average: %.2f s, %.1f passages/s, %.1f GFLOP/s; "
      "%.1f CPU s, %.1f GFLOP per CPU second\n",
      passages.size(), passagePieces / double(passages.size()), passageSeconds, passagesPerSecond,
      achieved, passageCpu, achievedPerCore);
  std::printf(
      "questions: %zu of %.0f word pieces on average: %.2f s, %.1f questions/s, %.1f GFLOP/s\n",
      questions.size(), questionPieces / double(questions.size()), questionSeconds,
      double(questions.size()) / questionSeconds, questionFlops / questionSeconds / 1e9);
  std::printf(
      "cblas_sgemm on the model's shapes (4096 rows): %.1f GFLOP/s with OpenBLAS threads, "
      "%.1f GFLOP/s as %d single-threaded streams, %.1f GFLOP/s on one core "
      "(%.1f GFLOP per CPU second)\n",
      limitThreaded, limitStreams, cores, limitOneCore, limitPerCore);
  std::printf(
      "padded to 512 (first %zu passages): %.1f passages/s, %.0f CPU ms each (real lengths: "
      "%.1f passages/s, %.0f CPU ms each); same vectors within %.1e\n",
      paddedCount, paddedPerSecond, paddedCpuEach * 1000, passagesPerSecond, passageCpuEach * 1000,
      worstDiff);
  std::printf("one question on one core: median %.2f ms of CPU time (%.2f ms wall)\n", latency,
              latencyWall);
  std::printf("loaded model: %.1f MB resident (%.1f MB of weights)\n", double(loaded) / 1e6,
              double(encoder.weightBytes()) / 1e6);

  auto check = [&](const char* what, bool ok, const std::string& figure) {
    std::printf("%-52s %-22s %s\n", what, figure.c_str(), ok ? "met" : "MISSED");
    if (!ok) status = 1;
  };
  char text[64];
  std::snprintf(text, sizeof text, "%.0f %% of the limit", 100 * achievedPerCore / limitPerCore);
  check("passages at >= 60 % of the sgemm limit (CPU time)", achievedPerCore >= 0.6 * limitPerCore,
        text);
  std::snprintf(text, sizeof text, "%.2fx", paddedCpuEach / passageCpuEach);
  check("real lengths >= 1.6x faster than padded (CPU time)", paddedCpuEach >= 1.6 * passageCpuEach,
        text);
  std::printf("%-52s %.0f %% of the limit, %.2fx faster than padded\n",
              "the same on the wall clock:", 100 * achieved / limit,
              passagesPerSecond / paddedPerSecond);
  std::snprintf(text, sizeof text, "%.2f ms", latency);
  check("one question < 15 ms on one core (CPU time)", latency < 15, text);
  std::snprintf(text, sizeof text, "%.1f MB", double(loaded) / 1e6);
  check("loaded model < 200 MB", loaded < size_t(200e6), text);

  std::filesystem::remove_all(dir);
  return status;
}
