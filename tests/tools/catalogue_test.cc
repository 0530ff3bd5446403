/*
 * Checks the list of tools that MCPTools::toolDefinitions returns. The calls with true are
 * compared tool by tool with a golden JSON copy kept in the source tree and checked for their hint
 * annotations and schema shapes. The call with no argument follows the aiOrganizeBases setting in
 * the prefs file, which decides whether propose_base is listed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "test_support.h"
#include "tools/tool_catalogue.h"

namespace zelk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

JSONArray golden() {
  // The golden copy is read from the source tree, and the parsed value is dereferenced as an
  // array.
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/session/tools-list.json");
  std::stringstream s;
  s << in.rdbuf();
  return *JSONValue::parse(s.str()).array();
}

TEST(ToolCatalogue, MatchesTheGoldenCopyToolByTool) {
  JSONArray expected = golden();
  JSONArray actual = MCPTools::toolDefinitions(true);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Each tool is compared on its own, pretty-printed, so a failure shows which tool differs and
    // where.
    EXPECT_EQ(actual[i].encodePretty(), expected[i].encodePretty());
  }
}

TEST(ToolCatalogue, ProposeBaseFollowsTheSetting) {
  TempDir dir;
  // Points the prefs at a file that does not exist yet, so the defaults apply until it is written.
  ScopedEnv prefs("ZELK_PREFS_PATH", dir.file("prefs.json"));
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& tool : MCPTools::toolDefinitions())
      out.push_back(*tool.find("name")->string());
    return out;
  };
  EXPECT_EQ(names().size(), 8u);  // no settings file: organizing bases is on
  EXPECT_EQ(names().back(), "propose_base");
  ASSERT_TRUE(
      platform::writeFileAtomically(dir.file("prefs.json"), R"({"aiOrganizeBases":false})"));
  // With the setting off, propose_base is dropped from the list and list_bases becomes the last
  // tool.
  EXPECT_EQ(names().size(), 7u);
  EXPECT_EQ(names().back(), "list_bases");
  EXPECT_TRUE(MCPTools::isKnownName("propose_base"));  // still dispatched
}

TEST(ToolCatalogue, HintsAndSchemaShapes) {
  for (const auto& tool : MCPTools::toolDefinitions(true)) {
    const JSONValue& a = *tool.find("annotations");
    bool propose = *tool.find("name")->string() == "propose_base";
    // propose_base is the only tool that is neither read-only nor idempotent; no tool is
    // destructive or open-world.
    EXPECT_EQ(*a.find("readOnlyHint")->boolean(), !propose);
    EXPECT_EQ(*a.find("idempotentHint")->boolean(), !propose);
    EXPECT_FALSE(*a.find("destructiveHint")->boolean());
    EXPECT_FALSE(*a.find("openWorldHint")->boolean());
    EXPECT_TRUE(tool.find("inputSchema")->find("required")->isArray());
  }
  JSONArray tools = MCPTools::toolDefinitions(true);
  // The first tool's schema describes its platform property; the second tool's platform property
  // has no description.
  EXPECT_NE(tools[0].find("inputSchema")->find("properties")->find("platform")->find("description"),
            nullptr);
  EXPECT_EQ(tools[1].find("inputSchema")->find("properties")->find("platform")->find("description"),
            nullptr);
}

}  // namespace
}  // namespace zelk
