// The browser bridge: the native host's reply to "hello" counted from starting the program (median
// of 20, beside starting /bin/true), and a question over all bases (5 bases of 20,000 passages,
// warm) against the same question over one of them, p50 of 40 questions each.
// Targets: hello < 20 ms after start; all bases p50 < 2x one base's p50. The indexes are keyword
// only (no model is installed in the bench's home), so both sides rank the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "query/base_query.h"
#include "synthetic_base.h"
#include "tools/all_bases_search.h"
#include "tools/smart_select_tool.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStarts = 20;
constexpr size_t kBases = 5;
// 800 documents of 25 passages: 20,000 passages a base.
constexpr size_t kDocumentsPerBase = 800;
constexpr int kQuestions = 40;

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double startTrue() {
  auto start = Clock::now();
  pid_t pid;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::exit(1);
  waitpid(pid, nullptr, 0);
  return ms(start);
}

// From spawning the host to reading its whole reply to "hello".
double helloAfterStart() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string origin = "chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/";
  char* argv[] = {const_cast<char*>(ZELK_BINARY), origin.data(), nullptr};
  std::string hello = R"({"type":"hello","id":1,"extension_version":"1.0"})";
  std::string request(4, '\0');
  for (int i = 0; i < 4; ++i) request[i] = static_cast<char>((hello.size() >> (8 * i)) & 0xFF);
  request += hello;
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, ZELK_BINARY, &actions, nullptr, argv, environ) != 0) std::exit(1);
  close(in[0]);
  close(out[1]);
  if (write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::exit(1);
  }
  std::string got;
  char buf[4096];
  size_t want = 4;
  while (got.size() < want) {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) std::exit(1);
    got.append(buf, static_cast<size_t>(n));
    if (want == 4 && got.size() >= 4) {
      uint32_t length = 0;
      for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(got[i]);
      want = 4 + length;
    }
  }
  double took = ms(start);
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

// A keyword-only base of kDocumentsPerBase documents of the synthetic base's prose.
zelk::BaseIndex baseIndex(const std::string& id, std::mt19937_64& rng, zelk::bench::Words& words) {
  zelk::BaseIndex index;
  index.version = 1;
  index.baseID = id;
  index.indexedAt = 1760000000;
  for (size_t d = 0; d < kDocumentsPerBase; ++d) {
    zelk::BaseIndex::IndexEntry e;
    e.id = std::to_string(d);
    e.filename = "Notes/" + words.pick() + " " + std::to_string(d) + ".pdf";
    e.filePath = "/Users/someone/Documents/" + id.substr(0, 8) + "/" + e.filename;
    std::string section;
    for (size_t k = 0; k < zelk::bench::kSyntheticPassagesPerDocument; ++k) {
      std::string text = zelk::bench::passage(words, rng);
      e.chunks.push_back(text);
      section += text + "\n\n";
      if (k % 5 == 4) {
        e.sections.push_back(section);
        section.clear();
      }
    }
    e.originalTokens = 4500;
    index.entries.push_back(std::move(e));
  }
  return index;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

}  // namespace

int main() {
  auto home =
      std::filesystem::temp_directory_path() / ("zelk-browser-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("ZELK_BASES_DIR", (home / "bases").c_str(), 1);
  setenv("ZELK_LEDGER_PATH", (home / "activity.sqlite").c_str(), 1);
  setenv("ZELK_PREFS_PATH", (home / "prefs.json").c_str(), 1);
  int status = 0;

  // Hello after start.
  helloAfterStart();  // the page cache
  std::vector<double> hellos, trues;
  for (int i = 0; i < kStarts; ++i) {
    hellos.push_back(helloAfterStart());
    trues.push_back(startTrue());
  }
  const double hello = median(hellos);
  std::printf("hello after start: median %.1f ms (/bin/true %.1f ms) [target < 20 ms] %s\n", hello,
              median(trues), hello < 20 ? "ok" : "MISSED");
  if (hello >= 20) status = 1;

  // Five bases.
  std::mt19937_64 rng(42);
  zelk::bench::Words words(rng);
  std::vector<zelk::Base> bases;
  for (size_t b = 0; b < kBases; ++b) {
    zelk::Base base;
    base.id = "11111111-2222-4333-8444-55555555555" + std::to_string(b);
    base.name = "Base " + std::to_string(b + 1);
    base.paths = {"/Users/someone/Documents/" + std::to_string(b)};
    base.createdAt = 1760000000;
    zelk::BaseIndexer::shared().save(baseIndex(base.id, rng, words));
    bases.push_back(base);
  }
  zelk::BaseManager::shared().save(bases);
  std::vector<std::string> questions;
  for (int q = 0; q < kQuestions; ++q) {
    questions.push_back("what is the " + words.pick() + " " + words.pick() + " for " +
                        words.pick());
  }

  // The search logs its timings on standard error, one line per step: kept out of the figures.
  int savedErr = dup(2);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 2);
  zelk::ToolCall call(zelk::JSONObject{});
  zelk::MCPTools::warmAllBases();
  for (int q = 0; q < 3; ++q) {  // the per-base term caches
    zelk::MCPTools::smartSelectAllBases(call, questions[q], std::nullopt, std::nullopt, nullptr,
                                        true);
  }
  std::vector<double> one, all, bare;
  for (const std::string& question : questions) {
    auto bareStart = Clock::now();
    zelk::BaseQuery::shared().query(bases[0].id, question, nullptr, std::nullopt, false, {},
                                    zelk::ExtensionSearch::nextPassages());
    bare.push_back(ms(bareStart));
    auto start = Clock::now();
    zelk::MCPTools::smartSelectBase(call, bases[0].name, question, {}, std::nullopt, false,
                                    zelk::MCPTools::kDefaultMapLimit);
    one.push_back(ms(start));
    start = Clock::now();
    zelk::MCPTools::smartSelectAllBases(call, question, std::nullopt, std::nullopt, nullptr, true);
    all.push_back(ms(start));
  }
  dup2(savedErr, 2);
  close(devNull);
  close(savedErr);
  const double oneP50 = median(one), allP50 = median(all);
  std::printf(
      "question over one base (20,000 passages): p50 %.1f ms; over all 5 bases: p50 %.1f ms; "
      "ratio %.2fx [target < 2x] %s\n",
      oneP50, allP50, allP50 / oneP50, allP50 < 2 * oneP50 ? "ok" : "MISSED");
  if (allP50 >= 2 * oneP50) status = 1;
  // Where the time goes: the ranking of one base, which the search runs once per base (in
  // parallel, on as many threads as cores), against the grounding object built once.
  std::printf("  one base's ranking alone: p50 %.1f ms; %u cores; load average when run: %s",
              median(bare), std::thread::hardware_concurrency(), loadAverage().c_str());

  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
