#include "devmodes/index_test.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>

namespace zelk::IndexTest {

int indexAll() {
  BaseManager& manager = BaseManager::shared();
  return indexAll(manager, BaseIndexer::shared(), std::cout, IndexBuilder::BuildOptions{});
}

int indexAll(BaseManager& manager, BaseIndexer& indexer, std::ostream& out,
             const IndexBuilder::BuildOptions& options) {
  manager.reload();
  std::vector<Base> bases = manager.bases();
  if (bases.empty()) {
    out << "index-all: no bases in " << manager.storageURL() << "\n" << std::flush;
    return 0;
  }
  for (const Base& base : bases) {
    auto start = std::chrono::steady_clock::now();
    try {
      IndexBuilder(indexer).index(base, nullptr, nullptr, options);
    } catch (const std::exception& e) {
      out << base.name << ": failed: " << e.what() << "\n" << std::flush;
      continue;
    } catch (...) {
      out << base.name << ": failed: an unknown error\n" << std::flush;
      continue;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto index = indexer.load(base.id);
    if (!index) {
      out << base.name << ": failed: the new index could not be read back\n" << std::flush;
      continue;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    out << base.name << ": " << index->entries.size() << " files, " << index->totalChunks()
        << " passages, " << time << "s\n"
        << std::flush;
    indexer.evictCache(base.id);  // one base's index at a time in memory
  }
  return 0;
}

}  // namespace zelk::IndexTest
