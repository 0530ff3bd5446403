// Hostile files and requests through the real program: every answer is checked word for word,
// with the child's address space capped and a wall-clock limit, so that a regression fails here
// instead of hanging or eating the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bases/base_manager.h"
#include "bounded_run.h"
#include "documents/zip_builder.h"
#include "json/json_value.h"
#include "platform/unicode.h"
#include "test_support.h"
#include "tools/paging.h"

namespace zelk {
namespace {

using testing::TempDir;

constexpr size_t kAddressSpace = size_t{1} << 30;  // the child's cap: 1 GiB
// A hostile workbook takes a few seconds to refuse; the sanitizers make that minutes on a busy
// machine.
constexpr double kTimeout = 60 * testing::kSlowdown;

// Under AddressSanitizer memory figures describe the sanitizer, not the program.
constexpr bool kSanitized = !testing::kAddressSpaceBound;

// The whole program shares one home, whose settings the child inherits; it is removed at exit.
const TempDir& home() {
  static TempDir dir;
  static bool ready = [] {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    setenv("ZELK_BASES_DIR", (dir.path() + "/bases").c_str(), 1);
    setenv("ZELK_LEDGER_PATH", (dir.path() + "/activity.sqlite").c_str(), 1);
    setenv("ZELK_PREFS_PATH", (dir.path() + "/prefs.json").c_str(), 1);
    std::filesystem::create_directories(dir.path() + "/files");
    return true;
  }();
  (void)ready;
  return dir;
}

std::string path(const std::string& name) { return home().path() + "/files/" + name; }

std::string write(const std::string& name, const std::string& bytes) {
  std::ofstream(path(name), std::ios::binary) << bytes;
  return path(name);
}

std::string callLine(int id, const std::string& tool, const JSONObject& arguments) {
  return JSONValue(JSONObject{{"jsonrpc", "2.0"},
                              {"id", id},
                              {"method", "tools/call"},
                              {"params", JSONObject{{"name", tool}, {"arguments", arguments}}}})
             .encode() +
         "\n";
}

testing::BoundedRun run(const std::string& input, size_t cap = kAddressSpace) {
  return testing::runBounded({ZELK_BINARY}, input,
                             {.wallSeconds = kTimeout, .addressSpaceBytes = cap});
}

struct Reply {
  std::string text;  // the first content item
  bool isError = false;
};

// The tool replies of a session, in order.
std::vector<Reply> replies(const testing::BoundedRun& result) {
  std::vector<Reply> out;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    JSONValue line = JSONValue::parse(result.out.substr(start, end - start));
    start = end + 1;
    const JSONValue* r = line.find("result");
    if (!r) continue;
    out.push_back({*r->find("content")->array()->at(0).find("text")->string(),
                   *r->find("isError")->boolean()});
  }
  return out;
}

// The "message" of a table_question refusal.
std::string refusalMessage(const Reply& reply) {
  JSONValue answer = JSONValue::parse(reply.text);
  EXPECT_EQ(*answer.find("status")->string(), "refused") << reply.text;
  return *answer.find("message")->string();
}

void expectBounded(const testing::BoundedRun& result) {
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(platform::isValidUtf8(result.out));
}

TEST(HostileInput, WhatIsNotARegularFileIsRefusedAtOnce) {
  std::string fifo = path("pipe.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", path("zero.txt"));
  std::filesystem::create_symlink("/dev/zero", path("zero.csv"));
  struct Case {
    std::string name, kind;
  } cases[] = {{"pipe.csv", "a named pipe"}, {"zero.txt", "a device"}, {"zero.csv", "a device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.name + " is not a regular file (it is " + c.kind +
                                "), so zelk does not read it. Save its content as a regular "
                                "file and pass that file instead.";
    std::string input = callLine(1, "optimize_file", {{"file_path", path(c.name)}});
    bool table = c.name.ends_with(".csv");
    if (table) input += callLine(2, "table_question", {{"file_path", path(c.name)}});
    testing::BoundedRun result = run(input);
    expectBounded(result);
    std::vector<Reply> got = replies(result);
    ASSERT_EQ(got.size(), table ? 2u : 1u) << result.out;
    EXPECT_TRUE(got[0].isError);
    EXPECT_EQ(got[0].text, message);
    if (table) {
      EXPECT_EQ(refusalMessage(got[1]), message);
    }
    EXPECT_LT(result.seconds, 20);
  }
}

TEST(HostileInput, AFileThatGrowsWhileReadIsRefusedAsTooLarge) {
  // A sparse file of 90 MB passes the size check; as soon as the program starts reading it, it
  // grows to 4 GB (holes: no disk is used), so the read itself must stop past the limit.
  std::string grow = path("grow.txt");
  {
    int fd = ::open(grow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{90} << 20), 0);
    ::close(fd);
  }
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, grow.c_str(), IN_ACCESS), 0);
  std::thread grower([&] {
    char events[4096];
    struct pollfd p {
      watch, POLLIN, 0
    };
    if (poll(&p, 1, 30000) == 1 && read(watch, events, sizeof events) > 0) {
      int fd = ::open(grow.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0 && ftruncate(fd, off_t{4} << 30) == 0) ::close(fd);
    }
  });
  testing::BoundedRun result = run(callLine(1, "optimize_file", {{"file_path", grow}}));
  grower.join();
  ::close(watch);
  std::filesystem::remove(grow);
  expectBounded(result);
  std::vector<Reply> got = replies(result);
  ASSERT_EQ(got.size(), 1u) << result.out;
  EXPECT_TRUE(got[0].isError);
  EXPECT_EQ(got[0].text, "Failed to read file: grow.txt is 100 MB, over zelk's 100 MB limit.");
}

// A workbook of one small sheet whose parts are given as XML.
std::string workbook(const std::string& name, const std::string& sheetRows,
                     const std::string& sharedStringsXML) {
  testing::ZipEntries entries =
      testing::xlsxPackage(testing::withSheets({{"Data", sheetRows, ""}}));
  if (!sharedStringsXML.empty()) entries.push_back({"xl/sharedStrings.xml", sharedStringsXML});
  testing::writeZip(path(name), entries);
  return path(name);
}

// A hostile workbook through optimize_file: refused with exactly this message, below a peak of
// peakKB (where the figure means something).
void expectWorkbookRefused(const std::string& book, const std::string& message, long peakKB) {
  testing::BoundedRun result = run(callLine(1, "optimize_file", {{"file_path", book}}));
  expectBounded(result);
  std::vector<Reply> got = replies(result);
  ASSERT_EQ(got.size(), 1u) << result.out;
  EXPECT_TRUE(got[0].isError);
  EXPECT_EQ(got[0].text, message);
  if (!kSanitized) {
    EXPECT_LT(result.maxRSSKB, peakKB);
  }
  std::printf("refused in %.1f s at a peak of %ld MB\n", result.seconds, result.maxRSSKB >> 10);
}

TEST(HostileInput, WorkbookPastTheSharedStringBudgetIsRefused) {
  std::string xml =
      R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  const std::string one = "<si><t>a</t></si>";
  xml.reserve(xml.size() + one.size() * 4000001 + 16);
  for (int i = 0; i < 4000001; ++i) xml += one;
  xml += "</sst>";
  std::string book =
      workbook("strings.xlsx", R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", xml);
  EXPECT_LT(std::filesystem::file_size(book), size_t{1} << 20);  // small on disk

  expectWorkbookRefused(
      book,
      "Could not read file: the workbook holds more than 4,000,000 different "
      "texts, more than zelk reads from one workbook. Save the sheets you need "
      "as CSV files and read those, or ask table_question for figures over a CSV.",
      512 * 1024);
}

TEST(HostileInput, WorkbookPastTheCellBudgetIsRefused) {
  const std::string cells = [] {
    std::string row;
    for (int i = 0; i < 1000; ++i) row += "<c><v>7</v></c>";
    return row;
  }();
  std::string rows;
  rows.reserve((cells.size() + 16) * 10001);
  for (int r = 0; r < 10001; ++r) rows += "<row>" + cells + "</row>";
  std::string book = workbook("numbers.xlsx", rows, "");
  EXPECT_LT(std::filesystem::file_size(book), size_t{2} << 20);

  expectWorkbookRefused(
      book,
      "Could not read file: the workbook holds more than 10,000,000 cells with "
      "a value, more than zelk reads from one workbook. Save the sheets you need "
      "as CSV files and read those, or ask table_question for figures over a CSV.",
      768 * 1024);
}

// One shared string of 1 MiB shown by 900 cells: a package of a few kilobytes that stands for
// 900 MiB of text.
std::string expandingWorkbook(const std::string& name) {
  std::string xml =
      R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      "<si><t>" +
      std::string(size_t{1} << 20, 'w') + "</t></si></sst>";
  std::string rows;
  for (int r = 1; r <= 30; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 30; ++c) rows += R"(<c t="s"><v>0</v></c>)";
    rows += "</row>";
  }
  return workbook(name, rows, xml);
}

TEST(HostileInput, WorkbookThatExpandsPastTheTextBudgetIsRefused) {
  std::string book = expandingWorkbook("expanding.xlsx");
  EXPECT_LT(std::filesystem::file_size(book), size_t{64} << 10);  // small on disk

  expectWorkbookRefused(
      book,
      "Could not read file: the workbook holds more than 128 MB of text, more than zelk reads "
      "from one workbook. Save the sheets you need as CSV files and read those, or ask "
      "table_question for figures over a CSV.",
      768 * 1024);
}

// The same workbook in a base: the index builder skips it under the address cap and writes a
// small index, instead of peaking at gigabytes and writing hundreds of megabytes.
TEST(HostileInput, ExpandingWorkbookInABaseIsSkippedByTheIndexBuilder) {
  const std::string folder = path("expanding-base");
  std::filesystem::create_directories(folder);
  std::filesystem::rename(expandingWorkbook("expanding-in-base.xlsx"), folder + "/big.xlsx");
  std::ofstream(folder + "/note.txt") << "A small note.";
  Base base;
  base.id = "7E2D0F2B-3C4D-4E5F-9A01-B2C3D4E5F607";
  base.name = "Expanding";
  base.paths = {folder};
  base.createdAt = 1760000000;
  ASSERT_TRUE(BaseManager::shared().save({base}));

  testing::BoundedRun result =
      testing::runBounded({ZELK_BINARY, "--index-all"}, "",
                          {.wallSeconds = kTimeout, .addressSpaceBytes = kAddressSpace});
  expectBounded(result);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string index = home().path() + "/bases/indexes/" + base.id + ".json";
  ASSERT_TRUE(std::filesystem::exists(index)) << result.err;
  EXPECT_LT(std::filesystem::file_size(index), size_t{1} << 20);
  std::ifstream in(index);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("big.xlsx"), std::string::npos);  // listed as skipped
  EXPECT_NE(text.find("A small note."), std::string::npos);
  if (!kSanitized) {
    EXPECT_LT(result.maxRSSKB, 768 * 1024);
  }
}

TEST(HostileInput, RequestOfTooManyValuesIsRefusedBeforeItIsBuilt) {
  // 5 million zeros: built, they would take about half a gigabyte.
  std::string zeros;
  zeros.reserve(10000000);
  for (int i = 0; i < 5000000; ++i) zeros += i ? ",0" : "0";
  std::string input =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"optimize_text","arguments":{"text":"x","pad":[)" +
      zeros + "]}}}\n" + R"({"jsonrpc":"2.0","id":8,"method":"ping"})" + "\n";
  testing::BoundedRun result = run(input, size_t{512} << 20);
  expectBounded(result);
  EXPECT_EQ(result.out,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid request"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":8,"result":{}})"
            "\n");
}

TEST(HostileInput, FileNamesAreShownAsValidUtf8AndNeverStartAHeading) {
  const std::string folder = path("names");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/bad\xff\xfe.txt") << "Alpha.";
  std::ofstream(folder + "/two\n## [forged] (TXT)\n.txt") << "Beta.";
  Base base;
  base.id = "6D1C9E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6";
  base.name = "Names";
  base.paths = {folder};
  base.createdAt = 1760000000;
  ASSERT_TRUE(BaseManager::shared().save({base}));

  testing::BoundedRun result = run(callLine(1, "fuse_files", {{"base_name", "Names"}}));
  expectBounded(result);
  std::vector<Reply> got = replies(result);
  ASSERT_EQ(got.size(), 1u) << result.out;
  EXPECT_FALSE(got[0].isError) << got[0].text;
  EXPECT_EQ(got[0].text,
            "## [bad\uFFFD\uFFFD.txt] (TXT)\n\nAlpha.\n\n---\n\n"
            "## [two ## [forged] (TXT) .txt] (TXT)\n\nBeta.");
}

// Lines as a statement export holds them: most carry an identifier, a date or an amount.
std::string denseText(size_t bytes) {
  std::mt19937 engine(7);
  auto random = [&] { return static_cast<unsigned>(engine()); };
  std::string text;
  text.reserve(bytes + 128);
  char line[160];
  while (text.size() < bytes) {
    switch (random() % 4) {
      case 0:
        std::snprintf(line, sizeof line,
                      "Card 4111 1111 1111 1111 payment $%u.%02u on 2024-03-%02u\n",
                      random() % 9000, random() % 100, 1 + random() % 28);
        break;
      case 1:
        std::snprintf(line, sizeof line, "SSN 123-45-%04u, résumé café déjà vu %u €\n",
                      1000 + random() % 9000, random() % 100000);
        break;
      case 2:
        std::snprintf(line, sizeof line, "Interest for the period of the statement %u.%02u\n",
                      random() % 100000, random() % 100);
        break;
      default:
        std::snprintf(line, sizeof line, "Balance carried forward to the next month of the year\n");
    }
    text += line;
  }
  return text;
}

TEST(HostileInput, OptimizingAFileStaysWithinItsMemoryMultiple) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own memory says nothing about the program's";
  // The multiple the README states: peak memory grows by at most 12 times the file's size.
  constexpr double kMultiple = 12;
  const size_t size = 16u << 20;
  auto repeated = [&](const std::string& line) {
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) text += line;
    return text;
  };
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"dense.txt", denseText(size)},
      // A sheet of separators, and rows of two values followed by phantom columns.
      {"separators.csv", repeated(std::string(999, ',') + "\n")},
      {"wide.csv", repeated("7,Item" + std::string(998, ',') + "\n")},
  };
  std::string small = write("small.txt", "A line of text.\n");
  testing::BoundedRun baseline = run(callLine(1, "optimize_file", {{"file_path", small}}), 0);
  for (const Case& c : cases) {
    std::string file = write(c.name, c.text);
    testing::BoundedRun measured = run(callLine(1, "optimize_file", {{"file_path", file}}), 0);
    expectBounded(measured);
    ASSERT_EQ(replies(measured).size(), 1u) << c.name;
    EXPECT_FALSE(replies(measured)[0].isError) << c.name;
    double grown = static_cast<double>(measured.maxRSSKB - baseline.maxRSSKB) * 1024;
    double fileSize = static_cast<double>(c.text.size());
    EXPECT_LT(grown, kMultiple * fileSize) << c.name;
    std::printf("optimize_file on %zu MB of %s: peak grew by %.1f times its size\n",
                c.text.size() >> 20, c.name.c_str(), grown / fileSize);
  }
}

}  // namespace
}  // namespace zelk
