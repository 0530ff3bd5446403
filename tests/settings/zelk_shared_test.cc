/*
 * Checks how the shared settings read the prefs JSON file. It covers defaults with no file,
 * per-key fallback when a value has the wrong type, a fresh read on every call, optional text
 * values, and fallback on malformed or non-object files. It also checks finding the app bundle
 * around an executable path. The fixture points ZELK_PREFS_PATH at a file in a temporary
 * directory, so each test writes that file and then queries the static accessors.
 */
#include "settings/zelk_shared.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class ZelkSharedTest : public ::testing::Test {
 protected:
  void write(const std::string& json) {
    ASSERT_TRUE(platform::writeFileAtomically(dir_.file("prefs.json"), json));
  }
  TempDir dir_;
  // Initialized after dir_ because members are built in declaration order, so dir_.file already
  // has its directory.
  ScopedEnv prefs_{"ZELK_PREFS_PATH", dir_.file("prefs.json")};
};

TEST_F(ZelkSharedTest, DefaultsWithoutAFile) {
  EXPECT_EQ(ZelkShared::prefsURL(), dir_.file("prefs.json"));
  EXPECT_EQ(ZelkShared::placeholderStyle(), "labeled");
  EXPECT_TRUE(ZelkShared::sensitiveRules().empty());
  EXPECT_TRUE(ZelkShared::reviewBeforeCopying());
  EXPECT_FALSE(ZelkShared::highAccuracyFloor());
  EXPECT_TRUE(ZelkShared::aiOrganizeBases());
  EXPECT_TRUE(ZelkShared::extensionDevIDs().empty());
}

// A collection with one entry of the wrong type is dropped whole. card set to 1 empties the rules
// even though ssn holds a valid string, and the number 2 empties the ID list despite the string a.
TEST_F(ZelkSharedTest, ValuesOfTheWrongTypeGiveTheDefault) {
  write(R"({"reviewBeforeCopying":"no","sensitiveRules":{"ssn":"off","card":1},)"
        R"("extensionDevIDs":["a",2],"placeholderStyle":3,"highAccuracyFloor":1})");
  EXPECT_TRUE(ZelkShared::reviewBeforeCopying());
  EXPECT_TRUE(ZelkShared::sensitiveRules().empty());
  EXPECT_TRUE(ZelkShared::extensionDevIDs().empty());
  EXPECT_EQ(ZelkShared::placeholderStyle(), "labeled");
  EXPECT_FALSE(ZelkShared::highAccuracyFloor());
}

// The second write changes the answer with no reload call, so nothing is cached between calls;
// unknown keys are ignored.
TEST_F(ZelkSharedTest, ReadsFreshOnEveryCall) {
  write(R"({"reviewBeforeCopying":false,"sensitiveRules":{"ssn":"off"},"extensionDevIDs":["x"],)"
        R"("placeholderStyle":"generic","unknown":[1]})");
  EXPECT_FALSE(ZelkShared::reviewBeforeCopying());
  EXPECT_EQ(ZelkShared::sensitiveRules(), (std::map<std::string, std::string>{{"ssn", "off"}}));
  EXPECT_EQ(ZelkShared::extensionDevIDs(), std::vector<std::string>{"x"});
  EXPECT_EQ(ZelkShared::placeholderStyle(), "generic");
  write(R"({"reviewBeforeCopying":true})");
  EXPECT_TRUE(ZelkShared::reviewBeforeCopying());
}

TEST_F(ZelkSharedTest, JudgeEndpointAndModelAreOptionalTexts) {
  EXPECT_EQ(ZelkShared::judgeEndpoint(), std::nullopt);
  EXPECT_EQ(ZelkShared::judgeModel(), std::nullopt);
  write(R"({"judgeEndpoint":"http://127.0.0.1:8080","judgeModel":"qwen2.5-3b","other":true})");
  EXPECT_EQ(ZelkShared::judgeEndpoint(), "http://127.0.0.1:8080");
  EXPECT_EQ(ZelkShared::judgeModel(), "qwen2.5-3b");
  EXPECT_TRUE(ZelkShared::aiOrganizeBases());
  // A numeric endpoint and an empty model both read as absent.
  write(R"({"judgeEndpoint":8080,"judgeModel":""})");
  EXPECT_EQ(ZelkShared::judgeEndpoint(), std::nullopt);
  EXPECT_EQ(ZelkShared::judgeModel(), std::nullopt);
}

TEST_F(ZelkSharedTest, MalformedOrNonObjectFilesGiveDefaults) {
  // The last text holds aiOrganizeBases false but is cut off before its closing brace, so the
  // whole file is ignored and the default true comes back.
  for (const char* text : {"", "{", "[]", "\"x\"", "{\"aiOrganizeBases\":false"}) {
    write(text);
    EXPECT_TRUE(ZelkShared::aiOrganizeBases()) << text;
  }
}

// appBundleURL climbs from an executable in an .app bundle's Contents/MacOS directory up to the
// bundle directory; a path outside any bundle gives no value.
TEST(ZelkShared, AppBundleAroundTheExecutable) {
  TempDir dir;
  std::string inside = dir.file("Applications/zelk.app/Contents/MacOS");
  ASSERT_TRUE(platform::createDirectories(inside));
  ASSERT_TRUE(platform::writeFileAtomically(inside + "/zelk-mcp", "x"));
  EXPECT_EQ(ZelkShared::appBundleURL(inside + "/zelk-mcp"), dir.file("Applications/zelk.app"));
  EXPECT_FALSE(ZelkShared::appBundleURL("/usr/local/bin/zelk-mcp").has_value());
  EXPECT_EQ(ZelkShared::openRequestName(), "app.zelk.desktop.open-window");
}

}  // namespace
}  // namespace zelk
