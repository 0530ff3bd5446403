// Folders and files this program makes are the user's alone, whatever the umask; a loose support
// folder is narrowed once, and folders that are not the program's own are left as they are.
#include "platform/private_files.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "bounded_run.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "test_support.h"

namespace zelk::platform {
namespace {

using zelk::testing::Bounds;
using zelk::testing::IsolatedHome;
using zelk::testing::ScopedEnv;
using zelk::testing::TempDir;
namespace fs = std::filesystem;

// Sets the process's umask for the object's lifetime.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back; the mask is process-wide
  // while the object lives.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;  // no such mode: fails every comparison
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so a
  // folder compares as 0700.
  return st.st_mode & 07777;
}

void makeFolder(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  // chmod after creating sets the mode exactly, where the mode given at creation would have been
  // filtered by the umask.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream writes and closes at the end of the statement, before chmod runs.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(PrivateFolders, AreOwnerOnlyWhateverTheUmask) {
  // From no mask at all to 0277, which would strip the owner's write bit; the write at the end
  // shows each new folder stays usable.
  for (mode_t mask : {mode_t(0000), mode_t(0022), mode_t(0077), mode_t(0277)}) {
    TempDir dir;
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(createPrivateDirectories(dir.file("a/b/c"))) << std::oct << mask;
    }
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
      EXPECT_EQ(modeOf(dir.file(folder)), 0700u) << folder << " umask " << std::oct << mask;
    }
    EXPECT_TRUE(writeFileAtomically(dir.file("a/b/c/x"), "x")) << std::oct << mask;
  }
}

TEST(PrivateFolders, ALooseSupportFolderIsNarrowedButFoldersAroundItAreNot) {
  IsolatedHome home;
  std::string data = home.dir().file("data"), support = home.supportDir();
  std::string outside = home.dir().file("shared");
  makeFolder(data, 0755);
  makeFolder(support, 0755);
  makeFolder(support + "/indexes", 0775);
  makeFolder(outside, 0755);

  // The indexes folder lies inside the loose support folder, so both are narrowed on the way. The
  // outside path gets only its new last folder made private.
  ASSERT_TRUE(createPrivateDirectories(indexesDir() + "/.ai-call"));
  ASSERT_TRUE(createPrivateDirectories(outside + "/ledger"));

  EXPECT_EQ(modeOf(data), 0755u);  // above the support folder: not ours
  EXPECT_EQ(modeOf(support), 0700u);
  EXPECT_EQ(modeOf(support + "/indexes"), 0700u);
  EXPECT_EQ(modeOf(support + "/indexes/.ai-call"), 0700u);
  EXPECT_EQ(modeOf(outside), 0755u);  // a folder an override names: not ours either
  EXPECT_EQ(modeOf(outside + "/ledger"), 0700u);
}

TEST(PrivateFolders, AFileInTheWayIsNoFolder) {
  TempDir dir;
  makeFile(dir.file("plain"), "x", 0600);
  EXPECT_FALSE(createPrivateDirectories(dir.file("plain/sub")));
  // An empty path creates nothing and fails.
  EXPECT_FALSE(createPrivateDirectories(""));
}

TEST(PrivateFiles, AreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  ScopedUmask umask(0);

  // Even at umask 0 the new file is 0600.
  int fd = openPrivateFile(dir.file("new"), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(dir.file("new")), 0600u);

  // A file an earlier version left readable keeps its content and loses its openness.
  makeFile(dir.file("old"), "kept", 0644);
  // O_RDWR without O_TRUNC keeps the content while the mode is cut to 0600.
  fd = openPrivateFile(dir.file("old"), O_RDWR);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(dir.file("old")), 0600u);
  EXPECT_EQ(readFile(dir.file("old")), "kept");

  ASSERT_TRUE(writeFileAtomically(dir.file("atomic"), "one"));
  EXPECT_EQ(modeOf(dir.file("atomic")), 0600u);
  ASSERT_EQ(::chmod(dir.file("atomic").c_str(), 0666), 0);
  // A replacement resets a 0666 file to 0600, in the non-durable path too.
  ASSERT_TRUE(writeFileAtomically(dir.file("atomic"), "two", /*durable=*/false));
  EXPECT_EQ(modeOf(dir.file("atomic")), 0600u);
  EXPECT_EQ(readFile(dir.file("atomic")), "two");
}

TEST(PrivateFiles, TighteningKeepsOnlyTheOwnersBits) {
  TempDir dir;
  struct Case {
    mode_t before, after;
  };
  for (Case c :
       {Case{0644, 0600}, Case{0640, 0600}, Case{0604, 0600}, Case{0400, 0400}, Case{0600, 0600}}) {
    std::string path = dir.file("f" + std::to_string(c.before));
    makeFile(path, "x", c.before);
    tightenFile(path);
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before;
  }
  tightenFile(dir.file("missing"));  // nothing to do, nothing thrown
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// ---- Through the program -----------------------------------------------------------------------

std::string initialize() {
  // One request per line, each ending in a newline; the program answers each with one JSON line.
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
         R"("2024-11-05","clientInfo":{"name":"modes-test","version":"1"}}})"
         "\n";
}

// arguments go in raw and must already be JSON; the tool name is not escaped.
std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}\n";
}

// Mode of every folder and file below root, by path relative to root.
std::map<std::string, mode_t> modesBelow(const std::string& root) {
  std::map<std::string, mode_t> modes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are paths relative to root, so results compare the same in any temp location.
    modes[fs::relative(entry.path(), root).string()] = modeOf(entry.path().string());
  }
  return modes;
}

// Lines of text that start with prefix.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind from position 0 is a starts-with test.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The program's own lines without the floor's: the build tree has the judge helper beside the
// program, and whether its "did not start" line comes before the session ends is a matter of
// timing, not of private files.
std::vector<std::string> ownLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : linesStarting(text, "zelk")) {
    if (line.rfind("zelk floor: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// 120 s of wall time, 1 GiB of address space (1 << 30) and umask 0. With no mask, any private mode
// found afterwards was set by the program itself.
constexpr Bounds kSession{.wallSeconds = 120, .addressSpaceBytes = rlim_t(1) << 30, .umask = 0};

TEST(PrivateFilesThroughTheProgram, FirstToolCallsLeaveOnlyPrivateFoldersAndFiles) {
  IsolatedHome home;
  std::string csv = home.dir().file("cards.csv");
  // The CSV lives outside the data folder, so its 0644 mode stays out of the walk below.
  makeFile(csv, "Name,Card\nAda,4111 1111 1111 1111\nBob,5500 0000 0000 0004\n", 0644);
  std::string input = initialize() + call(2, "table_question", R"({"file_path":")" + csv + "\"}") +
                      call(3, "optimize_text", R"({"text":"Paid 12.50 on 2024-03-01."})");

  auto run = testing::runBounded({ZELK_BINARY}, input, kSession);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.status, 0) << run.err;
  // Three JSON lines, one for each request, and no warning line from the program.
  EXPECT_EQ(linesStarting(run.out, "{").size(), 3u) << run.out;
  EXPECT_THAT(linesStarting(run.err, "zelk: "), ::testing::IsEmpty());

  std::map<std::string, mode_t> modes = modesBelow(home.dir().file("data"));
  std::set<std::string> names;
  // Every entry under data must be a 0700 folder or a 0600 file.
  for (const auto& [path, mode] : modes) {
    names.insert(path);
    bool folder = fs::is_directory(home.dir().file("data/" + path));
    EXPECT_EQ(mode, folder ? 0700u : 0600u) << path;
  }
  EXPECT_EQ(modeOf(home.dir().file("data")), 0700u);  // made by the program too
  // Each of these must exist, so the walk really covered what the first calls write.
  for (const char* written :
       {"zelk", "zelk/indexes", "zelk/indexes/.ai-call", "zelk/activity.sqlite",
        "zelk/activity.sqlite-wal", "zelk/table-verdicts.json"}) {
    EXPECT_EQ(names.count(written), 1u) << written;
  }
}

TEST(PrivateFilesThroughTheProgram, ALooseSupportFolderIsTightenedWithOneLine) {
  IsolatedHome home;
  std::string support = home.supportDir();
  makeFolder(home.dir().file("data"), 0755);
  makeFolder(support, 0755);
  makeFolder(support + "/indexes", 0755);
  // A loose folder chain and an open database file, all made before the program starts.
  makeFile(support + "/activity.sqlite", "", 0644);  // an empty database from an older version

  auto run = testing::runBounded(
      {ZELK_BINARY}, initialize() + call(2, "optimize_text", R"({"text":"Total 40.00"})"),
      kSession);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.status, 0) << run.err;
  // Exactly one line, naming the support folder and its old mode; the data folder above it keeps
  // 0755, while the files inside are tightened, including the -wal file the program makes.
  EXPECT_THAT(ownLines(run.err),
              ::testing::ElementsAre("zelk: " + support +
                                     " could be read by other users (mode 0755); changed it to "
                                     "0700"));
  EXPECT_EQ(modeOf(home.dir().file("data")), 0755u);
  EXPECT_EQ(modeOf(support), 0700u);
  EXPECT_EQ(modeOf(support + "/indexes"), 0700u);
  EXPECT_EQ(modeOf(support + "/activity.sqlite"), 0600u);
  EXPECT_EQ(modeOf(support + "/activity.sqlite-wal"), 0600u);

  // Once tight, the next session says nothing about folders.
  run = testing::runBounded({ZELK_BINARY},
                            initialize() + call(2, "optimize_text", R"({"text":"Total 40.00"})"),
                            kSession);
  ASSERT_EQ(run.status, 0) << run.err;
  // A second run over folders already at 0700 prints no folder line.
  EXPECT_THAT(ownLines(run.err), ::testing::IsEmpty());
}

TEST(PrivateFilesThroughTheProgram, ALedgerElsewhereIsPrivateButItsFolderIsLeftAlone) {
  IsolatedHome home;
  std::string shared = home.dir().file("shared");
  makeFolder(shared, 0755);
  // The ledger path names a folder that does not exist yet under a shared 0755 folder.
  ScopedEnv ledger("ZELK_LEDGER_PATH", shared + "/new/activity.sqlite");

  auto run = testing::runBounded(
      {ZELK_BINARY}, initialize() + call(2, "optimize_text", R"({"text":"Total 40.00"})"),
      kSession);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(ownLines(run.err), ::testing::IsEmpty());
  // The new folder is made 0700 and the database with its -wal and -shm files 0600, while the
  // shared parent keeps 0755 and nothing is reported.
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(shared + "/new"), 0700u);
  EXPECT_EQ(modeOf(shared + "/new/activity.sqlite"), 0600u);
  EXPECT_EQ(modeOf(shared + "/new/activity.sqlite-wal"), 0600u);
  EXPECT_EQ(modeOf(shared + "/new/activity.sqlite-shm"), 0600u);
}

}  // namespace
}  // namespace zelk::platform
