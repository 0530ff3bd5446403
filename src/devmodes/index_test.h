// The index developer modes: `--index-all` builds the index of every base of the bases file and
// reports each one in a line.
#pragma once

#include <ostream>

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

}  // namespace zelk::IndexTest
