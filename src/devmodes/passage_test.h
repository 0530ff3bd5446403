// The developer modes `--pdtest name docDir query` and `--filestest docDir query`: smart_select's
// answers to one question in four shapes (unscoped, scoped to a mapped file, scoped to a file
// that does not exist, on a small budget), printed as briefs for a person to read.
#pragma once

#include <string>

namespace zelk::PDTest {

// Over a temporary base named `name` built from docDir in the run's own folder, removed at the
// end. Briefs on standard output, progress and refusals on standard error. Returns 0.
int run(const std::string& name, const std::string& docDir, const std::string& query);

// Over the files of docDir named in file_paths (then one alone in file_path); no base. Returns 0.
int runFiles(const std::string& docDir, const std::string& query);

}  // namespace zelk::PDTest
