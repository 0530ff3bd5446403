// What the dashboard's editing functions refuse, in one line that says what to do next: `zelk`
// prints it as a problem (status 1), the dashboard's API answers it as a JSON error.
#pragma once

#include <stdexcept>

namespace zelk::dashboard {

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace zelk::dashboard
