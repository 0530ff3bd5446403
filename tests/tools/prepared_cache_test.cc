// The prepared-document cache: what it keys on, what it bounds, and redaction staying per call.
#include "tools/prepared_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"
#include "tools/file_tools.h"
#include "tools/paging.h"

namespace zelk {
namespace {

// One home for the whole program: the support directory is located once per process.
const testing::TempDir& home() {
  static testing::IsolatedHome isolated;
  return isolated.dir();
}

std::string write(const std::string& name, const std::string& text) {
  std::string path = home().path() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

std::string pageOf(const std::string& answer) {
  return answer.substr(0, answer.find(Paging::blockBreak));
}

std::string optimized(const std::string& path,
                      std::shared_ptr<PlaceholderNumbering> numbering = nullptr) {
  ToolCall call("optimize_file", JSONObject{{"file_path", path}},
                numbering ? numbering : std::make_shared<PlaceholderNumbering>(), SensitiveRules());
  return pageOf(MCPTools::optimizeFile(call));
}

TEST(PreparedCache, AChangedFileIsReadAgain) {
  PreparedCache::shared().clear();
  std::string path = write("notes.txt", "Rent   due 2,450.00.");
  EXPECT_EQ(optimized(path), "Rent due 2,450.00.");
  auto key = PreparedCache::keyOf(path, DocumentFormat::txt);
  ASSERT_TRUE(key);
  auto first = PreparedCache::shared().find(*key);
  ASSERT_TRUE(first);
  EXPECT_EQ(optimized(path), "Rent due 2,450.00.");
  EXPECT_EQ(PreparedCache::shared().find(*key), first);  // the same prepared text, not a new read

  // Same size, a new modification time.
  write("notes.txt", "Rent   due 2,999.00.");
  struct timespec times[2] = {{0, UTIME_NOW}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(optimized(path), "Rent due 2,999.00.");
  // A new size, the same modification time as before.
  write("notes.txt", "Rent   due 12,999.00.");
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(optimized(path), "Rent due 12,999.00.");
  // Through another name for the same file: one entry.
  std::filesystem::create_symlink(path, home().path() + "/link.txt");
  EXPECT_EQ(optimized(home().path() + "/link.txt"), "Rent due 12,999.00.");
  EXPECT_EQ(PreparedCache::keyOf(home().path() + "/link.txt", DocumentFormat::txt)->path,
            PreparedCache::keyOf(path, DocumentFormat::txt)->path);
}

// One cached text, two connections: each gets the placeholders of its own numbering.
TEST(PreparedCache, TwoNumberingsGiveTheirOwnPlaceholders) {
  PreparedCache::shared().clear();
  std::string path = write("ssn.txt", "Client   SSN: 123-45-6789.");
  auto a = std::make_shared<PlaceholderNumbering>();
  auto b = std::make_shared<PlaceholderNumbering>();
  // Connection a has met another number first.
  optimized(write("other.txt", "Spouse   SSN: 219-09-9999."), a);
  EXPECT_EQ(optimized(path, a), "Client SSN: [SSN 2].");
  EXPECT_EQ(optimized(path, b), "Client SSN: [SSN 1].");
  EXPECT_EQ(optimized(path, a), "Client SSN: [SSN 2].");
  EXPECT_EQ(PreparedCache::shared().entries(), 2u);
}

TEST(PreparedCache, HoldsItsBounds) {
  auto document = [](size_t size) {
    auto d = std::make_shared<PreparedDocument>();
    d->result.text.assign(size, 'x');
    return d;
  };
  auto key = [](int n) {
    PreparedCache::Key k;
    k.path = "/f" + std::to_string(n);
    return k;
  };
  PreparedCache cache(2, 10000);
  cache.insert(key(1), document(100));
  cache.insert(key(2), document(100));
  ASSERT_TRUE(cache.find(key(1)));  // now the most recently used
  cache.insert(key(3), document(100));
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_TRUE(cache.find(key(1)));
  EXPECT_FALSE(cache.find(key(2)));
  EXPECT_TRUE(cache.find(key(3)));
  // Past the byte bound the oldest go; a document above it is not kept at all.
  cache.insert(key(4), document(4000));
  EXPECT_LE(cache.bytes(), 10000u);
  cache.insert(key(5), document(6000));
  EXPECT_FALSE(cache.find(key(5)));
  EXPECT_LE(cache.bytes(), 10000u);
  // A newer version of a file replaces its entry.
  PreparedCache::Key newer = key(4);
  newer.size = 7;
  cache.insert(newer, document(10));
  EXPECT_FALSE(cache.find(key(4)));
  EXPECT_TRUE(cache.find(newer));
}

}  // namespace
}  // namespace zelk
