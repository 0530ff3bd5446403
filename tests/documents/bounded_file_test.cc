// The one bounded read of users' files: regular files only, opened without waiting, and never
// more than the limit plus one byte.
#include "documents/bounded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "documents/csv_parser.h"
#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "documents/text_parser.h"
#include "test_support.h"

namespace zelk {
namespace {

using DocumentParser::ParseError;
using documents::BoundedFile;
using testing::TempDir;

// The error a read throws, or a failure when it throws none.
template <typename Read>
ParseError refusalOf(Read read) {
  // Runs the read and returns the ParseError it throws. Only ParseError is caught, so any other
  // exception, such as std::system_error, escapes and fails the test instead of counting as a
  // refusal.
  try {
    read();
  } catch (const ParseError& e) {
    return e;
  }
  // Reached only when read() returned normally. The placeholder error after the recorded failure
  // lets callers keep comparing fields without a special case.
  ADD_FAILURE() << "no refusal";
  return ParseError::parseFailure("none");
}

TEST(BoundedFile, ReadsARegularFileWhole) {
  TempDir dir;
  std::ofstream(dir.file("a.txt"), std::ios::binary) << "caf\xC3\xA9\n";
  // The UTF-8 bytes of the accented word and the newline come back unchanged, byte for byte.
  EXPECT_EQ(documents::readFileBounded(dir.file("a.txt")), "caf\xC3\xA9\n");
  // A missing path escapes as std::system_error, not as a ParseError refusal.
  EXPECT_THROW(documents::readFileBounded(dir.file("missing.txt")), std::system_error);
}

TEST(BoundedFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  // Opening a FIFO for reading without O_NONBLOCK blocks until a writer appears, so any read that
  // waited here would hang the test.
  ASSERT_EQ(mkfifo(dir.file("pipe.csv").c_str(), 0600), 0);
  // The refusal reports this link as a device, so the check looks through the link. Reading
  // /dev/zero itself would never reach end of file.
  std::filesystem::create_symlink("/dev/zero", dir.file("zero.txt"));
  std::filesystem::create_directory(dir.file("folder.md"));
  const std::string save = "Save its content as a regular file and pass that file instead.";
  struct Case {
    std::string name, kind, instead;
  } cases[] = {{"pipe.csv", "a named pipe", save},
               {"zero.txt", "a device", save},
               {"folder.md", "a folder", "Pass the documents inside it instead."}};
  // Timed from here so that both the direct reads and the two parsers count toward the bound at
  // the end.
  auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseError e = refusalOf([&] { documents::readFileBounded(dir.file(c.name)); });
    EXPECT_EQ(e.kind(), ParseError::Kind::notRegularFile);
    EXPECT_EQ(std::string(e.what()), c.name + " is not a regular file (it is " + c.kind +
                                         "), so zelk does not read it. " + c.instead);
  }
  // The readers pass the refusal on rather than reading: no wait for a writer, no endless zeros.
  EXPECT_EQ(refusalOf([&] { CSVParser::parse(dir.file("pipe.csv")); }).kind(),
            ParseError::Kind::notRegularFile);
  EXPECT_EQ(refusalOf([&] { TextParser::parse(dir.file("zero.txt")); }).kind(),
            ParseError::Kind::notRegularFile);
  // A wait for a writer on the pipe would never end, so this bound can only fail by hanging or by
  // coming close to it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(BoundedFile, RefusesAFileAlreadyOverTheLimitWhenOpened) {
  TempDir dir;
  std::string path = dir.file("big.txt");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Limits are counted in FileLimit::kMB units, so a limit of 1 allows exactly kMB bytes and
    // this file is one byte over.
    ASSERT_EQ(ftruncate(fd, FileLimit::kMB + 1), 0);
    ::close(fd);
  }
  // The constructor refuses on the size it sees when opening, before any read.
  ParseError e = refusalOf([&] { BoundedFile(path, 1); });
  EXPECT_EQ(e.kind(), ParseError::Kind::fileTooLarge);
  EXPECT_EQ(e.size(), FileLimit::kMB + 1);
  // size() reports the whole file at open (kMB + 1), and limit() reports the limit passed in (1).
  EXPECT_EQ(e.limit(), 1);
  // The same file under a limit of 2, which is 2 × kMB bytes, reads without error.
  EXPECT_NO_THROW(BoundedFile(path, 2).readAll());
}

TEST(BoundedFile, AFileThatGrowsPastTheLimitWhileReadIsRefusedOneByteLater) {
  TempDir dir;
  std::string path = dir.file("grow.txt");
  std::ofstream(path, std::ios::binary) << "start";
  // Five bytes at open, well inside one kMB.
  BoundedFile file(path, 1);
  EXPECT_EQ(file.sizeAtOpen(), 5);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The file grows through a second descriptor after BoundedFile opened it, so the size taken at
    // open stays 5.
    ASSERT_EQ(ftruncate(fd, 3 * FileLimit::kMB), 0);
    ::close(fd);
  }
  // readAll checks what it actually reads, not the size recorded at open, so growth after opening
  // is still caught.
  ParseError e = refusalOf([&] { file.readAll(); });
  EXPECT_EQ(e.kind(), ParseError::Kind::fileTooLarge);
  EXPECT_EQ(e.size(), FileLimit::kMB + 1);  // read no further than the byte past the limit
}

TEST(BoundedFile, AFileOfExactlyTheLimitIsRead) {
  TempDir dir;
  std::string path = dir.file("exact.txt");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(ftruncate(fd, FileLimit::kMB), 0);
    ::close(fd);
  }
  // Exactly kMB bytes under a limit of 1 is read in full. Only a byte past the limit causes a
  // refusal.
  EXPECT_EQ(BoundedFile(path, 1).readAll().size(), static_cast<size_t>(FileLimit::kMB));
}

}  // namespace
}  // namespace zelk
