// `zelk index`: builds indexes now, reports documents as it goes, and stops cleanly on Ctrl-C
// keeping what was finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "companion/companion_driver.h"
#include "index/base_index.h"

// posix_spawn is handed this process's own environment, so the spawned zelk sees the same home as
// every runZelk call in the test.
extern char** environ;

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::jsonOut;
using testing::readWhole;
using testing::runZelk;
using testing::writeFile;

// Returns the id of the base whose name matches exactly, or an empty string when none does; that
// id names the base's files under indexes/.
std::string idOf(const std::string& name) {
  JSONValue list = jsonOut(runZelk({"bases", "list", "--json"}));
  for (const JSONValue& base : *list.array()) {
    if (*base.find("name")->string() == name) return *base.find("id")->string();
  }
  return "";
}

TEST(IndexCommand, BuildsTheNamedBasesAndReportsDocumentsInPlainLines) {
  IsolatedHome home;
  // Twenty documents plus the blank file make 21 in A, which is the total each progress line
  // reports.
  for (int i = 0; i < 20; ++i) {
    writeFile(home.dir().file("A/doc" + std::to_string(i) + ".txt"),
              "Invoice " + std::to_string(i) + " total 1" + std::to_string(i) + ".00");
  }
  // Whitespace-only text yields no passage, so this file is counted among the 21 but reported as
  // skipped.
  writeFile(home.dir().file("A/empty.txt"), "   \n");
  writeFile(home.dir().file("B/b.txt"), "other");
  ASSERT_EQ(runZelk({"bases", "add", "A", home.dir().file("A")}).status, 0);
  ASSERT_EQ(runZelk({"bases", "add", "B", home.dir().file("B")}).status, 0);

  // Both a and A name base A. The run succeeds and prints nothing for B, while the unknown C below
  // fails, so the lowercase name resolves to A.
  auto run = runZelk({"index", "a", "A"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Not a terminal: one line per tenth of the documents, then the summary.
  EXPECT_NE(run.out.find("A  0/21 documents\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("A  21/21 documents"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  // Each of the 20 non-blank files gives one passage. The home has no embedding model, so the
  // build is keyword-only, and the elapsed time begins with 0:0.
  EXPECT_NE(run.out.find("A: 20 documents indexed, 1 skipped, 20 passages (keyword-only: no "
                         "embedding model) in 0:0"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("B:"), std::string::npos);

  JSONValue list = jsonOut(runZelk({"bases", "list", "--json"}));
  // Entry 0 is A and entry 1 is B, so this relies on the list keeping the order in which the bases
  // were added.
  EXPECT_EQ(*(*list.array())[0].find("indexed")->boolean(), true);
  EXPECT_EQ(*(*list.array())[0].find("skipped")->number(), 1);
  EXPECT_EQ(*(*list.array())[1].find("indexed")->boolean(), false);

  auto unknown = runZelk({"index", "C"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "zelk: no base is named \"C\"; the bases are \"A\", \"B\"\n");
}

TEST(IndexCommand, WithoutBasesThereIsNothingToIndex) {
  IsolatedHome home;
  auto run = runZelk({"index"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "zelk: there are no bases to index; add one with: zelk bases add NAME FOLDER\n");
}

// Ctrl-C during the second base: the first keeps its new index, the second its previous one,
// and no progress marker stays behind.
TEST(IndexCommand, InterruptStopsCleanlyKeepingWhatIsDone) {
  IsolatedHome home;
  writeFile(home.dir().file("Small/a.txt"), "alpha");
  writeFile(home.dir().file("Big/first.txt"), "the only document of the first build");
  ASSERT_EQ(runZelk({"bases", "add", "Small", home.dir().file("Small")}).status, 0);
  ASSERT_EQ(runZelk({"bases", "add", "Big", home.dir().file("Big")}).status, 0);
  // A first build of Big, with one document, gives an index file to compare against after the
  // interrupted run.
  ASSERT_EQ(runZelk({"index", "Big"}).status, 0);
  const std::string indexes = home.supportDir() + "/indexes/";
  const std::string big = idOf("Big"), small = idOf("Small");
  const std::string previous = readWhole(indexes + big + ".json");
  ASSERT_FALSE(previous.empty());
  // Enough documents that the build is still reading when the signal comes.
  const int kDocuments = 4000;
  for (int i = 0; i < kDocuments; ++i) {
    writeFile(home.dir().file("Big/more" + std::to_string(i) + ".txt"),
              "Payment " + std::to_string(i) + " of 42.50 on 2024-03-01.");
  }

  // stdout and stderr share one pipe, so the stop messages arrive in the order they were written.
  // O_CLOEXEC keeps the child from inheriting extra copies beyond the dup2'd ends.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> words = {ZELK_COMPANION, "index", "Small", "Big"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // zelk is spawned by hand rather than through runZelk, so the test can read progress as it
  // arrives and signal the running process.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child exits, which ends the loop
  // below.
  close(out[1]);

  // The signal goes once Big's reading has begun: its first progress line is out.
  std::string output;
  bool signalled = false;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The loop ends on a poll timeout (120 s, scaled) or on end of file. After signalling, it
    // keeps draining so the final messages are captured.
    if (poll(&p, 1, 120'000 * testing::kSlowdown) <= 0) break;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, size_t(n));
    if (!signalled &&
        output.find("Big  0/" + std::to_string(kDocuments + 1)) != std::string::npos) {
      kill(pid, SIGINT);
      signalled = true;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(signalled) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // An interrupted run exits with status 1.
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("zelk: stopping after the current step (Ctrl-C again quits at once)\n"),
            std::string::npos);
  EXPECT_NE(output.find("zelk: stopped; \"Big\" keeps its previous index and Small kept the new "
                        "one; what it read is kept, so zelk index again goes on from there\n"),
            std::string::npos)
      << output;
  // Big's index is byte-for-byte the one from the first build, and no .indexing marker remains.
  EXPECT_EQ(readWhole(indexes + big + ".json"), previous);
  EXPECT_TRUE(fs::exists(indexes + small + ".json"));
  EXPECT_FALSE(fs::exists(indexes + big + ".indexing"));

  // The ledger has the run's end, as zelk activity shows it.
  auto activity = runZelk({"activity"});
  // Small completed before the signal, so the ledger records it as finished with its single
  // document, and Big as cancelled.
  EXPECT_NE(activity.out.find("  zelk  index_run  \"Small\" finished, 1 document\n"),
            std::string::npos)
      << activity.out;
  EXPECT_NE(activity.out.find("  zelk  index_run  \"Big\" cancelled"), std::string::npos)
      << activity.out;
}

}  // namespace
}  // namespace zelk
