// The index developer modes: `--index-all` builds the index of every base of the bases file and
// reports each one in a line; `--index-test dir touch` builds a temporary base's index three
// times (fresh, unchanged, one file changed) and shows what each build read and embedded.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "bases/base_manager.h"
#include "indexing/index_builder.h"

namespace zelk::IndexTest {

// Over BaseManager::shared() and BaseIndexer::shared(), reporting on standard output.
// Returns the exit status, 0 whatever happened.
int indexAll();
// For each base, in file order: index it, load the result and write "{name}: {files} files,
// {passages} passages, {seconds}s" (seconds to one decimal); a base that fails gives
// "{name}: failed: {error}". Returns 0.
int indexAll(BaseManager& manager, BaseIndexer& indexer, std::ostream& out,
             const IndexBuilder::BuildOptions& options);

// A temporary base "__index_test__" over dir, in the run's own folder: builds it, probes it with
// four fixed questions, builds it again unchanged and probes, appends a line to the file `touch`
// (a path, or a name inside dir), builds and probes a third time, and removes the base. Each
// build prints "{label}: {seconds}s, embedded {n} passages, index has {files} files / {passages}
// passages (read {r} files, reused {u} passages)" on standard output. Returns 0.
int run(const std::string& dir, const std::string& touch);

// The questions each probe asks.
const std::vector<std::string>& probeQuestions();

}  // namespace zelk::IndexTest
