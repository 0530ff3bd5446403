// Fuzzes the optimizer with its fidelity check: no crash or hang, and a text that comes back
// shortened keeps every occurrence of every significant number of its input (judged with two
// plain tallies, not the check's own striking; a common-prefix marker counts its prefix once per
// row it names).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "documents/document_format.h"
#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::optional<zelk::DocumentFormat> format;
  if (data[0] % 10 < zelk::DocumentFormats::allCases.size()) {
    format = zelk::DocumentFormats::allCases[data[0] % 10];
  }
  // Readers hand the optimizer valid UTF-8.
  std::string text = zelk::platform::sanitizeUtf8(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto result = zelk::Optimizer::shared().optimize(text, {}, format);
  if (result.stats.sentAsWritten) {
    if (result.text != text) std::abort();
    return 0;
  }
  if (result.text == text) return 0;
  auto in = zelk::OptimizerFidelity::numberOccurrences(
      zelk::OptimizerFidelity::contentOnly(text, format), format);
  auto out = zelk::OptimizerFidelity::numberOccurrences(result.text, format);
  const std::string start = "[Common prefix '", middle = "' removed from ";
  for (size_t at = result.text.find(start); at != std::string::npos;
       at = result.text.find(start, at + 1)) {
    size_t end = result.text.find('\n', at);
    std::string line = result.text.substr(at, end == std::string::npos ? end : end - at);
    size_t m = line.rfind(middle);
    if (m == std::string::npos || text.find(line) != std::string::npos) continue;
    long long rows = 0;
    const char* digits = line.data() + m + middle.size();
    std::from_chars(digits, line.data() + line.size(), rows);
    std::string prefix = line.substr(start.size(), m - start.size());
    for (const auto& [value, n] : zelk::OptimizerFidelity::numberOccurrences(prefix, format)) {
      out[value] += n * (rows > 1 ? rows - 1 : 0);
    }
  }
  // A slide left out (a repeat, a title-only slide) takes its marker's number with it.
  for (size_t at = text.find("[Slide "); at != std::string::npos;
       at = text.find("[Slide ", at + 1)) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    if (line.back() != ']' || result.text.find(line) != std::string::npos) continue;
    for (const auto& [value, n] : zelk::OptimizerFidelity::numberOccurrences(line, format)) {
      out[value] += n;
    }
  }
  for (const auto& [value, n] : in) {
    auto it = out.find(value);
    if (it == out.end() || it->second < n) std::abort();
  }
  return 0;
}
