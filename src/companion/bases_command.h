// `zelk bases list|add|rename|remove|check`: the user's bases in bases.json.
#pragma once

#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "bases". Returns the exit status; throws CommandError.
int basesCommand(const std::vector<std::string>& words);

}  // namespace zelk::companion
