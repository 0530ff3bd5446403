// The client of the shared judge helper: finding and starting it, installing the judge and the
// confirmer in the background, and one judgement per connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "floor/floor_judge.h"
#include "json/json_value.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/socket_io.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "settings/zelk_shared.h"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

// Between connection attempts while a helper starts: it binds its socket within a second or so.
constexpr auto kAttemptInterval = std::chrono::milliseconds(200);

// After the spawned helper has exited, how long its socket may still come up (a helper that
// serves from a process it started): a few connection attempts.
constexpr auto kAfterHelperExit = std::chrono::milliseconds(1000);

// The confirmer's model needs this much memory beside everything else the machine runs.
constexpr unsigned long long kConfirmerMinMemory = 34359738367ULL;  // more than this: 32 GiB

std::mutex setupLock;
SharedFloorJudge::Setup& currentSetup() {
  static SharedFloorJudge::Setup* setup = new SharedFloorJudge::Setup;  // lives for the process
  return *setup;
}

SharedFloorJudge::Setup setup() {
  std::lock_guard hold(setupLock);
  return currentSetup();
}

std::mutex installLock;
bool installingNow = false;  // guarded by installLock

// The missing helper is said once per process: retryIfMissing runs at every tool call.
std::atomic<bool> reportedMissingHelper{false};
// The last start's helper ended by itself without serving; until when it is not started again
// (guarded by installLock), and whether that was said.
std::atomic<bool> lastHelperEnded{false};
std::optional<Clock::time_point> declinedUntil;
std::atomic<bool> reportedDeclined{false};
// zelk without a judge endpoint is not started; said once per process.
std::atomic<bool> reportedUnconfigured{false};

// Whether the helper is this program's own zelk (not one a test names) and it has no judge
// endpoint to serve with.
bool helperUnconfigured(const SharedFloorJudge::Setup& s) {
  return !s.helperCandidates && !ZelkShared::judgeEndpoint();
}

// One line on standard error, in one write so lines of several processes never interleave, and
// the same line in the system log.
void log(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first command-line argument of this process, from /proc/self/cmdline.
std::optional<std::string> firstArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0') || first.empty()) return std::nullopt;
  return first;
}

// The folder of this program's executable; argv[0] taken as a path when /proc can't tell.
std::optional<std::string> programFolder() {
  if (std::optional<std::string> self = platform::selfExecutable()) {
    return platform::parentPath(*self);
  }
  std::optional<std::string> first = firstArgument();
  if (!first) return std::nullopt;
  std::string path = *first;
  if (path.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    path = platform::joinPath(cwd, path);
  }
  return platform::parentPath(path);
}

// Holds an exclusive flock on an open file; unlocks and closes on every way out.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  ~HeldLock() { ::flock(fd_.get(), LOCK_UN); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  platform::UniqueFd fd_;
};

// Takes the lock, waiting at most `limit`: a holder that keeps it longer than any start wait is
// stopped or hung, and a search must not wait for it forever.
bool lockExclusive(int fd, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kAttemptInterval);
  }
}

// Whether the exit watch of a spawned helper reads end of file: the helper is gone.
bool helperEnded(int watch) {
  if (watch < 0) return false;
  pollfd p{watch, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::read(watch, &byte, 1) == 0;
}

FloorVerdict verdictFromReply(const std::string& line) {
  if (line.find("\"answers\"") != std::string::npos) return FloorVerdict::answers;
  if (line.find("\"none\"") != std::string::npos) return FloorVerdict::none;
  return FloorVerdict::unclear;
}

void clearInstalling() {
  std::lock_guard hold(installLock);
  installingNow = false;
}

void install() {
  const SharedFloorJudge::Setup s = setup();
  auto judge = std::make_shared<SharedFloorJudge>();
  lastHelperEnded = false;
  std::optional<int> alive = judge->connectOrStart(s.judgeStartWait);
  if (!alive) {
    const bool declined = lastHelperEnded;
    if (!declined || !reportedDeclined.exchange(true)) {
      log("zelk floor: shared helper did not start; running without floor for now");
    }
    {
      std::lock_guard hold(installLock);
      if (declined) declinedUntil = Clock::now() + s.declinedRetry;
    }
    clearInstalling();
    return;
  }
  ::close(*alive);  // it only proved the helper alive
  FloorJudgeProvider::shared().setJudge(judge);
  log("zelk floor: shared judge ready (" + SharedFloorJudge::socketPath(std::nullopt) + ")");

  if (ZelkShared::highAccuracyFloor()) {
    unsigned long long memory = s.physicalMemory.value_or(platform::physicalMemory());
    if (memory > kConfirmerMinMemory) {
      auto confirmer = std::make_shared<SharedFloorJudge>("7b");
      if (std::optional<int> up = confirmer->connectOrStart(s.confirmerStartWait)) {
        ::close(*up);
        FloorJudgeProvider::shared().setConfirmer(confirmer);
        log("zelk floor: shared confirmer ready -- high tier enabled");
      }
    } else {
      log("zelk floor: high accuracy is on but this computer has less than 32 GB; confirmer not "
          "loaded");
    }
  }
  clearInstalling();
}

}  // namespace

SharedFloorJudge::SharedFloorJudge(std::optional<std::string> model) : model_(std::move(model)) {}

void SharedFloorJudge::setSetupForTesting(Setup replacement) {
  {
    std::lock_guard hold(setupLock);
    currentSetup() = std::move(replacement);
  }
  reportedMissingHelper = false;
}

std::vector<std::string> SharedFloorJudge::helperCandidates() {
  std::vector<std::string> candidates;
  if (std::optional<std::string> folder = programFolder()) {
    candidates.push_back(platform::joinPath(*folder, "zelk"));
  }
  candidates.push_back("/Applications/zelk.app/Contents/MacOS/zelk");
  candidates.push_back(platform::homeDir() + "/Applications/zelk.app/Contents/MacOS/zelk");
  return candidates;
}

std::optional<std::string> SharedFloorJudge::helperURL() {
  std::optional<std::vector<std::string>> overridden = setup().helperCandidates;
  for (const std::string& candidate : overridden ? *overridden : helperCandidates()) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string SharedFloorJudge::socketPath(const std::optional<std::string>& model) {
  return platform::joinPath(ZelkShared::supportDir(),
                            model == "7b" ? "floor-7b.sock" : "floor-3b.sock");
}

std::optional<int> SharedFloorJudge::connectOrStart(std::chrono::milliseconds wait) const {
  const std::string path = socketPath(model_);
  if (std::optional<int> socket = connect(path)) return socket;

  platform::createPrivateDirectories(platform::parentPath(path));
  int lockFd = platform::openPrivateFile(path + ".lock", O_RDWR);
  if (lockFd < 0) return std::nullopt;
  const Setup s = setup();
  if (!lockExclusive(lockFd, std::max(s.judgeStartWait, s.confirmerStartWait) + wait)) {
    ::close(lockFd);
    return std::nullopt;
  }
  HeldLock held(lockFd);

  // Another process may have started the helper while we waited for the lock.
  if (std::optional<int> socket = connect(path)) return socket;

  ::unlink(path.c_str());  // a stale socket of a helper that died; the new one binds afresh
  std::optional<std::string> helper = helperURL();
  if (!helper) return std::nullopt;
  if (helperUnconfigured(s)) {
    // zelk serves only with a judge endpoint set: without one it would start, say so and end,
    // at a process start's cost beside every session's first search.
    lastHelperEnded = true;
    return std::nullopt;
  }
  std::vector<std::string> args = {"--floorserve"};
  if (model_) args.push_back(*model_);
  args.insert(args.end(), {"--socket", path});
  int watchFd = -1;
  if (!spawnDetached(*helper, args, &watchFd)) return std::nullopt;
  platform::UniqueFd exitWatch(watchFd);

  Clock::time_point deadline = Clock::now() + wait;
  bool ended = false;
  while (Clock::now() < deadline) {
    if (std::optional<int> socket = connect(path)) return socket;
    // A helper that has exited (no judge configured) will not serve: stop waiting soon after,
    // leaving a moment for a helper that handed its socket to a process of its own.
    if (!ended && helperEnded(exitWatch.get())) {
      ended = true;
      deadline = std::min(deadline, Clock::now() + kAfterHelperExit);
    }
    std::this_thread::sleep_for(kAttemptInterval);
  }
  if (ended) lastHelperEnded = true;
  return std::nullopt;
}

FloorVerdict SharedFloorJudge::judge(const std::string& query, const std::string& passage) {
  const Setup s = setup();
  std::optional<int> connected = connectOrStart(s.searchStartWait);
  if (!connected) return FloorVerdict::unclear;
  platform::UniqueFd socket(*connected);
  std::string request;
  try {
    // Passages come from documents of any encoding; the helper reads UTF-8 JSON.
    request = JSONValue(JSONObject{{"q", platform::sanitizeUtf8(query)},
                                   {"p", platform::sanitizeUtf8(passage)}})
                  .encode(JSONValue::Slashes::plain);
  } catch (const std::exception&) {
    return FloorVerdict::unclear;
  }
  request.push_back('\n');
  if (!platform::sendAll(socket.get(), request)) return FloorVerdict::unclear;
  std::optional<std::string> reply = readLine(socket.get(), s.replyWait);
  if (!reply) return FloorVerdict::unclear;
  return verdictFromReply(*reply);
}

bool SharedFloorJudge::installing() {
  std::lock_guard hold(installLock);
  return installingNow;
}

void SharedFloorJudge::installInBackground() {
  // Linux needs no operating-system version for the helper: that gate is open.
  if (!helperURL()) {
    if (!reportedMissingHelper.exchange(true)) {
      log("zelk floor: helper binary not found; running without floor");
    }
    return;
  }
  if (helperUnconfigured(setup())) {
    if (!reportedUnconfigured.exchange(true)) {
      log("zelk floor: no judge endpoint is set; running without floor (set one with: zelk "
          "settings set judgeEndpoint http://127.0.0.1:8080)");
    }
    return;
  }
  {
    std::lock_guard hold(installLock);
    if (installingNow) return;
    if (declinedUntil && Clock::now() < *declinedUntil) return;
    installingNow = true;
  }
  try {
    std::thread(install).detach();
  } catch (const std::system_error&) {
    clearInstalling();  // no thread to spare now: the next tool call tries again
  }
}

void SharedFloorJudge::retryIfMissing() {
  FloorJudgeProvider& provider = FloorJudgeProvider::shared();
  if (provider.hasJudge()) return;
  std::optional<int> socket = connect(socketPath(std::nullopt));
  if (!socket) {
    installInBackground();
    return;
  }
  ::close(*socket);
  // The helper already serves, for instance started by another process.
  provider.setJudge(std::make_shared<SharedFloorJudge>());
}

}  // namespace zelk
