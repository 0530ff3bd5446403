// The developer mode `--redact-test <file>`: prints a file redacted with the default rules.
#pragma once

#include <optional>
#include <string>

namespace zelk::RedactTest {

// Reads the file through the documents' bounded read (regular files only, within FileLimit) as
// UTF-8 text and writes it to outFd redacted with the default rules and a placeholder map of its
// own, with no line feed after it. Returns the exit status (0; 1 when a check ran out of time and
// nothing was written), or nullopt when the file can't be read as UTF-8 text, so that the caller
// goes on as if the flag were not there; a refused file (not a regular file, too large) also
// gives one line on standard error saying why.
std::optional<int> run(const std::string& path, int outFd);

}  // namespace zelk::RedactTest
