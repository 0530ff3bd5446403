// The token file every network front end reads: what it must be (a regular file of the user's
// alone, small, holding one strong token) and the one line that says how to fix it when it is not.
#include "transports/token_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace zelk {
namespace {

using Problem = TokenFile::Problem;
using testing::TempDir;

// 48 characters, no white space and far more than 10 distinct characters, so it passes every
// content rule.
const std::string kGood = "k3J9pQ2vX8mN4tR7wY1zA6bC5dE0fG2hJ4kL7mN9pQ1rS3tU";

// Writes the file with the mode given (not the umask's).
std::string writeToken(const TempDir& dir, const std::string& content, mode_t mode = 0600,
                       const std::string& name = "token") {
  std::string path = dir.file(name);
  // trunc replaces whatever the previous case wrote, since most cases reuse the name "token".
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
  return path;
}

// A token needs at least 32 characters after white space is trimmed from both ends (Unicode spaces
// included), no white space inside, at least 10 distinct characters and valid UTF-8. "32
// characters, 10 distinct" is the smallest content that passes. kMaxBytes counts the raw file, so
// trailing line feeds count toward the size.
TEST(TokenFile, ContentIsTrimmedAndMustBeAStrongToken) {
  TempDir dir;
  const std::string ten = "0123456789";
  struct Case {
    const char* what;
    std::string content;
    Problem problem;
    std::string token;
  } cases[] = {
      {"trimmed", "\n  " + kGood + " \r\n\t", Problem::none, kGood},
      {"no line feed", kGood, Problem::none, kGood},
      {"unicode white space trimmed", "\u00a0" + kGood + "\u2003\n", Problem::none, kGood},
      {"32 characters, 10 distinct", ten + ten + ten + "01", Problem::none, ten + ten + ten + "01"},
      {"31 characters", ten + ten + ten + "0\n", Problem::tooShort, ""},
      {"empty", "", Problem::tooShort, ""},
      {"white space only", " \n\t\n", Problem::tooShort, ""},
      {"32 with a space inside", "a" + std::string(30, ' ') + "b", Problem::whiteSpaceInside, ""},
      {"tab inside", kGood.substr(0, 20) + "\t" + kGood.substr(20), Problem::whiteSpaceInside, ""},
      {"line feed inside", kGood.substr(0, 20) + "\n" + kGood.substr(20) + "\n",
       Problem::whiteSpaceInside, ""},
      {"no-break space inside", kGood.substr(0, 20) + "\u00a0" + kGood.substr(20),
       Problem::whiteSpaceInside, ""},
      {"two characters repeated", std::string(20, 'a') + std::string(20, 'b'),
       Problem::tooFewDistinct, ""},
      {"nine distinct", "012345678012345678012345678012345678", Problem::tooFewDistinct, ""},
      {"not UTF-8", kGood + "\xff", Problem::notText, ""},
      {"largest size", kGood + std::string(TokenFile::kMaxBytes - kGood.size(), '\n'),
       Problem::none, kGood},
      {"one byte more", kGood + std::string(TokenFile::kMaxBytes + 1 - kGood.size(), '\n'),
       Problem::tooLarge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TokenFile::Result result = TokenFile::read(writeToken(dir, c.content));
    EXPECT_EQ(result.problem, c.problem) << result.message;
    EXPECT_EQ(result.token, c.token);
    // The message is empty exactly when there is no problem, and it never spans two lines.
    EXPECT_EQ(result.message.empty(), c.problem == Problem::none);
    EXPECT_EQ(result.message.find('\n'), std::string::npos);
  }
}

// As ssh judges a private key: any permission for group or others refuses the file.
TEST(TokenFile, FileOpenToOtherUsersIsRefusedWithTheCommandThatFixesIt) {
  TempDir dir;
  // Every mode that sets any group or other bit is refused, and the mode is printed as four octal
  // digits, for example 0644.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0610, 0601, 0666}) {
    std::string path = writeToken(dir, kGood, mode);
    TokenFile::Result result = TokenFile::read(path);
    EXPECT_EQ(result.problem, Problem::openToOthers) << std::oct << mode;
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(result.message, "token file " + path + " is open to other users (mode " + text +
                                  "); run: chmod 600 " + path);
  }
  // Modes that set only owner bits are accepted, including the read-only 0400 and 0700.
  for (mode_t mode : {0600, 0400, 0700}) {
    EXPECT_EQ(TokenFile::read(writeToken(dir, kGood, mode)).token, kGood) << std::oct << mode;
  }
}

TEST(TokenFile, OnlyRegularFilesAreReadAndNoneBlocks) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  // Reading a FIFO with no writer would block and /dev/zero never ends, so these cases return only
  // if the file type is checked before anything is read.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string socketPath = dir.file("sock");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::string linkToZero = dir.file("zero");
  ASSERT_EQ(symlink("/dev/zero", linkToZero.c_str()), 0);
  std::string linkToGood = dir.file("good-link");
  ASSERT_EQ(symlink(writeToken(dir, kGood).c_str(), linkToGood.c_str()), 0);

  struct Case {
    std::string path;
    Problem problem;
    std::string kind;
  } cases[] = {
      {dir.path(), Problem::notRegular, "a folder"},
      {fifo, Problem::notRegular, "a named pipe"},
      {"/dev/zero", Problem::notRegular, "a character device"},
      {linkToZero, Problem::notRegular, "a character device"},
      {socketPath, Problem::notRegular, "a socket"},
      {linkToGood, Problem::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TokenFile::Result result = TokenFile::read(c.path);
    EXPECT_EQ(result.problem, c.problem);
    if (c.problem == Problem::notRegular) {
      EXPECT_EQ(result.message, "token file " + c.path + " is not a regular file (it is " + c.kind +
                                    "); point to a file that holds the token alone");
    }
  }
  close(listener);
}

TEST(TokenFile, MessagesNameThePathAsOneShellWordOnOneLine) {
  TempDir dir;
  struct Case {
    std::string name, word;
  } cases[] = {
      {"my token", "'" + dir.path() + "/my token'"},
      {"it's", "'" + dir.path() + "/it'\\''s'"},
      {"two\nlines", "$'" + dir.path() + "/two\\x0alines'"},
  };
  for (const Case& c : cases) {
    // Mode 0644 is used only to get the openToOthers message, whose "run:" command names the path.
    std::string path = writeToken(dir, kGood, 0644, c.name);
    TokenFile::Result result = TokenFile::read(path);
    ASSERT_EQ(result.problem, Problem::openToOthers);
    EXPECT_EQ(result.message.substr(result.message.find("run: ")), "run: chmod 600 " + c.word);
    EXPECT_EQ(result.message.find('\n'), std::string::npos);
  }
  TokenFile::Result missing = TokenFile::read(dir.file("none"));
  EXPECT_EQ(missing.problem, Problem::unreadable);
  // A missing file is reported as unreadable, with the system's error text and a command that
  // writes a random token with owner-only permissions.
  EXPECT_EQ(missing.message, "missing or short token file: can't read " + dir.file("none") +
                                 " (No such file or directory); write a random one: (umask 077; "
                                 "head -c 36 /dev/urandom | base64 > " +
                                 dir.file("none") + ")");
  TokenFile::Result weak = TokenFile::read(writeToken(dir, std::string(40, 'x')));
  // Forty copies of 'x' give 1 distinct character against the 10 required, and the message reports
  // both counts.
  EXPECT_EQ(weak.message,
            "token file " + dir.file("token") +
                " holds a weak token (too few different characters: 1 of the 10 needed); "
                "write a random one: (umask 077; head -c 36 /dev/urandom | base64 > " +
                dir.file("token") + ")");
}

}  // namespace
}  // namespace zelk
