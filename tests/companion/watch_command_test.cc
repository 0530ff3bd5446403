// `zelk watch` through its executable: a base kept current through an added, a changed and a
// deleted file and through a base added with `zelk bases add`, one line per index built, and a
// clean end on SIGTERM. The quiet period is shortened through the program's test seam.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "companion_driver.h"
#include "index/base_indexer.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool eventually(F&& holds, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit * kSlowdown;
       std::chrono::steady_clock::now() < end;) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return holds();
}

// The texts a base's index holds now, as "file: first section".
std::set<std::string> indexed(const std::string& indexes, const std::string& baseID) {
  std::set<std::string> out;
  BaseIndexer reader(indexes);
  if (auto index = reader.load(baseID)) {
    for (const auto& e : index->entries) out.insert(e.filename + ": " + e.sections.at(0));
  }
  return out;
}

TEST(ZelkWatch, KeepsBasesCurrentAndEndsCleanlyOnSigterm) {
  IsolatedHome home;
  ScopedEnv quiet("ZELK_WATCH_QUIET_MS", "300");
  const std::string docs = home.dir().path() + "/docs";
  writeFile(docs + "/one.txt", "The boiler service is due in March.");
  ASSERT_EQ(runZelk({"bases", "add", "Home", docs}).status, 0);
  const std::string id =
      *jsonOut(runZelk({"bases", "list", "--json"})).array()->at(0).find("id")->string();
  const std::string indexes = home.supportDir() + "/indexes";
  const std::string log = home.dir().path() + "/watch.log";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execl(ZELK_COMPANION, ZELK_COMPANION, "watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Indexed at start, since it had no index.
  ASSERT_TRUE(eventually([&] { return indexed(indexes, id).size() == 1; })) << readWhole(log);

  writeFile(docs + "/two.txt", "Plant tulips in autumn.");
  ASSERT_TRUE(eventually([&] { return indexed(indexes, id).size() == 2; })) << readWhole(log);
  writeFile(docs + "/one.txt", "The boiler service moved to April.");
  ASSERT_TRUE(eventually([&] {
    return indexed(indexes, id).count("one.txt: The boiler service moved to April.") == 1;
  })) << readWhole(log);
  fs::remove(docs + "/two.txt");
  ASSERT_TRUE(eventually([&] { return indexed(indexes, id).size() == 1; })) << readWhole(log);

  // A base added while it watches is indexed, then watched.
  const std::string more = home.dir().path() + "/more";
  writeFile(more + "/lease.txt", "The deposit is two months of rent.");
  ASSERT_EQ(runZelk({"bases", "add", "Lease", more}).status, 0);
  const JSONValue listed = jsonOut(runZelk({"bases", "list", "--json"}));
  const std::string second = *listed.array()->at(1).find("id")->string();
  ASSERT_TRUE(eventually([&] { return indexed(indexes, second).size() == 1; })) << readWhole(log);
  writeFile(more + "/bank.txt", "Savings pay interest monthly.");
  ASSERT_TRUE(eventually([&] { return indexed(indexes, second).size() == 2; })) << readWhole(log);

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string said = readWhole(log);
  EXPECT_NE(said.find("zelk watch: watching 1 base; Ctrl-C stops"), std::string::npos) << said;
  EXPECT_NE(said.find("Home: indexed 1 file in "), std::string::npos) << said;
  EXPECT_NE(said.find("Lease: indexed 2 files in "), std::string::npos) << said;
  EXPECT_NE(said.find("zelk watch: stopped"), std::string::npos) << said;
}

TEST(ZelkWatch, RefusesABrokenBasesFileAndExtraWords) {
  IsolatedHome home;
  writeFile(home.supportDir() + "/bases.json", "[{\"id\": 1,}]");
  ZelkRun broken = runZelk({"watch"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("line 1"), std::string::npos) << broken.err;
  EXPECT_EQ(runZelk({"watch", "now"}).status, 2);
}

}  // namespace
}  // namespace zelk::testing
