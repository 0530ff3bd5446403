// The developer mode `--pdrecovery name docDir queries out`: for every answerable question of a
// set, whether smart_select's answer maps the document that holds the answer, and what a
// follow-up call scoped to that document brings back.
#pragma once

#include <string>

namespace zelk::PDTest {

// queriesPath: a JSON array of objects with the texts "query_id", "query_text", "type",
// "answerable", "gold", "keyval" and "filename". Over a temporary base named `name` built from
// docDir, removed at the end. Writes {"rows": [...]} to outPath; progress on standard error, the
// closing report on standard output. Returns 0.
int recovery(const std::string& name, const std::string& docDir, const std::string& queriesPath,
             const std::string& outPath);

}  // namespace zelk::PDTest
