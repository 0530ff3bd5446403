// `zelk ui [--port N] [--no-open] [--open-section S]`: the local dashboard. Serves it on
// 127.0.0.1, prints its address (with this run's token) and opens the browser there; a second
// `zelk ui` opens the one already running instead. SIGINT and SIGTERM end it cleanly.
#pragma once

#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "ui". Returns the exit status; throws CommandError.
int uiCommand(const std::vector<std::string>& words);

}  // namespace zelk::companion
