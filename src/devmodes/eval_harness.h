// The developer mode `--eval queries docDir out`: indexes a folder as a temporary base, asks it
// every question of a query set and writes one row per question (its excerpts and match
// quality) for scoring outside the program.
#pragma once

#include <string>

namespace zelk::EvalHarness {

// queriesPath: a JSON array of {"query_id", "query_text"}. Writes {"rows": [{"query_id",
// "excerpt", "match_quality"}]} to outPath. Progress and the grounding object of the first
// question go to standard error, the two closing reports to standard output. The temporary base
// and its index are removed whatever happens. Returns 0 whatever happened.
int run(const std::string& queriesPath, const std::string& docDir, const std::string& outPath);

}  // namespace zelk::EvalHarness
