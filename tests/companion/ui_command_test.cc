// `zelk ui` as a person and the browser's native host start it: the address it prints and opens,
// the file by which a second run finds it and opens it at a section, a clean end on SIGTERM, and
// its refusals. xdg-open is a stand-in on PATH that notes what it was asked to open.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "companion/companion_driver.h"
#include "transports/http_client.h"
#include "transports/loopback_listener.h"

extern char** environ;

namespace zelk::testing {
namespace {

// `zelk args...` left running, its output going to files.
class RunningZelk {
 public:
  RunningZelk(const std::vector<std::string>& args, const TempDir& dir)
      : out_(dir.path() + "/ui.out"), err_(dir.path() + "/ui.err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{ZELK_COMPANION};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid_, ZELK_COMPANION, &actions, nullptr, pointers.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningZelk() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningZelk(const RunningZelk&) = delete;
  RunningZelk& operator=(const RunningZelk&) = delete;

  // The first line of its output once it is there; "" when it ends or takes too long.
  std::string firstLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * kSlowdown);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = readWhole(out_);
      if (size_t end = out.find('\n'); end != std::string::npos) return out.substr(0, end);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  // Sends the signal and waits for the end; the exit status, or -1.
  int stop(int signal) {
    kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * kSlowdown);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string err() const { return readWhole(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// What the stand-in xdg-open was asked to open, one line each, waiting for `count` of them.
std::vector<std::string> opened(const std::string& noted, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * kSlowdown);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines.clear();
    std::istringstream in(readWhole(noted));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

class UICommandTest : public ::testing::Test {
 protected:
  UICommandTest()
      : bin_(home_.dir().path() + "/bin"),
        noted_(home_.dir().path() + "/opened.txt"),
        path_("PATH", bin_ + ":/usr/bin:/bin"),
        port_("ZELK_UI_PORT", std::nullopt) {
    std::filesystem::create_directories(bin_);
  }
  void standInOpener() {
    writeFile(bin_ + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + noted_ + "'\n");
    std::filesystem::permissions(bin_ + "/xdg-open", std::filesystem::perms::owner_all);
  }
  std::string instanceFile() const { return home_.supportDir() + "/ui.json"; }

  IsolatedHome home_;
  std::string bin_, noted_;
  ScopedEnv path_, port_;
};

TEST_F(UICommandTest, ServesAtThePrintedAddressAndASecondRunOpensTheRunningOne) {
  standInOpener();
  RunningZelk ui({"ui", "--port", "0"}, home_.dir());
  const std::string url = ui.firstLine();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(url, match,
                               std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
      << url << ui.err();
  const uint16_t port = uint16_t(std::stoi(match[1]));
  const std::string token = match[2];
  EXPECT_EQ(opened(noted_, 1), std::vector<std::string>{url});

  // The running one is found through a file only the user can read.
  struct stat st {};
  ASSERT_EQ(::stat(instanceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readWhole(instanceFile()).find(token), std::string::npos);

  Wire wire(port);
  ASSERT_TRUE(wire.send("GET /api/bases HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  std::optional<HTTPResponse> bases = wire.read();
  ASSERT_TRUE(bases);
  EXPECT_EQ(bases->status, 200);
  EXPECT_EQ(bases->body, R"({"bases":[]})");

  // As the browser's native host asks: the running dashboard, at the section.
  ZelkRun second = runZelk({"ui", "--open-section", "settings"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, url + "\n");
  EXPECT_EQ(opened(noted_, 2), (std::vector<std::string>{url, url + "&section=settings"}));

  EXPECT_EQ(ui.stop(SIGTERM), 0);
  EXPECT_NE(ui.err().find("zelk ui: stopped\n"), std::string::npos) << ui.err();
  EXPECT_FALSE(std::filesystem::exists(instanceFile()));
}

TEST_F(UICommandTest, WithoutAWorkingXdgOpenItSaysToOpenTheAddressByHandAndIgnoresAStaleRun) {
  ScopedEnv onlyStandIns("PATH", bin_);
  struct Case {
    std::optional<std::string> opener;  // the stand-in's script; none: no xdg-open at all
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt,
       "zelk ui: xdg-open is not available; open the address above in your browser\n"},
      {"#!/bin/sh\nexit 3\n",
       "zelk ui: xdg-open could not open a browser; open the address above by hand\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(bin_ + "/xdg-open");
    if (c.opener) {
      writeFile(bin_ + "/xdg-open", *c.opener);
      std::filesystem::permissions(bin_ + "/xdg-open", std::filesystem::perms::owner_all);
    }
    // Left by a run that was killed: its process is gone.
    writeFile(instanceFile(), R"({"pid": 2147483000, "port": 1, "token": "old"})");
    std::filesystem::permissions(home_.supportDir(), std::filesystem::perms::owner_all);
    RunningZelk ui({"ui", "--port", "0"}, home_.dir());
    const std::string url = ui.firstLine();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url << ui.err();
    EXPECT_EQ(url.find("token=old"), std::string::npos);
    EXPECT_NE(readWhole(instanceFile()).find(url.substr(url.find("token=") + 6)),
              std::string::npos);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * kSlowdown);
    while (ui.err().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ui.err(), c.err);
    EXPECT_EQ(ui.stop(SIGINT), 0);  // still serving until then
  }
}

TEST_F(UICommandTest, RefusesATakenPortAndWrongArguments) {
  uint16_t taken = 0;  // any free port, held by this test
  auto holder = Loopback::listen(&taken);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueFd>(holder));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string port = std::to_string(taken);
  const Case cases[] = {
      {{"ui", "--no-open", "--port", port},
       1,
       "zelk: port " + port +
           " is taken by another program; start the dashboard on another one with zelk ui "
           "--port N\n"},
      {{"ui", "--open-section", "reports"},
       2,
       "zelk: zelk ui: the sections are insights, sources, proposals, settings and sensitive, "
       "not \"reports\"\n"},
      {{"ui", "--port", "http"},
       2,
       "zelk: zelk ui: --port takes a port number from 1 to 65535 (0 for any free one), not "
       "\"http\"\n"},
  };
  for (const Case& c : cases) {
    ZelkRun run = runZelk(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(instanceFile()));
}

}  // namespace
}  // namespace zelk::testing
