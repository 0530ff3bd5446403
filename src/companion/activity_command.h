// `zelk activity`: what the AI apps did with the user's documents, from the activity ledger.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk::companion {

// words: what follows "activity". Returns the exit status; throws CommandError.
int activityCommand(const std::vector<std::string>& words);

// "7d", "12h", "30m" or an ISO 8601 date: the seconds since 1970 from which on to show; nullopt
// when the text is none of these.
std::optional<double> sinceTime(const std::string& text, double now);

}  // namespace zelk::companion
