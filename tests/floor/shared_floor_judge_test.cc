// The judge helper's client against a scripted helper: finding and starting the helper (one
// across starters), the wire exchange and its verdicts, the background installation with its log
// lines, and the floor grading search results through a real helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "floor/floor_judge.h"
#include "json/json_value.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/socket_io.h"
#include "query/base_query.h"
#include "test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::IsolatedHome;
using testing::ScopedEnv;

// Path of the scripted helper, supplied by the build, which places it as "zelk" beside this test.
const std::string kHelper = ZELK_FLOOR_HELPER;
// No model means the default model, whose socket is floor-3b.sock.
const std::optional<std::string> kDefault;
const std::optional<std::string> k7b = "7b";

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The background installation reports only through state: poll it, bounded.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  // Checks done every 20 ms. Returns false once the deadline passes with done still false.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gone or a zombie: a dying process still holds its descriptors (its listening socket among
// them) after its executable link goes.
bool hasEnded(pid_t pid) {
  // In /proc/<pid>/stat the state letter follows the last ')' and a space; rfind passes over any
  // ')' inside the command name. An unreadable file counts as ended.
  std::string stat = textOf("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The provider is process-wide, so each test starts and ends with neither a judge nor a confirmer.
void clearProvider() {
  FloorJudgeProvider::shared().setJudge(nullptr);
  FloorJudgeProvider::shared().setConfirmer(nullptr);
}

std::string readyLine() {
  // The line that installation prints once the default judge is up.
  return "zelk floor: shared judge ready (" + SharedFloorJudge::socketPath(kDefault) + ")\n";
}

class FloorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Private, as the program makes it: a loose folder would add a line to the captured output.
    ASSERT_TRUE(platform::createPrivateDirectories(home_.supportDir()));
    // zelk serves only with a judge endpoint; the scripted helper stands in for both.
    writeText(home_.supportDir() + "/prefs.json", R"({"judgeEndpoint":"http://127.0.0.1:9"})");
    // Every test runs with short waits; TearDown resets the setup.
    SharedFloorJudge::setSetupForTesting(quick());
    clearProvider();
  }

  void TearDown() override {
    // Waits for any background installation first, so that none is still starting a helper while
    // the helpers listed in both .starts files are stopped.
    EXPECT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
    for (const auto& model : {kDefault, k7b}) {
      for (pid_t pid : helperPids(model)) stopHelper(pid);
    }
    SharedFloorJudge::setSetupForTesting({});
    clearProvider();
  }

  // Waits short enough that a failing case costs a few seconds, not minutes.
  static SharedFloorJudge::Setup quick() {
    SharedFloorJudge::Setup setup;
    // Five seconds for every start wait and the reply wait; a helper that declined may be tried
    // again at once.
    setup.judgeStartWait = setup.confirmerStartWait = setup.searchStartWait = 5s;
    setup.replyWait = 5s;
    setup.declinedRetry = 0ms;
    return setup;
  }

  static std::string socket(const std::optional<std::string>& model = kDefault) {
    return SharedFloorJudge::socketPath(model);
  }

  static void script(const std::vector<std::string>& lines,
                     const std::optional<std::string>& model = kDefault) {
    // The helper reads <socket>.script only when it starts, so a script must be written before the
    // helper it is meant for starts.
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    writeText(socket(model) + ".script", text);
  }

  // The helpers started for this socket, in start order.
  static std::vector<pid_t> helperPids(const std::optional<std::string>& model = kDefault) {
    std::vector<pid_t> pids;
    for (const std::string& line : linesOf(socket(model) + ".starts")) {
      // Each .starts line is "<model> <pid>"; the pid follows the first space.
      pids.push_back(static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1))));
    }
    return pids;
  }

  static std::vector<std::string> requests(const std::optional<std::string>& model = kDefault) {
    return linesOf(socket(model) + ".requests");
  }

  // Ends a helper this test started, checking first that the id still names it.
  static void stopHelper(pid_t pid) {
    // Once a helper ends, its pid may be reused by another process. Matching the executable
    // against the helper keeps the signal aimed at the helper alone.
    std::optional<std::string> exe = platform::executablePath(pid);
    if (exe && *exe == std::filesystem::canonical(kHelper).string()) ::kill(pid, SIGTERM);
  }

  void writePrefs(bool highAccuracy) {
    // Rewrites prefs, keeping the endpoint and setting highAccuracyFloor.
    writeText(home_.supportDir() + "/prefs.json",
              std::string("{\"judgeEndpoint\":\"http://127.0.0.1:9\",\"highAccuracyFloor\":") +
                  (highAccuracy ? "true" : "false") + "}");
  }

  IsolatedHome home_;
};

TEST_F(FloorTest, SocketsLieInTheSupportDirectoryByModel) {
  EXPECT_EQ(SharedFloorJudge::socketPath(kDefault), home_.supportDir() + "/floor-3b.sock");
  EXPECT_EQ(SharedFloorJudge::socketPath("7b"), home_.supportDir() + "/floor-7b.sock");
  // An unknown model falls back to the default's socket.
  EXPECT_EQ(SharedFloorJudge::socketPath("13b"), home_.supportDir() + "/floor-3b.sock");
}

TEST_F(FloorTest, HelperIsZelkBesideThisProgramThenTheAppBundles) {
  // Candidate order: the helper beside this program first, then the system app bundle, then the
  // per-user one.
  std::vector<std::string> candidates = SharedFloorJudge::helperCandidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], std::filesystem::canonical(kHelper).string());
  EXPECT_EQ(candidates[1], "/Applications/zelk.app/Contents/MacOS/zelk");
  EXPECT_EQ(candidates[2], home_.dir().path() + "/Applications/zelk.app/Contents/MacOS/zelk");
  EXPECT_EQ(SharedFloorJudge::helperURL(), candidates[0]);
}

TEST_F(FloorTest, HelperIsTheFirstExecutableFile) {
  const std::string plain = home_.dir().file("plain"), folder = home_.dir().file("folder");
  const std::string first = home_.dir().file("first"), second = home_.dir().file("second");
  for (const std::string& path : {plain, first, second}) writeText(path, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(first.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(second.c_str(), 0755), 0);
  // Directories carry execute bits but must be passed over.
  ASSERT_TRUE(std::filesystem::create_directory(folder));  // directories are executable too

  SharedFloorJudge::Setup setup = quick();
  setup.helperCandidates = {home_.dir().file("missing"), plain, folder, first, second};
  SharedFloorJudge::setSetupForTesting(setup);
  // The missing, non-executable and directory entries are skipped, and the first executable file
  // wins over the second.
  EXPECT_EQ(SharedFloorJudge::helperURL(), first);

  setup.helperCandidates = {home_.dir().file("missing"), plain, folder};
  SharedFloorJudge::setSetupForTesting(setup);
  // With no executable file at all, there is no helper.
  EXPECT_EQ(SharedFloorJudge::helperURL(), std::nullopt);
}

TEST_F(FloorTest, JudgeReadsTheVerdictFromTheReplyLine) {
  const struct {
    const char* action;
    FloorVerdict verdict;
  } cases[] = {
      {"reply {\"verdict\":\"answers\"}", FloorVerdict::answers},
      {"reply {\"verdict\":\"none\"}", FloorVerdict::none},
      {"reply {\"verdict\":\"unclear\"}", FloorVerdict::unclear},
      {"reply {\"verdict\":\"none\",\"not\":\"answers\"}", FloorVerdict::answers},  // answers wins
      {"reply answers, none", FloorVerdict::unclear},  // only the quoted words count
      {"reply", FloorVerdict::unclear},                // an empty line
      {"reply \"none\"\xff", FloorVerdict::unclear},   // not UTF-8
      {"close", FloorVerdict::unclear},                // hung up without a reply
      {"slow 300 \"none\"", FloorVerdict::none},
  };
  std::vector<std::string> lines;
  // Script lines are consumed in request order, so case i answers judge call i.
  for (const auto& c : cases) lines.push_back(c.action);
  script(lines);
  SharedFloorJudge judge;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The line feed and quotes in the passage check that each request still goes out as one JSON
    // line.
    EXPECT_EQ(judge.judge("question " + std::to_string(i), "line one\nline \"two\""),
              cases[i].verdict)
        << cases[i].action;
  }
  EXPECT_EQ(helperPids().size(), 1u);  // one helper served every connection

  // Each request is one line: an object of exactly "q" and "p".
  std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  // Request 3 comes from the fourth judge call, whose question is "question 3".
  JSONValue request = JSONValue::parse(sent[3]);
  ASSERT_TRUE(request.object());
  EXPECT_EQ(request.object()->size(), 2u);
  EXPECT_EQ(*request.find("q")->string(), "question 3");
  EXPECT_EQ(*request.find("p")->string(), "line one\nline \"two\"");
}

TEST_F(FloorTest, SilentHelperIsUnclearAfterTheReplyWait) {
  SharedFloorJudge::Setup setup = quick();
  setup.replyWait = 400ms;
  SharedFloorJudge::setSetupForTesting(setup);
  script({"silent"});
  SharedFloorJudge judge;
  // Starting the helper first keeps its start time out of the measured reply wait.
  std::optional<int> up = judge.connectOrStart(5s);  // the start is not part of the reply wait
  ASSERT_TRUE(up);
  ::close(*up);
  auto start = Clock::now();
  EXPECT_EQ(judge.judge("q", "p"), FloorVerdict::unclear);
  EXPECT_GE(secondsSince(start), 0.39);  // the wait is counted in whole milliseconds
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST_F(FloorTest, HelperThatDiedIsStartedAgainAtTheNextJudgement) {
  // "close" gives unclear, and "exit" ends the helper mid-request. The cursor file carries the
  // place to the next helper, which reads the third line and answers.
  script({"close", "exit", "reply \"answers\""});
  SharedFloorJudge judge;
  EXPECT_EQ(judge.judge("q", "p"), FloorVerdict::unclear);
  EXPECT_EQ(judge.judge("q", "p"), FloorVerdict::unclear);  // the helper ends mid-request
  const pid_t first = helperPids().at(0);
  // Waits until the old helper is gone or a zombie, so that nobody still listens on the socket.
  ASSERT_TRUE(eventually([first] { return hasEnded(first); }));
  // Its socket file stays behind: the next judgement removes it and starts a new helper.
  EXPECT_EQ(judge.judge("q", "p"), FloorVerdict::answers);
  // A second entry in .starts shows that a new helper was spawned.
  EXPECT_EQ(helperPids().size(), 2u);
}

TEST_F(FloorTest, StaleSocketFileIsRemovedBeforeTheHelperStarts) {
  {
    // Binds a socket and closes it, so the file remains with no listener.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, with nobody listening
  }
  ASSERT_TRUE(std::filesystem::exists(socket()));
  script({"reply \"none\""});
  std::optional<int> up = SharedFloorJudge().connectOrStart(5s);
  ASSERT_TRUE(up);  // the helper, which never unlinks, could bind
  ::close(*up);
  EXPECT_EQ(helperPids().size(), 1u);
}

TEST_F(FloorTest, SpawnedHelperRunsDetachedWithOurEnvironment) {
  ScopedEnv mark("ZELK_FLOOR_TEST_MARK", "inherited");
  // The helper runs for model 7b, so its socket and script files are the 7b ones.
  script({"reply \"answers\""}, k7b);
  std::optional<int> up = SharedFloorJudge("7b").connectOrStart(5s);
  ASSERT_TRUE(up);
  ::close(*up);
  std::vector<pid_t> pids = helperPids(k7b);
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids[0];
  const std::string proc = "/proc/" + std::to_string(pid);

  std::string cmdline = textOf(proc + "/cmdline");
  // /proc cmdline holds NUL-terminated arguments: the canonical helper path, --floorserve, the
  // model, --socket and the socket path.
  EXPECT_EQ(cmdline, std::filesystem::canonical(kHelper).string() + '\0' + "--floorserve" + '\0' +
                         "7b" + '\0' + "--socket" + '\0' + socket(k7b) + '\0');
  EXPECT_NE(textOf(proc + "/environ").find(std::string("ZELK_FLOOR_TEST_MARK=inherited") + '\0'),
            std::string::npos);
  EXPECT_NE(::getsid(pid), ::getsid(0));  // a session of its own
  // The helper is not our child; the waitpid check below shows nothing is left for us to reap.
  EXPECT_NE(platform::parentProcess(pid), ::getpid());
  for (int fd : {0, 1, 2}) {
    // Standard input, output and error all point at /dev/null.
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  // It holds none of our descriptors, the lock file least of all.
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec), socket(k7b) + ".lock");
  }
  // Nothing is left for us to reap.
  int status = 0;
  // -1 with ECHILD means this process has no children at all.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  struct stat st;
  ASSERT_EQ(::stat((socket(k7b) + ".lock").c_str(), &st), 0);
  // The lock file beside the socket is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FloorTest, SpawnFailsWhenTheProgramCannotRun) {
  const std::string plain = home_.dir().file("plain");
  writeText(plain, "#!/bin/sh\n");  // not executable
  for (const std::string& path : {home_.dir().file("missing"), home_.dir().path(), plain}) {
    // A missing path, a directory and a non-executable file must each fail to spawn.
    EXPECT_FALSE(SharedFloorJudge::spawnDetached(path, {"--floorserve"})) << path;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // the failed starts left nothing behind
}

TEST_F(FloorTest, ConcurrentStartersSpawnOneHelper) {
  // The helper takes a while to listen, so every starter finds no socket at first.
  script({"@start-delay 500", "reply \"answers\""});
  constexpr int kStarters = 4;
  bool connected[kStarters] = {};
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    // Four starters race. Each must connect within 5 s, and .starts must show a single spawn.
    starters.emplace_back([&connected, i] {
      if (std::optional<int> up = SharedFloorJudge().connectOrStart(5s)) {
        connected[i] = true;
        ::close(*up);
      }
    });
  }
  for (std::thread& t : starters) t.join();
  for (int i = 0; i < kStarters; ++i) EXPECT_TRUE(connected[i]) << i;
  EXPECT_EQ(helperPids().size(), 1u);
}

TEST_F(FloorTest, HelperThatNeverListensGivesNothingAfterTheWait) {
  script({"@no-listen"});
  auto start = Clock::now();
  // The helper exits without listening. With a 600 ms wait, the call lasts at least that wait and
  // returns nothing.
  EXPECT_EQ(SharedFloorJudge().connectOrStart(600ms), std::nullopt);
  EXPECT_GE(secondsSince(start), 0.6);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(helperPids().size(), 1u);
}

// A helper that can't serve (no judge configured) ends at once; waiting out the whole start wait
// for it would hold every search gate of the session that much longer.
TEST_F(FloorTest, HelperThatEndsAtOnceIsNotWaitedFor) {
  script({"@no-listen"});
  auto start = Clock::now();
  // With a 20 s wait, the call must return in under 10 s, since the helper has already ended.
  EXPECT_EQ(SharedFloorJudge().connectOrStart(20s), std::nullopt);
  EXPECT_LT(secondsSince(start), 10.0);
  EXPECT_EQ(helperPids().size(), 1u);
}

TEST_F(FloorTest, WithoutHelperNothingStartsAndJudgementsAreUnclear) {
  SharedFloorJudge::Setup setup = quick();
  // An empty candidate list means there is no helper binary.
  setup.helperCandidates = std::vector<std::string>{};
  SharedFloorJudge::setSetupForTesting(setup);
  auto start = Clock::now();
  EXPECT_EQ(SharedFloorJudge().connectOrStart(5s), std::nullopt);
  EXPECT_EQ(SharedFloorJudge().judge("q", "p"), FloorVerdict::unclear);
  EXPECT_LT(secondsSince(start), 1.0);  // no helper: no wait for one
}

TEST_F(FloorTest, WithoutHelperTheProviderStaysEmptyAndItIsSaidOnce) {
  SharedFloorJudge::Setup setup = quick();
  setup.helperCandidates = std::vector<std::string>{};
  SharedFloorJudge::setSetupForTesting(setup);
  ::testing::internal::CaptureStderr();
  SharedFloorJudge::installInBackground();
  // Retries and a second installation must not repeat the not-found line.
  for (int call = 0; call < 3; ++call) SharedFloorJudge::retryIfMissing();  // each tool call
  SharedFloorJudge::installInBackground();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zelk floor: helper binary not found; running without floor\n");
  EXPECT_FALSE(FloorJudgeProvider::shared().hasJudge());
  // With no helper, nothing is left running in the background.
  EXPECT_FALSE(SharedFloorJudge::installing());
}

TEST_F(FloorTest, InstallationSetsTheJudgeAndSaysSo) {
  script({"reply \"answers\""});
  ::testing::internal::CaptureStderr();
  // Installation runs in the background; installing() tells whether it is still running.
  SharedFloorJudge::installInBackground();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), readyLine());
  auto judge = std::dynamic_pointer_cast<SharedFloorJudge>(FloorJudgeProvider::shared().judge());
  ASSERT_TRUE(judge);
  // The default judge has no model, and the confirmer stays unset.
  EXPECT_EQ(judge->model(), std::nullopt);
  EXPECT_EQ(FloorJudgeProvider::shared().confirmer(), nullptr);  // high accuracy is off
  EXPECT_EQ(judge->judge("q", "p"), FloorVerdict::answers);
  EXPECT_EQ(helperPids().size(), 1u);
}

TEST_F(FloorTest, RepeatedInstallationsRunOneAtATime) {
  // The 500 ms start delay keeps the first installation running while the others are requested.
  script({"@start-delay 500", "reply \"answers\""});
  ::testing::internal::CaptureStderr();
  SharedFloorJudge::installInBackground();
  // installing() is already true as soon as the call returns.
  EXPECT_TRUE(SharedFloorJudge::installing());
  SharedFloorJudge::installInBackground();
  SharedFloorJudge::retryIfMissing();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), readyLine());  // one installation ran
  EXPECT_TRUE(FloorJudgeProvider::shared().hasJudge());
}

TEST_F(FloorTest, HelperThatDoesNotStartIsReportedAndTriedAgainLater) {
  SharedFloorJudge::Setup setup = quick();
  // The helper that never listens gets 400 ms before installation reports failure.
  setup.judgeStartWait = 400ms;
  SharedFloorJudge::setSetupForTesting(setup);
  script({"@no-listen"});
  ::testing::internal::CaptureStderr();
  SharedFloorJudge::installInBackground();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zelk floor: shared helper did not start; running without floor for now\n");
  EXPECT_FALSE(FloorJudgeProvider::shared().hasJudge());

  // The flag was cleared, so the next tool call installs again.
  script({"reply \"answers\""});
  ::testing::internal::CaptureStderr();
  SharedFloorJudge::retryIfMissing();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), readyLine());
  EXPECT_TRUE(FloorJudgeProvider::shared().hasJudge());
  // Two spawns: one that failed and one that succeeded.
  EXPECT_EQ(helperPids().size(), 2u);
}

// zelk with no judge endpoint ends at once: tool calls do not start it again and again, and its
// failure is said once.
TEST_F(FloorTest, AHelperThatDeclinesIsNotStartedAtEveryCall) {
  SharedFloorJudge::Setup setup = quick();
  // With a 60 s declined-retry window, retries inside that window do not spawn again.
  setup.declinedRetry = 60s;
  SharedFloorJudge::setSetupForTesting(setup);
  script({"@no-listen"});
  ::testing::internal::CaptureStderr();
  SharedFloorJudge::installInBackground();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  for (int call = 0; call < 3; ++call) {
    SharedFloorJudge::retryIfMissing();  // each tool call
    ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zelk floor: shared helper did not start; running without floor for now\n");
  // Only the first installation started a helper.
  EXPECT_EQ(helperPids().size(), 1u);
  EXPECT_FALSE(FloorJudgeProvider::shared().hasJudge());
}

// Without a judge endpoint zelk would start only to end: it is not started, at the first tool
// call or any later one, and the log says once how to turn the judge on.
TEST_F(FloorTest, WithoutAJudgeEndpointTheHelperIsNotStarted) {
  // Without prefs there is no judge endpoint.
  std::filesystem::remove(home_.supportDir() + "/prefs.json");
  script({"reply \"answers\""});
  ::testing::internal::CaptureStderr();
  SharedFloorJudge::installInBackground();
  // With no endpoint set, nothing is installed in the background, so installing() is false at
  // once.
  EXPECT_FALSE(SharedFloorJudge::installing());
  for (int call = 0; call < 3; ++call) SharedFloorJudge::retryIfMissing();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zelk floor: no judge endpoint is set; running without floor (set one with: zelk "
            "settings set judgeEndpoint http://127.0.0.1:8080)\n");
  EXPECT_TRUE(helperPids().empty());
  EXPECT_FALSE(FloorJudgeProvider::shared().hasJudge());

  // Set later, it is used at the next tool call.
  writeText(home_.supportDir() + "/prefs.json", R"({"judgeEndpoint":"http://127.0.0.1:9"})");
  ::testing::internal::CaptureStderr();
  // The next retry reads prefs again and installs.
  SharedFloorJudge::retryIfMissing();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), readyLine());
  EXPECT_TRUE(FloorJudgeProvider::shared().hasJudge());
}

TEST_F(FloorTest, RetryAdoptsAHelperThatAlreadyServes) {
  script({"reply \"answers\""});
  std::optional<int> up = SharedFloorJudge().connectOrStart(5s);  // as another process would
  ASSERT_TRUE(up);
  ::close(*up);
  ::testing::internal::CaptureStderr();
  // A helper already answering on the socket is adopted during the call itself: no background run,
  // no log line, no new spawn.
  SharedFloorJudge::retryIfMissing();
  EXPECT_TRUE(FloorJudgeProvider::shared().hasJudge());  // at once, without an installation
  EXPECT_FALSE(SharedFloorJudge::installing());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(helperPids().size(), 1u);
}

TEST_F(FloorTest, ConfirmerNeedsHighAccuracyAndMoreThan32GiB) {
  const struct {
    bool highAccuracy;
    unsigned long long memory;
    bool confirmer;
    std::string line;
  } cases[] = {
      {false, 1ULL << 40, false, ""},
      {true, 34359738367ULL, false,
       "zelk floor: high accuracy is on but this computer has less than 32 GB; confirmer not "
       "loaded\n"},
      {true, 34359738368ULL, true, "zelk floor: shared confirmer ready -- high tier enabled\n"},
  };
  // The default helper says none and the 7b helper answers, so an answers verdict from the
  // confirmer shows that it talks to the 7b socket.
  script({"reply \"none\""});
  script({"reply \"answers\""}, k7b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory);
    clearProvider();
    writePrefs(c.highAccuracy);
    SharedFloorJudge::Setup setup = quick();
    // 34359738368 is 2^35 bytes, 32 GiB. One byte less is refused; exactly 2^35 is accepted.
    setup.physicalMemory = c.memory;
    SharedFloorJudge::setSetupForTesting(setup);
    ::testing::internal::CaptureStderr();
    SharedFloorJudge::installInBackground();
    ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), readyLine() + c.line);
    auto confirmer =
        std::dynamic_pointer_cast<SharedFloorJudge>(FloorJudgeProvider::shared().confirmer());
    EXPECT_EQ(confirmer != nullptr, c.confirmer);
    // The 7b helper starts only in the case that loads the confirmer.
    EXPECT_EQ(helperPids(k7b).size(), c.confirmer ? 1u : 0u);
    if (confirmer) {
      EXPECT_EQ(confirmer->model(), "7b");
      EXPECT_EQ(confirmer->judge("q", "p"), FloorVerdict::answers);
    }
  }
}

TEST_F(FloorTest, ReadLineGivesTheFirstLineWithinTheWait) {
  const struct {
    std::vector<std::string> sent;
    bool hangUp;
    std::optional<std::string> line;
  } cases[] = {
      {{"first\nsecond\n"}, false, "first"},
      {{"in ", "pieces\n"}, false, "in pieces"},
      {{"caf\xc3\xa9\n"}, false, "caf\xc3\xa9"},
      {{"\n"}, false, ""},
      {{"no line feed"}, true, std::nullopt},  // the stream ends first
      {{"bad \xff\n"}, false, std::nullopt},
      {{"no line feed"}, false, std::nullopt},  // the wait runs out
      {{std::string(SharedFloorJudge::kMaxReplyBytes + 4096, 'x')}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent[0].substr(0, 20));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The peer sends each piece after the one before with a 20 ms pause, so "in pieces" arrives in
    // two reads. When hangUp is set, it then half-closes.
    std::thread peer([&c, fd = pair[1]] {
      for (const std::string& piece : c.sent) {
        EXPECT_TRUE(platform::sendAll(fd, piece));
        std::this_thread::sleep_for(20ms);
      }
      if (c.hangUp) ::shutdown(fd, SHUT_WR);
    });
    auto start = Clock::now();
    // Each case gets 500 ms. A returned line lacks its line feed. Bad UTF-8, a stream ending
    // before the line feed, a wait that runs out, or more than kMaxReplyBytes without a line feed
    // all give nothing.
    EXPECT_EQ(SharedFloorJudge::readLine(pair[0], 500ms), c.line);
    // No case may run much past the 500 ms wait.
    EXPECT_LT(secondsSince(start), 2.0);
    peer.join();
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST_F(FloorTest, ConnectNamesTheSocketByItsFirst103Bytes) {
  const std::string folder = home_.dir().path() + "/";
  // A path of exactly 103 bytes inside the test's folder.
  const std::string path = folder + std::string(103 - folder.size(), 's');
  ASSERT_EQ(path.size(), 103u);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  // connect uses only the first 103 bytes, so a longer path with the same start reaches this
  // listener.
  std::optional<int> longer = SharedFloorJudge::connect(path + "-beyond-the-limit");
  ASSERT_TRUE(longer);
  ::close(*longer);
  // A path that nobody listens on gives nothing.
  EXPECT_EQ(SharedFloorJudge::connect(folder + "elsewhere"), std::nullopt);
  ::close(listener);
}

// Four hits in one document. Hit 1 follows, so each search judges at most passages 0, 2 and 3.
CrossDocResult rankedPassages() {
  CrossDocResult ranked;
  for (int i = 0; i < 4; ++i) {
    CrossDocHit hit;
    hit.excerpt = "passage " + std::to_string(i);
    hit.filename = "f.txt";
    hit.follows = i == 1;  // a following passage is never judged
    ranked.hits.push_back(hit);
  }
  ranked.documentsWithHits = 1;
  return ranked;
}

TEST_F(FloorTest, FloorGradesResultsThroughTheHelper) {
  // Eight requests in all. The first search stops once passage 2 answers (2 requests). The second
  // judges all three (3). The third gets close, none, none (3).
  script({"reply {\"verdict\":\"none\"}", "reply {\"verdict\":\"answers\"}",  // first search
          "reply \"none\"", "reply \"none\"", "reply \"none\"",               // second search
          "close", "reply \"none\""});                                        // third search
  SharedFloorJudge::installInBackground();
  ASSERT_TRUE(eventually([] { return !SharedFloorJudge::installing(); }));
  ASSERT_TRUE(FloorJudgeProvider::shared().hasJudge());

  CrossDocResult answered = BaseQuery::applyFloor(rankedPassages(), "when is rent due");
  // One answers verdict grades the search high and keeps all four hits.
  EXPECT_EQ(answered.matchQuality, MatchQuality::high);
  EXPECT_EQ(answered.hits.size(), 4u);

  CrossDocResult unanswered = BaseQuery::applyFloor(rankedPassages(), "when is rent due");
  // When every verdict is none, every hit is held back and no document counts as having hits.
  EXPECT_EQ(unanswered.matchQuality, MatchQuality::none);
  EXPECT_TRUE(unanswered.hits.empty());
  EXPECT_EQ(unanswered.heldBack.size(), 4u);
  EXPECT_EQ(unanswered.documentsWithHits, 0);

  // A helper that hangs up counts as unclear: the passages stay, graded low.
  CrossDocResult broken = BaseQuery::applyFloor(rankedPassages(), "when is rent due");
  EXPECT_EQ(broken.matchQuality, MatchQuality::low);
  EXPECT_EQ(broken.hits.size(), 4u);

  std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(*JSONValue::parse(sent[0]).find("p")->string(), "passage 0");
  // Request 1 is passage 2, because passage 1 follows and is skipped. Request 4 is the third
  // passage judged in the second search, passage 3.
  EXPECT_EQ(*JSONValue::parse(sent[1]).find("p")->string(), "passage 2");
  EXPECT_EQ(*JSONValue::parse(sent[4]).find("p")->string(), "passage 3");
}

}  // namespace
}  // namespace zelk
