/*
 * Reads one file within the documents' size limit, redacts it with the default rules and writes
 * the result unchanged to the given descriptor.
 */
#include "devmodes/redact_test.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "platform/unicode.h"
#include "sensitive/check_timed_out.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/sensitive_data.h"
#include "sensitive/sensitive_rules.h"

namespace zelk::RedactTest {

std::optional<int> run(const std::string& path, int outFd) {
  std::string bytes;
  try {
    bytes = documents::readFileBounded(path);
  } catch (const DocumentParser::ParseError& refusal) {
    std::fprintf(stderr, "zelk redact: %s\n", platform::sanitizeUtf8(refusal.what()).c_str());
    return std::nullopt;
  } catch (const std::system_error&) {
    // A file that can't be opened or read gives nullopt with no message, unlike a refusal.
    return std::nullopt;
  }
  if (!platform::isValidUtf8(bytes)) return std::nullopt;
  PlaceholderMap map;
  std::string redacted;
  try {
    redacted = SensitiveData::redact(bytes, SensitiveRules::defaults(), map);
  } catch (const SensitiveData::CheckTimedOut& e) {
    std::fprintf(stderr, "zelk redact: %s\n", e.what());
    return 1;
  }
  size_t written = 0;
  while (written < redacted.size()) {
    // A write may take only part of the text, so the loop resumes from the count written; an
    // interrupted write is retried, and a failed or zero-length one ends the loop with the status
    // still 0.
    ssize_t n = ::write(outFd, redacted.data() + written, redacted.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace zelk::RedactTest
