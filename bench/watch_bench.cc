// Keeping a big base current: 10,000 small documents in 1,000 folders, indexed once (keyword
// only), then watched with the real timings (reported 10 s after the last change). Measures the
// watcher's folders and the process's CPU time and resident memory while idle for 20 s (targets:
// CPU about 0, memory under 50 MB above the indexed base's own), and the time from the end of the
// quiet period after one file changes until the index holds its new text (target: within 15 s).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bases/base_manager.h"
#include "index/base_indexer.h"
#include "indexing/index_queue.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 10;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool holds(zelk::BaseIndexer& indexer, const std::string& id, const std::string& text) {
  auto index = indexer.load(id);
  if (!index) return false;
  for (const auto& entry : index->entries) {
    for (const auto& section : entry.sections) {
      if (section.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("zelk-watch-bench-" + std::to_string(getpid()));
  const fs::path docs = dir / "docs";
  setenv("ZELK_LEDGER_PATH", (dir / "activity.sqlite").c_str(), 1);
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder =
        docs / ("client " + std::to_string(f / 100)) / ("case " + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::ofstream(folder / ("note " + std::to_string(i) + ".txt"))
          << "Case " << f << " note " << i << ": the fee of " << (100 + f + i)
          << ".00 was paid on time.\n";
    }
  }
  zelk::BaseManager manager((dir / "bases").string());
  zelk::BaseIndexer indexer((dir / "bases" / "indexes").string());
  const std::string id = "5A5A5A5A-0000-4000-8000-000000000001";
  zelk::Base base;
  base.id = id;
  base.name = "Cases";
  base.paths = {docs.string()};
  base.createdAt = 1760000000;
  manager.save({base});

  zelk::IndexQueue queue(manager, indexer);
  auto started = Clock::now();
  queue.enqueueIndex(id);
  queue.waitIdle();
  std::printf("indexed %d documents in %.1f s\n", kFolders * kFilesPerFolder,
              std::chrono::duration<double>(Clock::now() - started).count());
  indexer.load(id);  // the index as answers hold it
  const long indexedKB = residentKB();

  queue.startWatching();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = cpuSeconds();
  const long watchingKB = residentKB();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double idleCpu = cpuSeconds() - cpu0;
  std::printf(
      "watching %d documents in %d folders: idle CPU %.3f s over 20 s, memory %.1f MB above "
      "the indexed base, %.1f MB in all (targets: about 0 s, under 50 MB)\n",
      kFolders * kFilesPerFolder, kFolders, idleCpu,
      static_cast<double>(residentKB() - indexedKB) / 1024.0,
      static_cast<double>(watchingKB) / 1024.0);

  const fs::path changed = docs / "client 4" / "case 417" / "note 3.txt";
  std::ofstream(changed, std::ios::trunc) << "Case 417 note 3: the fee moved to 812.50 in May.\n";
  const auto quietEnds = Clock::now() + std::chrono::seconds(10);
  bool seen = false;
  while (Clock::now() < quietEnds + std::chrono::seconds(60)) {
    if (holds(indexer, id, "812.50")) {
      seen = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double after = std::chrono::duration<double>(Clock::now() - quietEnds).count();
  if (seen) {
    std::printf(
        "one changed file answerable %.1f s after the quiet period ended (target: within 15 s)\n",
        after);
  } else {
    std::printf("one changed file: not indexed within 60 s of the quiet period's end\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return seen ? 0 : 1;
}
