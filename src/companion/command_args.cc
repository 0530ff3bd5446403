/*
 * Splits a subcommand's words once, in the constructor, into positional arguments and a map of
 * options. has, value and expect then only read that result.
 */
#include "companion/command_args.h"

namespace zelk::companion {

CommandArgs::CommandArgs(const std::vector<std::string>& words, const std::string& command,
                         const std::set<std::string>& flags, const std::set<std::string>& valued)
    : command_(command) {
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-", any word not starting with '-', and every word after "--" are positional.
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    // -h is stored as --help so that has("--help") covers both; flags are stored with an empty
    // value.
    if (word == "--help" || word == "-h" || flags.count(word)) {
      options_[word == "-h" ? "--help" : word] = "";
    } else if (valued.count(word)) {
      if (i + 1 >= words.size()) {
        throw usageError(command_ + ": " + word + " needs a value (see " + command_ + " --help)");
      }
      options_[word] = words[++i];
    } else {
      throw usageError(command_ + ": unknown option " + word + " (see " + command_ + " --help)");
    }
  }
}

std::optional<std::string> CommandArgs::value(const std::string& option) const {
  auto it = options_.find(option);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

// For example, expect(2, SIZE_MAX, …) accepts two or more positionals, and expect(0, 0, …) accepts
// none.
void CommandArgs::expect(size_t least, size_t most, const std::string& usage) const {
  if (positional_.size() < least || positional_.size() > most) {
    throw usageError("usage: " + usage + " (see " + command_ + " --help)");
  }
}

}  // namespace zelk::companion
