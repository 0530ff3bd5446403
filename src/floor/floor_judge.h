// The answerability judge: its interface, the provider of the judge (and confirmer) this process
// can reach, and the client of the shared judge helper that the desktop app's executable serves.
// Until a judge helper is reachable the provider stays empty and ranking goes ungraded.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class FloorVerdict { answers, unclear, none };

class FloorJudge {
 public:
  virtual ~FloorJudge() = default;
  virtual FloorVerdict judge(const std::string& query, const std::string& passage) = 0;
};

// Any thread may read or set the slots; lock_ guards both.
class FloorJudgeProvider {
 public:
  static FloorJudgeProvider& shared();

  // Judges are shared between the provider and the callers grading passages right now.
  std::shared_ptr<FloorJudge> judge();
  std::shared_ptr<FloorJudge> confirmer();
  void setJudge(std::shared_ptr<FloorJudge> judge);
  void setConfirmer(std::shared_ptr<FloorJudge> confirmer);
  bool hasJudge();

 private:
  std::mutex lock_;  // guards judge_ and confirmer_
  std::shared_ptr<FloorJudge> judge_;
  std::shared_ptr<FloorJudge> confirmer_;
};

// The judge reached through the helper process ("<helper> --floorserve [7b] --socket <path>"),
// one connection per judgement, started on demand and shared by every process that finds its
// socket. Any thread may call any member: the installing flag is guarded by an install lock, the
// setup by its own lock, and each judgement has its own connection. Sockets returned as `int`
// belong to the caller, who closes them.
class SharedFloorJudge : public FloorJudge {
 public:
  // Waits and places that tests shrink or move; production keeps these defaults.
  struct Setup {
    std::chrono::milliseconds judgeStartWait{90'000};       // default judge, at installation
    std::chrono::milliseconds confirmerStartWait{120'000};  // confirmer, at installation
    std::chrono::milliseconds searchStartWait{60'000};      // connect-or-start before a judgement
    std::chrono::milliseconds replyWait{30'000};
    // The helper locations tried in order; nullopt: helperCandidates().
    std::optional<std::vector<std::string>> helperCandidates;
    // The memory the confirmer gate sees; nullopt: the machine's physical memory.
    std::optional<unsigned long long> physicalMemory;
    // A helper that ended by itself without serving (zelk with no judge endpoint set) is not
    // started again before this, and said once: otherwise every tool call would start it and
    // log its failure.
    std::chrono::milliseconds declinedRetry{60'000};
  };

  // model: nullopt for the default judge, "7b" for the confirmer.
  explicit SharedFloorJudge(std::optional<std::string> model = std::nullopt);
  const std::optional<std::string>& model() const { return model_; }

  // Connects (starting the helper when its socket does not answer) and asks about one passage.
  // Every failure (no helper, no connection, a write or read failure, no reply in time) is
  // `unclear`, never `none`.
  FloorVerdict judge(const std::string& query, const std::string& passage) override;

  // Starts making the default judge (and, with high accuracy on and enough memory, the
  // confirmer) available on a detached thread; returns at once. At most one installation runs
  // at a time. A missing helper executable is reported once per process.
  static void installInBackground();
  // When the provider has no judge: adopts a helper that already serves, else installs.
  static void retryIfMissing();
  // Whether an installation is running now.
  static bool installing();

  // Where the helper may live, in order: "zelk" beside this program's executable (or beside
  // argv[0] when /proc/self/exe can't be read), then the two application-bundle locations.
  static std::vector<std::string> helperCandidates();
  // The first candidate that is an executable regular file.
  static std::optional<std::string> helperURL();
  // The support directory followed by "floor-7b.sock" for model "7b", else "floor-3b.sock".
  static std::string socketPath(const std::optional<std::string>& model);

  // A connection to this judge's helper, starting the helper (one starter across processes, by
  // the ".lock" file beside the socket) and waiting up to `wait` for it to serve.
  std::optional<int> connectOrStart(std::chrono::milliseconds wait) const;
  // A connected Unix-domain stream socket to path (its first 103 bytes); nullopt on failure.
  static std::optional<int> connect(const std::string& path);
  // Starts executable with [executable] + args in a new session, stdio on /dev/null, this
  // process's environment and no other descriptors; leaves no child behind to reap. False when
  // the program could not be started.
  static bool spawnDetached(const std::string& executable, const std::vector<std::string>& args);
  // The same; *exitWatch then owns a descriptor that reads end of file once the program has
  // exited (it holds the other end and never uses it), so that a helper that cannot serve (no
  // judge configured) is not waited for.
  static bool spawnDetached(const std::string& executable, const std::vector<std::string>& args,
                            int* exitWatch);
  // The bytes before the first line feed, as UTF-8; nullopt when none arrives in time, the
  // stream ends or fails first, the line is not valid UTF-8 or grows past kMaxReplyBytes.
  static std::optional<std::string> readLine(int socket, std::chrono::milliseconds timeout);

  // A verdict line is a few words; more than this without a line feed is no reply.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

  // Replaces the setup; also forgets that a missing helper was already reported.
  static void setSetupForTesting(Setup setup);

 private:
  std::optional<std::string> model_;
};

}  // namespace zelk
