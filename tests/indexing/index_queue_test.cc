// The indexing queue, the file watcher and the re-index check: queue order, urgent requests, a
// base that changes while it is indexed, removed bases; changes seen in folders made after the
// watcher started, in a single file's folder, and coalesced into one report; whether an index is
// out of date from its summary and file dates; and the whole loop keeping a real base current.
#include "indexing/index_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "index/base_indexer.h"
#include "test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kA = "0A0A0A0A-0000-4000-8000-00000000000A";
const std::string kB = "0B0B0B0B-0000-4000-8000-00000000000B";
const std::string kC = "0C0C0C0C-0000-4000-8000-00000000000C";

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Base makeBase(const std::string& id, const std::string& name, std::vector<std::string> paths) {
  Base base;
  base.id = id;
  base.name = name;
  base.paths = std::move(paths);
  base.createdAt = 1760000000;
  return base;
}

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds limit = 20s) {
  for (auto end = Clock::now() + limit * testing::kSlowdown; Clock::now() < end;) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return holds();
}

// A build that waits until the test lets it go, recording the order of runs.
struct GatedBuilds {
  std::mutex lock;
  std::condition_variable cv;
  int released = 0;
  std::vector<std::string> runs;
  IndexQueue::Build build() {
    return [this](const Base& base, const IndexBuilder::Progress&, const IndexBuilder::Paused&,
                  std::stop_token) {
      std::unique_lock hold(lock);
      runs.push_back(base.id);
      const size_t mine = runs.size();
      cv.notify_all();
      cv.wait(hold, [&] { return released >= int(mine); });
      BaseIndex index;
      index.baseID = base.id;
      return index;
    };
  }
  void release() {
    std::lock_guard hold(lock);
    ++released;
    cv.notify_all();
  }
  size_t started() {
    std::lock_guard hold(lock);
    return runs.size();
  }
};

class IndexQueueTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  BaseManager manager{dir.path() + "/bases"};
  BaseIndexer indexer{dir.path() + "/bases/indexes"};
  std::string folder(const std::string& name) {
    std::string path = dir.path() + "/" + name;
    fs::create_directories(path);
    return path;
  }
};

TEST_F(IndexQueueTest, UrgentRequestsJumpTheLineAndARunningBaseRunsOnceMore) {
  ASSERT_TRUE(manager.save({makeBase(kA, "A", {folder("a")}), makeBase(kB, "B", {folder("b")}),
                            makeBase(kC, "C", {folder("c")})}));
  GatedBuilds gate;
  IndexQueue queue(manager, indexer, gate.build());
  queue.enqueueIndex(kC);
  ASSERT_TRUE(eventually([&] { return gate.started() == 1; }));
  EXPECT_EQ(queue.running(), kC);
  queue.enqueueIndex(kA, true);
  queue.enqueueIndex(kB, true);
  EXPECT_EQ(queue.waiting(), (std::deque<std::string>{kB, kA}));
  // The running base changed twice: it runs exactly once more, after the others.
  queue.enqueueIndex(kC);
  queue.enqueueIndex(kC);
  EXPECT_EQ(queue.waiting(), (std::deque<std::string>{kB, kA}));
  for (int i = 0; i < 4; ++i) gate.release();
  queue.waitIdle();
  EXPECT_EQ(gate.runs, (std::vector<std::string>{kC, kB, kA, kC}));
}

TEST_F(IndexQueueTest, AQueuedBaseRemovedMeanwhileIsSkipped) {
  ASSERT_TRUE(manager.save({makeBase(kA, "A", {folder("a")}), makeBase(kB, "B", {folder("b")})}));
  GatedBuilds gate;
  std::vector<std::string> finished;
  IndexQueue queue(manager, indexer, gate.build());
  queue.setOnFinished([&](const IndexQueue::Finished& f) { finished.push_back(f.baseID); });
  queue.enqueueIndex(kA);
  ASSERT_TRUE(eventually([&] { return gate.started() == 1; }));
  queue.enqueueIndex(kB);
  ASSERT_TRUE(manager.save({makeBase(kA, "A", {folder("a")})}));
  gate.release();
  queue.waitIdle();
  EXPECT_EQ(gate.runs, std::vector<std::string>{kA});
  EXPECT_EQ(finished, std::vector<std::string>{kA});
}

// Reports collected from a watcher, with when each came.
struct Reports {
  std::mutex lock;
  std::vector<std::pair<Clock::time_point, std::set<std::string>>> got;
  BaseWatcher::OnChange callback() {
    return [this](const std::set<std::string>& ids) {
      std::lock_guard hold(lock);
      got.emplace_back(Clock::now(), ids);
    };
  }
  size_t count() {
    std::lock_guard hold(lock);
    return got.size();
  }
  std::set<std::string> last() {
    std::lock_guard hold(lock);
    return got.empty() ? std::set<std::string>{} : got.back().second;
  }
};

TEST_F(IndexQueueTest, TheWatcherSeesChangesInNewFoldersAndBesideASingleFile) {
  const std::string a = folder("a");
  const std::string loose = folder("loose");
  writeText(loose + "/plan.txt", "plan");
  Reports reports;
  BaseWatcher watcher({makeBase(kA, "A", {a}), makeBase(kB, "B", {loose + "/plan.txt"}),
                       makeBase(kC, "C", {dir.path() + "/missing"})},
                      reports.callback(), {.quiet = 150ms, .longest = 2s});
  ASSERT_TRUE(watcher.active());
  ASSERT_EQ(watcher.roots().size(), 2u);  // a base path that does not exist is not watched
  EXPECT_TRUE(watcher.roots()[1].isFile);

  // A folder made after the watcher started is watched from then on.
  fs::create_directories(a + "/2025/receipts");
  ASSERT_TRUE(eventually([&] { return reports.count() == 1; }));
  EXPECT_EQ(reports.last(), std::set<std::string>{kA});
  ASSERT_TRUE(eventually([&] { return watcher.watchedFolders() == 4; }));
  writeText(a + "/2025/receipts/march.txt", "paid 40");
  ASSERT_TRUE(eventually([&] { return reports.count() == 2; }));
  EXPECT_EQ(reports.last(), std::set<std::string>{kA});

  // A file beside a base's single file marks that base (its folder is what is watched).
  writeText(loose + "/other.txt", "x");
  ASSERT_TRUE(eventually([&] { return reports.count() == 3; }));
  EXPECT_EQ(reports.last(), std::set<std::string>{kB});

  // Hidden and ignored folders are not entered.
  fs::create_directories(a + "/node_modules/pkg");
  fs::create_directories(a + "/.git/objects");
  ASSERT_TRUE(eventually([&] { return reports.count() == 4; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watcher.watchedFolders(), 4u);
}

// Changes that keep coming are reported once the burst is `longest` old (plus the quiet
// period), not postponed for ever; the rest of the burst comes in a second report.
TEST_F(IndexQueueTest, ABurstOfChangesIsReportedAtTheLatestAfterTheLongestWait) {
  const std::string a = folder("a");
  Reports reports;
  BaseWatcher watcher({makeBase(kA, "A", {a})}, reports.callback(),
                      {.quiet = 400ms, .longest = 800ms});
  const Clock::time_point first = Clock::now();
  for (int i = 0; i < 20; ++i) {
    writeText(a + "/f.txt", std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(eventually([&] { return reports.count() >= 2; }));
  std::lock_guard hold(reports.lock);
  // Changes went on for two seconds; the first report did not wait for them to end.
  EXPECT_LT(reports.got[0].first - first, 1900ms * testing::kSlowdown);
  EXPECT_GE(reports.got[0].first - first, 800ms);
}

TEST_F(IndexQueueTest, AnIndexIsOutOfDateWhenAFileIsAddedChangedOrDeleted) {
  const std::string a = folder("a");
  writeText(a + "/one.txt", "The boiler service is due in March.");
  writeText(a + "/two.txt", "Plant tulips in autumn.");
  // Saved well before the index (a file saved in the index's own second counts as newer).
  const auto before = fs::file_time_type::clock::now() - 10s;
  fs::last_write_time(a + "/one.txt", before);
  fs::last_write_time(a + "/two.txt", before);
  Base base = makeBase(kA, "A", {a});
  EXPECT_TRUE(IndexQueue::needsReindex(base, indexer));  // no index yet
  IndexBuilder(indexer).index(base);
  EXPECT_FALSE(IndexQueue::needsReindex(base, indexer));

  const auto later = fs::file_time_type::clock::now() + 5s;
  fs::last_write_time(a + "/one.txt", later);
  EXPECT_TRUE(IndexQueue::needsReindex(base, indexer));
  fs::last_write_time(a + "/one.txt", before);
  EXPECT_FALSE(IndexQueue::needsReindex(base, indexer));

  writeText(a + "/three.txt", "new");
  fs::last_write_time(a + "/three.txt", before);
  EXPECT_TRUE(IndexQueue::needsReindex(base, indexer));
  fs::remove(a + "/three.txt");
  EXPECT_FALSE(IndexQueue::needsReindex(base, indexer));
  fs::remove(a + "/two.txt");
  EXPECT_TRUE(IndexQueue::needsReindex(base, indexer));

  // An empty base with no index needs nothing.
  EXPECT_FALSE(IndexQueue::needsReindex(makeBase(kB, "B", {folder("empty")}), indexer));
}

// The loop as `zelk watch` runs it: a base kept current through added, changed and deleted
// files, and through a bases.json that names a new base.
TEST_F(IndexQueueTest, WatchingKeepsARealBaseCurrent) {
  const std::string a = folder("a");
  writeText(a + "/one.txt", "The boiler service is due in March.");
  ASSERT_TRUE(manager.save({makeBase(kA, "A", {a})}));
  IndexQueue queue(manager, indexer);
  std::atomic<int> runs{0};
  queue.setOnFinished([&](const IndexQueue::Finished& f) {
    EXPECT_EQ(f.outcome, IndexQueue::Outcome::finished) << f.error;
    ++runs;
  });
  queue.enqueueIndex(kA);
  queue.waitIdle();
  queue.startWatching({.quiet = 200ms, .longest = 2s});
  auto texts = [&] {
    std::set<std::string> out;
    if (auto index = indexer.load(kA)) {
      for (const auto& e : index->entries) out.insert(e.filename + ":" + e.sections.at(0));
    }
    return out;
  };
  writeText(a + "/two.txt", "Plant tulips in autumn.");
  ASSERT_TRUE(eventually([&] { return texts().size() == 2; })) << runs;
  writeText(a + "/one.txt", "The boiler service moved to April.");
  ASSERT_TRUE(
      eventually([&] { return texts().count("one.txt:The boiler service moved to April."); }));
  fs::remove(a + "/two.txt");
  ASSERT_TRUE(eventually([&] { return texts().size() == 1; }));

  // A base added to the bases file (by another program) is indexed and then watched too.
  const std::string b = folder("b");
  writeText(b + "/lease.txt", "The deposit is two months of rent.");
  BaseManager other(dir.path() + "/bases");
  ASSERT_TRUE(other.save({makeBase(kA, "A", {a}), makeBase(kB, "B", {b})}));
  ASSERT_TRUE(eventually([&] { return indexer.load(kB) != nullptr; }));
  writeText(b + "/bank.txt", "Savings pay interest monthly.");
  ASSERT_TRUE(eventually([&] {
    auto index = indexer.load(kB);
    return index && index->entries.size() == 2;
  }));
  // The last write's later events may still be gathering or indexing (a file seen while it was
  // being written is indexed again). Then the runs stop: a watcher that saw its own index
  // writes would go on forever.
  int settled = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s * testing::kSlowdown;
  while (runs != settled && std::chrono::steady_clock::now() < deadline) {
    settled = runs;
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_EQ(runs, settled) << "nothing changed, so nothing more was indexed";
}

}  // namespace
}  // namespace zelk
