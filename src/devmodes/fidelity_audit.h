// The developer mode `--fidelity-audit file out`: reads a file, optimizes it without the
// fidelity check and finds which step of the optimizer lost which numbers.
#pragma once

#include <string>

#include "json/json_value.h"

namespace zelk::FidelityAudit {

// The audit of one file: {"file", "format", "chars", "tokens_in", "tokens_out", "numbers_in",
// "dropped" (lost values, sorted), "by_step" (step -> lost values), "seconds"}, or {"file",
// "error"} when the file can't be read. With ZELK_AUDIT_DUMP naming a folder, the text as read
// and as optimized are written there as "{name}.raw.txt" and "{name}.opt.txt".
JSONObject audit(const std::string& file);

// Appends the audit as one JSON line to outPath (created when missing) and reports it in a line
// on standard output; an output that can't be written is reported on standard error and nothing
// is read. Returns 0.
int run(const std::string& file, const std::string& outPath);

}  // namespace zelk::FidelityAudit
