/*
 * Tests how the program picks its mode from the command line, and how each mode behaves when run
 * as a child process. Some tests call CommandLine::select or parsePort directly. Others run the
 * built binary through runProgram or runBounded, with a ping request on standard input, and check
 * the status, standard output and, through runWithStderr or a pipe, standard error. Every run of
 * the program happens under an IsolatedHome, so bases, models and indexes come from a fresh
 * support folder. A rule that recurs is that arguments naming no mode fall through to the stdio
 * session, which answers the ping with an empty result.
 */
#include "app/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bounded_run.h"
#include "session/mcp_server.h"
#include "session/session_driver.h"
#include "test_support.h"

namespace zelk {
namespace {

using testing::IsolatedHome;
using testing::runProgram;

// parsePort accepts an optional leading plus and decimal digits up to 65535. An empty text, a sign
// alone, an out-of-range or negative value, trailing letters and any space are all refused.
TEST(CommandLine, ParsePort) {
  EXPECT_EQ(CommandLine::parsePort("8080"), 8080);
  EXPECT_EQ(CommandLine::parsePort("+443"), 443);
  EXPECT_EQ(CommandLine::parsePort("65535"), 65535);
  for (const char* bad : {"", "+", "99999", "65536", "-1", "80a", " 80", "8 0"}) {
    EXPECT_FALSE(CommandLine::parsePort(bad).has_value()) << bad;
  }
}

// Every argument list that names no mode this build has runs the stdio session.
TEST(CommandLine, UnrecognisedArgumentsRunTheStdioSession) {
  IsolatedHome home;
  // Each list fails some mode's rule: no arguments, --eval one argument short, a port above 65535,
  // --token where --token-file is needed, a missing token file argument, an origin with an
  // upper-case scheme, or an unknown flag.
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {"--eval", "queries.json", "docs"},
      {"--http", "99999", "--token-file", "/nonexistent"},
      {"--http", "8080", "--token", "/nonexistent"},
      {"--ext-server", "99999", "--token-file", "/nonexistent"},
      {"--ext-server", "8080", "--token", "/nonexistent"},
      {"--ext-server", "8080", "--token-file"},
      {"Chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/"},
      {"--whatever"},
  };
  for (const auto& extra : argumentLists) {
    std::vector<std::string> argv = {ZELK_BINARY};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Each run gets a single ping line. Status 0 with the ping's empty result shows the stdio
    // session ran; a front end reading /nonexistent as its token file would have exited with
    // status 3.
    auto result = runProgram(argv, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                   "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                          "\n");
  }
}

// Each developer mode needs its number of arguments; with fewer it names no mode, and the first
// flag that matches wins.
TEST(CommandLine, DeveloperModesNeedTheirArguments) {
  using Mode = CommandLine::Mode;
  // Each mode appears twice, once with its full count of arguments and once with one fewer.
  // --index-all selects its mode even with extra words after it, and the --EVAL case shows that
  // flags are matched case-sensitively.
  const struct {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"--eval", "q.json", "docs", "out.json"}, Mode::eval},
      {{"--eval", "q.json", "docs"}, Mode::stdio},
      {{"--index-test", "docs", "a.txt"}, Mode::indexTest},
      {{"--index-test", "docs"}, Mode::stdio},
      {{"--fidelity-audit", "a.pdf", "out.jsonl"}, Mode::fidelityAudit},
      {{"--fidelity-audit", "a.pdf"}, Mode::stdio},
      {{"--pdtest", "Name", "docs", "question"}, Mode::passageTest},
      {{"--pdtest", "Name", "docs"}, Mode::stdio},
      {{"--filestest", "docs", "question"}, Mode::filesTest},
      {{"--filestest", "docs"}, Mode::stdio},
      {{"--pdrecovery", "Name", "docs", "q.json", "out.json"}, Mode::recoveryTest},
      {{"--pdrecovery", "Name", "docs", "q.json"}, Mode::stdio},
      {{"--index-all", "extra", "arguments", "ignored"}, Mode::indexAll},
      {{"--EVAL", "q.json", "docs", "out.json"}, Mode::stdio},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"zelk-mcp"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The failure message shows the flag and how many words follow it, which tells the full-count
    // and short cases apart.
    EXPECT_EQ(CommandLine::select(argv), c.mode) << c.args[0] << " with " << c.args.size() - 1;
  }
}

TEST(CommandLine, RedactTestPrintsTheRedactedFileWithoutLineFeed) {
  IsolatedHome home;
  std::string file = home.dir().file("ssn.txt");
  {
    std::ofstream out(file);
    // No line feed is written, so the expected output without one shows that the redact mode adds
    // none.
    out << "My SSN is 123-45-6789.";
  }
  auto result = runProgram({ZELK_BINARY, "--redact-test", file}, "");
  EXPECT_EQ(result.status, 0);
  // The number is replaced by its tag, and the rest of the text, including the final full stop, is
  // kept as it was.
  EXPECT_EQ(result.out, "My SSN is [SSN 1].");
  // An unreadable file falls through to the stdio session.
  auto fallback = runProgram({ZELK_BINARY, "--redact-test", home.dir().file("missing.txt")},
                             R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n");
  EXPECT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                          "\n");
}

TEST(CommandLine, RedactTestRefusesWhatIsNotARegularFileAndFallsThrough) {
  IsolatedHome home;
  // A FIFO with no writer would block a plain open, and /dev/zero gives endless bytes. The bounded
  // run catches either case, as a 30-second timeout or as running out of its 1 GiB address space.
  ASSERT_EQ(mkfifo(home.dir().file("pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", home.dir().file("zero.txt"));
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"pipe.txt", "a named pipe"}, {"zero.txt", "a device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = testing::runBounded({ZELK_BINARY, "--redact-test", home.dir().file(c.name)},
                                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                      "\n",
                                      {.wallSeconds = 30, .addressSpaceBytes = rlim_t(1) << 30});
    // Not timing out shows the file was judged before being read, and the stdio session still
    // answers the ping afterwards.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                          "\n");
    // The message puts only the file's own name right after the prefix, even though the full path
    // was passed, followed by the kind that was found.
    EXPECT_NE(result.err.find(std::string("zelk redact: ") + c.name +
                              " is not a regular file (it is " + c.kind + ")"),
              std::string::npos)
        << result.err;
  }
}

TEST(CommandLine, InstallModelRefusesAFolderWithoutTheModelFiles) {
  IsolatedHome home;
  // The isolated home's folder holds no model files, so installing from it must fail with status 1
  // and leave no model.safetensors in the support folder.
  auto result = runProgram({ZELK_BINARY, "--install-model", home.dir().path()}, "");
  EXPECT_EQ(result.status, 1);
  struct stat st {};
  EXPECT_NE(stat((home.supportDir() + "/models/model.safetensors").c_str(), &st), 0);
}

TEST(CommandLine, EndOfInputEndsWithStatusZeroAndNothingElseOnStdout) {
  IsolatedHome home;
  // Empty standard input ends the stdio session at once.
  auto result = runProgram({ZELK_BINARY}, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
}

// Runs the program with stderr sent to errPath (runProgram keeps only stdout).
testing::ChildResult runWithStderr(const std::vector<std::string>& args,
                                   const std::string& errPath) {
  // exec makes the shell replace itself with the program, so the status seen is the program's own.
  // Each argument is wrapped in single quotes for the shell.
  std::string command = "exec";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>'" + errPath + "'";
  return runProgram({"/bin/sh", "-c", command}, "");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CommandLine, IndexAllIndexesEveryBaseAndReportsEachInALine) {
  IsolatedHome home;
  std::string docs = home.dir().file("docs");
  std::filesystem::create_directories(docs);
  std::ofstream(docs + "/a.md") << "# Notes\n\nThe budget for the garden project.\n";
  std::ofstream(docs + "/b.json") << R"({"a":{"b":[1,"x"]}})";
  std::string support = home.supportDir();
  std::filesystem::create_directories(support + "/indexes");
  // Fixed upper-case ids are used because index files are named by base id and the test looks for
  // them on disk.
  const std::string docsID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string brokenID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  // Three bases: one over the docs folder, one over a folder that does not exist (which still
  // reports zero files), and one whose index path is made unwritable below.
  std::ofstream(support + "/bases.json") << R"([
    {"id":")" + docsID + R"(","name":"Docs","paths":[")" +
                                                docs + R"("],"createdAt":"2026-01-01T00:00:00Z"},
    {"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","name":"Empty","paths":["/nonexistent/folder"],"createdAt":"2026-01-01T00:00:00Z"},
    {"id":")" + brokenID + R"(","name":"Broken","paths":[")" +
                                                docs + R"("],"createdAt":"2026-01-01T00:00:00Z"}
  ])";
  // The third base's index cannot be written: a folder stands in its place.
  std::filesystem::create_directories(support + "/indexes/" + brokenID + ".json");

  // The isolated home has no embedding model installed, so indexing goes ahead and only a warning
  // goes to standard error.
  auto result = runWithStderr({ZELK_BINARY, "--index-all"}, home.dir().file("err.txt"));
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  // A report line is the head followed by seconds with exactly one decimal and an s, for example
  // "Docs: 2 files, 2 passages, 0.3s". The size check demands at least a digit, a dot, a digit and
  // the s.
  auto reportsTime = [](const std::string& line, const std::string& head) {
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + 4 || line.back() != 's')
      return false;
    std::string seconds = line.substr(head.size(), line.size() - head.size() - 1);
    size_t dot = seconds.find('.');
    return dot != std::string::npos && dot > 0 && dot + 2 == seconds.size() &&
           seconds.find_first_not_of("0123456789.") == std::string::npos;
  };
  EXPECT_TRUE(reportsTime(lines[0], "Docs: 2 files, 2 passages, ")) << lines[0];
  EXPECT_TRUE(reportsTime(lines[1], "Empty: 0 files, 0 passages, ")) << lines[1];
  // A failed base still gets its own line, and the whole run still ends with status 0.
  EXPECT_EQ(lines[2].rfind("Broken: failed: cannot write ", 0), 0u) << lines[2];
  std::string err = readAll(home.dir().file("err.txt"));
  EXPECT_NE(err.find("zelk: no embedding model is installed"), std::string::npos) << err;
  EXPECT_NE(err.find("zelk-mcp --install-model <folder>"), std::string::npos) << err;
  // The finished index is in place, and no .indexing file is left behind for that base.
  EXPECT_TRUE(std::filesystem::exists(support + "/indexes/" + docsID + ".json"));
  EXPECT_FALSE(std::filesystem::exists(support + "/indexes/" + docsID + ".indexing"));
}

TEST(CommandLine, HelpAndVersionPrintAndExitZeroWithoutReadingInput) {
  IsolatedHome home;
  for (const char* flag : {"--help", "-h"}) {
    // No input: the program exits without reading any, and a session would print nothing.
    auto result = runProgram({ZELK_BINARY, flag}, "");
    EXPECT_EQ(result.status, 0) << flag;
    // The whole output must equal helpText(), and it must mention both front ends with their token
    // file and the form of an extension origin.
    EXPECT_EQ(result.out, CommandLine::helpText()) << flag;
    EXPECT_NE(result.out.find("--http PORT --token-file PATH"), std::string::npos);
    EXPECT_NE(result.out.find("--ext-server PORT --token-file PATH"), std::string::npos);
    EXPECT_NE(result.out.find("chrome-extension://ID/"), std::string::npos);
  }
  auto version = runProgram({ZELK_BINARY, "--version"}, "");
  EXPECT_EQ(version.status, 0);
  // --version prints the program name and the server's kVersion on one line.
  EXPECT_EQ(version.out, std::string("zelk-mcp ") + MCPServer::kVersion + "\n");
}

TEST(CommandLine, SelectsTheBrowserFrontEndsInTheirOrder) {
  using Args = std::vector<std::string>;
  const std::string origin = "chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/";
  struct Case {
    Args args;
    CommandLine::Mode mode;
  } cases[] = {
      {{"zelk-mcp", origin}, CommandLine::Mode::nativeHost},
      {{"zelk-mcp", origin, "--http", "80", "--token-file", "t"}, CommandLine::Mode::nativeHost},
      {{"zelk-mcp", "chrome-extension://"}, CommandLine::Mode::nativeHost},
      {{"zelk-mcp", "--ext-server", "+47312", "--token-file", "t"},
       CommandLine::Mode::extensionServer},
      {{"zelk-mcp", "--ext-server", "47312", "--token-file"}, CommandLine::Mode::stdio},
      {{"zelk-mcp", "--redact-test", origin}, CommandLine::Mode::redactTest},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLine::select(c.args), c.mode) << c.args[1];
}

// The browser starts the host with the extension's origin, exactly as given, and may add
// arguments of its own; the host answers in native-messaging frames and ends with its input.
TEST(CommandLine, AnExtensionOriginStartsTheNativeHost) {
  IsolatedHome home;
  const std::string hello = R"({"type":"hello","id":1})";
  // Builds one native-messaging frame: a 4-byte length, here written low byte first, with the
  // hello's 23 bytes in the first byte and zeros after, followed by the JSON.
  std::string framed = {static_cast<char>(hello.size()), 0, 0, 0};
  framed += hello;
  auto allowed = runProgram(
      {ZELK_BINARY, "chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi/", "--parent-window=0"},
      framed);
  EXPECT_EQ(allowed.status, 0);
  ASSERT_GT(allowed.out.size(), 4u);
  // The first length byte must equal the payload size, so the reply is a single frame shorter than
  // 256 bytes.
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(allowed.out[0])),
            allowed.out.size() - 4);
  EXPECT_NE(allowed.out.find(R"("type":"hello")"), std::string::npos) << allowed.out;

  // Without the trailing slash the origin is not allowed: the host exits with status 1 and says so
  // in its output.
  auto refused =
      runProgram({ZELK_BINARY, "chrome-extension://kfjbnalpcgehmdoikfjbnalpcgehmdoi"}, framed);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("This extension isn't allowed to use zelk for Mac."),
            std::string::npos);
}

// Started by hand on a terminal, the session says what it waits for; started by an app (input
// on a pipe, as in every other test here) it writes nothing to standard error.
TEST(CommandLine, OnATerminalTheSessionSaysWhatItServes) {
  IsolatedHome home;
  int master = -1, slave = -1;
  // A pseudo-terminal is the child's standard input, so the program sees a terminal. Standard
  // output goes to /dev/null, and standard error goes to a pipe the test reads.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(slave, STDIN_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(master);
    close(err[0]);
    execl(ZELK_BINARY, ZELK_BINARY, static_cast<char*>(nullptr));
    // Reached only if execl fails; 127 is the status a shell gives for a command that could not be
    // run.
    _exit(127);
  }
  close(slave);
  close(err[1]);
  // Other components may log first; the hint is one whole line of its own.
  std::string written;
  char c;
  // Reads one byte at a time and stops as soon as the hint has arrived, so the test does not wait
  // for end of file while the child is still running.
  while (written.find(CommandLine::kTerminalHint) == std::string::npos &&
         read(err[0], &c, 1) == 1) {
    written += c;
  }
  // End of input on the terminal ends the session.
  const char eot = 4;
  // Byte 4 is the terminal's default end-of-file character, so the child's pending read returns
  // end of file.
  ASSERT_EQ(write(master, &eot, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  close(err[0]);
  EXPECT_NE(written.find(CommandLine::kTerminalHint), std::string::npos) << written;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // With input on a pipe, the same program must write nothing containing "serving MCP" to standard
  // error.
  auto piped = runWithStderr({ZELK_BINARY}, home.dir().file("err.txt"));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(readAll(home.dir().file("err.txt")).find("serving MCP"), std::string::npos);
}

TEST(CommandLine, IndexAllWithoutABasesFileSaysSoAndEndsWithStatusZero) {
  IsolatedHome home;
  auto result = runProgram({ZELK_BINARY, "--index-all"}, "");
  EXPECT_EQ(result.status, 0);
  // With no bases.json, the run prints where it looked and still ends with status 0.
  EXPECT_EQ(result.out, "index-all: no bases in " + home.supportDir() + "/bases.json\n");
}

}  // namespace
}  // namespace zelk
