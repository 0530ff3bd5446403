/*
 * Tests MCPTools::resolveFile, which turns a path or a file name into a full path using the bases
 * BaseManager holds, or throws a refused MCPToolError saying what to pass instead. Before each
 * test the fixture saves two bases, Taxes and Work, over new folders: notes.txt is in both and
 * report.docx twice inside Work, so names can be unique, shared or ambiguous. Names resolve
 * through each base's index summary, then by path suffix under the base folders. Summaries are
 * written per test and removed after it.
 */
#include "tools/resolve_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bases/base_manager.h"
#include "test_support.h"
#include "tools/mcp_tool_error.h"

namespace zelk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One bases directory for the whole program: BaseManager::shared() reads ZELK_BASES_DIR once.
const TempDir& basesHome() {
  // The TempDir is allocated once and never freed, so the folder and ZELK_BASES_DIR outlive every
  // test. It must be set before BaseManager::shared() is first used, which SetUp makes sure of by
  // calling basesHome first.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    setenv("ZELK_BASES_DIR", d->path().c_str(), 1);
    return d;
  }();
  return *dir;
}

void write(const std::string& path, const std::string& text = "text") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

Base makeBase(const std::string& id, const std::string& name, std::vector<std::string> paths) {
  Base base;
  base.id = id;
  base.name = name;
  base.paths = std::move(paths);
  base.createdAt = 1700000000;
  return base;
}

// Success returns "resolved " plus the path and a refusal returns its message, so both kinds of
// case compare as one string. An MCPToolError of another kind fails the check but still returns
// its text.
std::string refusal(const std::string& path,
                    const std::optional<std::string>& base = std::nullopt) {
  try {
    std::string resolved = MCPTools::resolveFile(path, base);
    return "resolved " + resolved;
  } catch (const MCPToolError& error) {
    EXPECT_EQ(error.kind(), MCPToolError::Kind::refused);
    return error.what();
  }
}

class ResolveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    basesHome();
    files = std::make_unique<TempDir>();
    taxes = files->file("Taxes");
    work = files->file("Work");
    write(taxes + "/2023/return.pdf");
    write(taxes + "/notes.txt");
    write(work + "/notes.txt");
    write(work + "/deep/a/report.docx");
    write(work + "/deep/b/report.docx");
    ASSERT_TRUE(BaseManager::shared().save(
        {makeBase(kTaxes, "Taxes", {taxes}), makeBase(kWork, "Work", {work})}));
  }
  // Summaries are removed after each test so one test's names do not leak into the next. The bases
  // list itself is rewritten by the next SetUp.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(basesHome().path() + "/indexes", ec);
  }

  // A base's summary is stored as its id plus ".summary.json" under indexes in the bases
  // directory.
  void writeSummary(const std::string& id, const std::string& json) {
    write(basesHome().path() + "/indexes/" + id + ".summary.json", json);
  }

  static constexpr const char* kTaxes = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kWork = "22222222-2222-4222-8222-222222222222";
  std::unique_ptr<TempDir> files;
  std::string taxes, work;
};

// A path that exists comes back unchanged, whether file or folder. "~/" expands from HOME, which
// points at the temp folder only while home is in scope.
TEST_F(ResolveFile, ExistingPathsResolveDirectly) {
  EXPECT_EQ(MCPTools::resolveFile(taxes + "/notes.txt"), taxes + "/notes.txt");
  EXPECT_EQ(MCPTools::resolveFile(taxes), taxes);  // folders too
  ScopedEnv home("HOME", files->path());
  EXPECT_EQ(MCPTools::resolveFile("~/Work/notes.txt"), files->path() + "/Work/notes.txt");
}

// A name matches the end of a file's path once surrounding spaces and slashes are trimmed. The
// base's folder name may lead, as in "Taxes/2023/return.pdf". base_name limits the search to one
// base and compares without case, while file names compare with case, so "RETURN.PDF" fails. A
// name in two bases asks for base_name, but two matches in one base are reported as not found. An
// unknown base_name is refused before even an absolute path is checked.
TEST_F(ResolveFile, NamesResolveByDisplayNameThenByPathSuffix) {
  struct Case {
    std::string argument;
    std::optional<std::string> base;
    std::string expected;  // a path, or the refusal text
  } cases[] = {
      {"Taxes/2023/return.pdf", std::nullopt, taxes + "/2023/return.pdf"},
      {"return.pdf", std::nullopt, taxes + "/2023/return.pdf"},
      {"2023/return.pdf", std::nullopt, taxes + "/2023/return.pdf"},
      {" /return.pdf/ ", std::nullopt, taxes + "/2023/return.pdf"},
      {"notes.txt", "Taxes", taxes + "/notes.txt"},
      {"notes.txt", "work", work + "/notes.txt"},  // base names compare case-insensitively
      {"Work/deep/a/report.docx", std::nullopt, work + "/deep/a/report.docx"},
      {"notes.txt", std::nullopt,
       "'notes.txt' is in more than one base (Taxes, Work). Pass base_name to say which."},
      {"report.docx", std::nullopt,
       "File not found: report.docx. Pass a full path, or the file's name as smart_select shows "
       "it with its base as base_name."},
      {"RETURN.PDF", std::nullopt,
       "File not found: RETURN.PDF. Pass a full path, or the file's name as smart_select shows "
       "it with its base as base_name."},
      {"return.pdf", "Nope", "No base named 'Nope'. Use list_bases to see them."},
      {"/no/such/file.pdf", "Nope", "No base named 'Nope'. Use list_bases to see them."},
      {"/no/such/file.pdf", std::nullopt,
       "File not found: /no/such/file.pdf. Pass a full path, or the file's name as smart_select "
       "shows it with its base as base_name."},
  };
  for (const Case& c : cases) {
    std::string got = refusal(c.argument, c.base);
    // Expected values starting with "/" are paths, since the temp folders are absolute; any other
    // value is refusal text.
    std::string want = c.expected[0] == '/' ? "resolved " + c.expected : c.expected;
    EXPECT_EQ(got, want) << c.argument;
  }
}

// The summary gives return.pdf the display name "Tax return 2023", lists gone.pdf, which was never
// written, and lists notes.txt with no name.
TEST_F(ResolveFile, IndexSummaryNamesWinAndDeletedFilesAreSkipped) {
  std::string gone = taxes + "/gone.pdf";
  writeSummary(kTaxes, R"({"indexedAt":"2024-01-01T00:00:00Z","skippedReasons":[],"files":[)"
                       R"({"path":")" +
                           taxes +
                           R"(/2023/return.pdf","name":"Tax return 2023"},)"
                           R"({"path":")" +
                           gone +
                           R"(","name":"Gone"},)"
                           R"({"path":")" +
                           taxes + R"(/notes.txt"}]})");
  // The display name resolves though no path ends with it.
  EXPECT_EQ(MCPTools::resolveFile("Tax return 2023"), taxes + "/2023/return.pdf");
  // A file without a recorded name is listed under its last path component.
  EXPECT_EQ(refusal("notes.txt"),
            "'notes.txt' is in more than one base (Taxes, Work). Pass base_name to say which.");
  // "Gone" is in the summary but its file does not exist, so it is skipped and the name fails even
  // with its base given.
  EXPECT_EQ(refusal("Gone", std::string("Taxes")),
            "File not found: Gone. Pass a full path, or the file's name as smart_select shows it "
            "with its base as base_name.");
  // No recorded name equals the folder-style name, but the path ends with it.
  EXPECT_EQ(MCPTools::resolveFile("Taxes/2023/return.pdf"), taxes + "/2023/return.pdf");
}

// Taxes' notes.txt is deleted but still listed in its summary, so only Work's copy is left and the
// name is no longer ambiguous.
TEST_F(ResolveFile, DeletedDuplicateMakesTheNameUnique) {
  std::filesystem::remove(taxes + "/notes.txt");
  writeSummary(kTaxes, R"({"indexedAt":"2024-01-01T00:00:00Z","skippedReasons":[],"files":[)"
                       R"({"path":")" +
                           taxes + R"(/notes.txt","name":"notes.txt"}]})");
  EXPECT_EQ(MCPTools::resolveFile("notes.txt"), work + "/notes.txt");
}

// The summary entry has no path, and return.pdf is still found by walking the Taxes folder.
TEST_F(ResolveFile, DamagedSummaryFallsBackToTheFolders) {
  writeSummary(kTaxes, R"({"files":[{"name":"x"}]})");
  EXPECT_EQ(MCPTools::resolveFile("return.pdf"), taxes + "/2023/return.pdf");
}

}  // namespace
}  // namespace zelk
