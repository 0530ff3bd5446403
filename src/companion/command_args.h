// The words of one `zelk` subcommand: its positional arguments and its options, and the error a
// command ends with (its one line and its exit status).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::companion {

// Exit statuses of every subcommand.
inline constexpr int kExitOK = 0;
inline constexpr int kExitProblem = 1;  // something to fix, said in one line
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

// Thrown by a command; main prints "zelk: {what()}" on standard error and exits with status.
struct CommandError : std::runtime_error {
  CommandError(int status, const std::string& message)
      : std::runtime_error(message), status(status) {}
  int status;
};
inline CommandError problem(const std::string& message) {
  return CommandError(kExitProblem, message);
}
inline CommandError usageError(const std::string& message) {
  return CommandError(kExitUsage, message);
}

class CommandArgs {
 public:
  // Splits words into options and positional arguments. `flags` are options without a value
  // (--json), `valued` take the next word (--since 7d). "--" ends the options. An option not in
  // either set is a usage error naming `command`; so is a valued option without its value.
  CommandArgs(const std::vector<std::string>& words, const std::string& command,
              const std::set<std::string>& flags = {}, const std::set<std::string>& valued = {});

  const std::vector<std::string>& positional() const { return positional_; }
  bool has(const std::string& option) const { return options_.count(option) > 0; }
  std::optional<std::string> value(const std::string& option) const;
  // Usage error unless the count of positional arguments is within [least, most].
  void expect(size_t least, size_t most, const std::string& usage) const;

 private:
  std::string command_;
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
};

}  // namespace zelk::companion
