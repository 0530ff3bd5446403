// `zelk index [NAME...]`: builds base indexes now, with progress, stopped cleanly by Ctrl-C.
#pragma once

#include <string>
#include <vector>

#include "bases/base.h"

namespace zelk::companion {

// words: what follows "index". Returns the exit status; throws CommandError.
int indexCommand(const std::vector<std::string>& words);

// Builds the indexes of `bases` in order, reporting progress on standard output (a bar on a
// terminal, plain lines otherwise). SIGINT or SIGTERM stops the build running then: the bases
// finished before it keep their new index, the interrupted one its previous one (and what it
// read, which the next build reuses). Returns
// kExitOK when every build finished, else kExitProblem after saying what happened.
int buildIndexes(const std::vector<Base>& bases);

}  // namespace zelk::companion
