// `zelk proposals list|approve|decline`: the user's answer to the bases AI apps propose.
#pragma once

#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "proposals". Returns the exit status; throws CommandError.
int proposalsCommand(const std::vector<std::string>& words);

}  // namespace zelk::companion
