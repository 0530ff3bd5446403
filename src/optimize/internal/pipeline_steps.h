// Entry points of the pipeline's steps that the public header doesn't show.
#pragma once

#include <string>
#include <string_view>

#include "optimize/optimizer.h"

namespace zelk {

// Step 5 with the trace called after each expression ("boilerplate " + expression).
std::string removeBoilerplateTraced(std::string_view text, const OptimizerTrace& trace);
// The notice and metadata expressions of step 5 without its page-number lines.
std::string removeNoticesAndMarks(std::string_view text);
// What the steps remove as page numbers: the page-number lines of step 5, the contents page
// references of step 13 and the slide separator lines of step 11.
std::string removePageNumbers(std::string_view text);

}  // namespace zelk
