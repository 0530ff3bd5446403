/*
 * Audits one file for numbers the optimizer drops. The file is parsed and then optimized without
 * the fidelity check, while a StepLosses follows each traced step. The tools' own check then lists
 * the values that are actually lost. Each lost value is filed under the steps that StepLosses saw
 * lose it, or under "unattributed", and run appends the whole audit as one JSON line.
 */
#include "devmodes/fidelity_audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "devmodes/dev_run.h"
#include "documents/document_parser.h"
#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/unicode.h"

namespace zelk::FidelityAudit {
namespace {

// Follows the optimizer's trace and notes, for every value, the steps whose output holds it
// fewer times than their input. A segmented text restarts at each "input" step.
class StepLosses {
 public:
  explicit StepLosses(std::optional<DocumentFormat> format) : format_(format) {}

  // Compares this step's value counts with the previous step's and charges this step for any value
  // whose count fell or vanished: 3 copies of "12" before and 2 after charge it, 2 and 2 don't. An
  // "input" step charges nothing and only sets the new baseline.
  void step(std::string_view label, std::string_view text) {
    std::map<std::string, int64_t> counts = OptimizerFidelity::numberOccurrences(text, format_);
    if (label != "input") {
      for (const auto& [value, before] : previous_) {
        auto after = counts.find(value);
        if (after == counts.end() || after->second < before)
          losses_[value].insert(std::string(label));
      }
    }
    // Values first seen in this step start counting here, so only later steps can be charged for
    // them.
    previous_ = std::move(counts);
  }
  // The steps that lost the value; empty when none did.
  std::set<std::string> stepsOf(const std::string& value) const {
    auto it = losses_.find(value);
    return it == losses_.end() ? std::set<std::string>{} : it->second;
  }

 private:
  std::optional<DocumentFormat> format_;
  std::map<std::string, int64_t> previous_;
  // Maps each value to the labels of the steps that lost it; a step that loses the same value
  // twice is kept once.
  std::map<std::string, std::set<std::string>> losses_;
};

// Writes nothing unless ZELK_AUDIT_DUMP is set and not empty; a failed write is reported and the
// audit goes on.
void dump(const std::string& name, const std::string& raw, const std::string& optimized) {
  const char* folder = platform::env("ZELK_AUDIT_DUMP");
  if (!folder || !*folder) return;
  if (!platform::writeFileAtomically(platform::joinPath(folder, name + ".raw.txt"), raw) ||
      !platform::writeFileAtomically(platform::joinPath(folder, name + ".opt.txt"), optimized)) {
    std::cerr << "fidelity-audit: cannot write the dump in " << folder << "\n";
  }
}

}  // namespace

JSONObject audit(const std::string& file) {
  auto start = std::chrono::steady_clock::now();
  Document document;
  try {
    document = DocumentParser::parse(file);
  } catch (const std::exception& e) {
    // A parse failure ends the audit, leaving only the file and the message passed through
    // sanitizeUtf8.
    return JSONObject{{"file", file}, {"error", platform::sanitizeUtf8(e.what())}};
  }
  std::optional<DocumentFormat> format = document.format;
  StepLosses steps(format);
  OptimizationResult optimized = Optimizer::shared().optimizeWithoutCheck(
      document.rawText, {}, format,
      [&steps](std::string_view label, std::string_view text) { steps.step(label, text); });
  dump(document.filename, document.rawText, optimized.text);

  // The check of the tools: numbers left out on purpose are not lost.
  OptimizerFidelity::Check check =
      OptimizerFidelity::check(document.rawText, optimized.text, format);
  JSONArray dropped;
  std::map<std::string, JSONArray> byStep;
  for (const auto& [value, count] : check.lost) {
    dropped.emplace_back(value);
    std::set<std::string> lostBy = steps.stepsOf(value);
    // A value the final check counts as lost but no traced step dropped goes under "unattributed";
    // a value lost by several steps is listed under each of them.
    if (lostBy.empty()) lostBy.insert("unattributed");
    for (const std::string& step : lostBy) byStep[step].emplace_back(value);
  }
  JSONObject byStepObject;
  for (auto& [step, values] : byStep) byStepObject[step] = std::move(values);
  // The time covers parsing, optimizing and checking.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return JSONObject{{"file", file},
                    {"format", DocumentFormats::toString(document.format)},
                    {"chars", optimized.stats.originalLength},
                    {"tokens_in", Optimizer::estimateTokens(document.rawText)},
                    {"tokens_out", Optimizer::estimateTokens(optimized.text)},
                    {"numbers_in", check.numbersIn},
                    {"dropped", std::move(dropped)},
                    {"by_step", std::move(byStepObject)},
                    {"seconds", seconds}};
}

int run(const std::string& file, const std::string& outPath) {
  if (!DevRun::requireWritable("fidelity-audit", outPath)) return 0;
  JSONObject result = audit(file);
  std::string line = JSONValue(result).encode(JSONValue::Slashes::plain) + "\n";
  // Appending keeps earlier audits. The line goes out in a single write, and anything short of its
  // full length counts as a failure.
  int fd = platform::openPrivateFile(outPath, O_WRONLY | O_APPEND);
  bool written =
      fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // errno is saved before close can change it, so the reason printed comes from the open or the
  // write.
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    std::cerr << "fidelity-audit: cannot write " << outPath << ": " << std::strerror(error) << "\n";
    return 0;
  }
  // An error result has no dropped or numbers_in, so this branch reads only its message.
  if (result.count("error")) {
    std::cout << "fidelity-audit: " << file << ": " << *result["error"].string() << "\n";
  } else {
    std::cout << "fidelity-audit: " << file << ": " << result["dropped"].array()->size()
              << " numbers lost of " << encodeJSONNumber(*result["numbers_in"].number()) << " -> "
              << outPath << "\n";
  }
  return 0;
}

}  // namespace zelk::FidelityAudit
