/*
 * Builds base indexes on demand. indexCommand turns names into a list of bases without duplicates,
 * or takes all of them when no name is given. buildIndexes builds each base in turn with its own
 * Progress, passing IndexBuilder callbacks for documents read, passages embedded and pauses. The
 * stop token from InterruptWatch turns Ctrl-C into a cancellation: that ends the whole run, while
 * any other failure only marks the status and the loop moves on to the next base.
 */
#include "companion/index_command.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stop_token>

#include "companion/command_args.h"
#include "companion/interrupt_watch.h"
#include "dashboard/bases_file.h"
#include "embedding/embedder.h"
#include "indexing/index_builder.h"

namespace zelk::companion {

using dashboard::loadBases;
using dashboard::requireBase;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelp =
    "zelk index [NAME...]: build the indexes of the named bases now (all bases without a name)\n"
    "\n"
    "Documents unchanged since the last build are carried over, so a rebuild reads only what\n"
    "changed. Ctrl-C stops cleanly: bases already finished keep their new index, the one being\n"
    "built keeps its previous one and what was read so far, for the next build. Without the "
    "embedding model (zelk model install FOLDER) the\n"
    "index is keyword-only.\n";

// A terminal line redrawn more often than this flickers and costs more than it tells.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Plain output (a log, a pipe) gets one line per this share of the work.
constexpr int kPlainSteps = 10;
// The number of cells in the terminal bar, shared between '#' for work done and '-' for work left.
constexpr int kBarWidth = 24;

// Rounds and clamps negative values to zero. For example, 75.4 gives "1:15" and 3725 gives
// "1:02:05".
std::string clock(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// The progress of one base's build: documents read first, then passages embedded.
class Progress {
 public:
  Progress(std::string name, bool terminal) : name_(std::move(name)), terminal_(terminal) {}

  // The unit is compared by pointer, so each caller passes the same literal every time. A new unit
  // restarts the phase clock, so rate and time left cover only the current phase.
  void update(const char* unit, int64_t done, int64_t total) {
    Clock::time_point now = Clock::now();
    done_ = done;
    total_ = total;
    if (unit != unit_) {
      unit_ = unit;
      phaseStart_ = now;
      lastStep_ = -1;
    }
    if (terminal_) {
      // Redraws are throttled to one per 100 ms, except for the last one (done == total), which is
      // always drawn.
      if (done < total && now - lastDraw_ < kRedrawInterval) return;
      lastDraw_ = now;
      std::cout << "\r\x1b[K" << line(done, total, now) << std::flush;
      drawn_ = true;
      return;
    }
    // For example, 37 of 200 is step 1. A line is printed only when the step changes, so a phase
    // prints at most 11 lines (steps 0 to 10). A total of 0 counts as step 10.
    int step = total > 0 ? int(done * kPlainSteps / total) : kPlainSteps;
    if (step == lastStep_) return;
    lastStep_ = step;
    std::cout << line(done, total, now) << "\n" << std::flush;
  }

  // While a build steps aside for an AI app's search, its line says so.
  void pause(bool pausing) {
    // On a terminal the bar is only redrawn, and only once it has been drawn; plain output gets a
    // line when a pause starts and nothing when it ends.
    paused_ = pausing;
    if (!terminal_ && pausing) {
      std::cout << name_ << "  paused while an AI app searches\n" << std::flush;
    } else if (terminal_ && drawn_) {
      std::cout << "\r\x1b[K" << line(done_, total_, Clock::now()) << std::flush;
    }
  }

  // Ends the bar's line so that what follows starts on a fresh one.
  void finish() {
    // Clears the bar's line instead of ending it with a newline, so the summary that follows
    // overwrites the bar.
    if (drawn_) std::cout << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }

 private:
  // The rate appears only after half a second with some work done. For example, 300 of 1200 after
  // 30 s gives "10.0/s" and "1:30 left".
  std::string line(int64_t done, int64_t total, Clock::time_point now) const {
    std::string out = name_ + "  ";
    if (terminal_) {
      int filled = total > 0 ? int(done * kBarWidth / total) : kBarWidth;
      out += "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '-') +
             "]  ";
    }
    out += std::to_string(done) + "/" + std::to_string(total) + " " + unit_;
    double seconds = std::chrono::duration<double>(now - phaseStart_).count();
    if (done > 0 && seconds > 0.5) {
      double rate = double(done) / seconds;
      char text[32];
      std::snprintf(text, sizeof text, "  %.1f/s", rate);
      out += text;
      if (done < total) out += "  " + clock(double(total - done) / rate) + " left";
    }
    if (paused_) out += "  (paused while an AI app searches)";
    return out;
  }

  std::string name_;
  bool terminal_;
  const char* unit_ = "";
  Clock::time_point phaseStart_ = Clock::now();
  // Starts at the clock's epoch, so the very first update on a terminal always draws.
  Clock::time_point lastDraw_{};
  int lastStep_ = -1;
  bool drawn_ = false;
  bool paused_ = false;
  int64_t done_ = 0, total_ = 0;
};

}  // namespace

// stopInstead makes the first Ctrl-C request a stop on this token instead of ending the process.
int buildIndexes(const std::vector<Base>& bases) {
  std::stop_token stop = InterruptWatch::stopInstead();
  const bool terminal = ::isatty(1) == 1;
  std::vector<std::string> finished;
  int status = kExitOK;
  for (const Base& base : bases) {
    Progress progress(base.name, terminal);
    IndexBuilder::BuildOptions options;
    options.stop = stop;
    options.filesProgress = [&](size_t done, size_t total) {
      progress.update("documents", int64_t(done), int64_t(total));
    };
    Clock::time_point start = Clock::now();
    try {
      BaseIndex index = IndexBuilder().index(
          base, [&](int64_t done, int64_t total) { progress.update("passages", done, total); },
          [&](bool pausing) { progress.pause(pausing); }, options);
      progress.finish();
      size_t passages = 0;
      for (const auto& entry : index.entries) passages += entry.chunks.size();
      size_t skipped = index.skippedFiles ? index.skippedFiles->size() : 0;
      std::cout << base.name << ": " << index.entries.size() << " document"
                << (index.entries.size() == 1 ? "" : "s") << " indexed, " << skipped << " skipped, "
                << passages << " passages"
                << (index.vectorDimension ? "" : " (keyword-only: no embedding model)") << " in "
                << clock(std::chrono::duration<double>(Clock::now() - start).count()) << "\n";
      finished.push_back(base.name);
    } catch (const CancellationError&) {
      progress.finish();
      std::string done;
      for (const std::string& name : finished) done += (done.empty() ? "" : ", ") + name;
      std::cerr << "zelk: stopped; \"" << base.name << "\" keeps its previous index"
                << (done.empty() ? "" : " and " + done + " kept the new one")
                << "; what it read is kept, so zelk index again goes on from there\n";
      return kExitProblem;
    } catch (const std::exception& error) {
      progress.finish();
      std::cerr << "zelk: the index of \"" << base.name << "\" could not be built (" << error.what()
                << "); its previous index stays\n";
      status = kExitProblem;
    }
  }
  return status;
}

// Bases chosen twice, whether by the same name or by different names with the same id, are built
// once. An unknown name throws before any build starts.
int indexCommand(const std::vector<std::string>& words) {
  CommandArgs args(words, "zelk index");
  if (args.has("--help")) {
    std::cout << kHelp;
    return kExitOK;
  }
  std::vector<Base> all = loadBases();
  std::vector<Base> chosen;
  for (const std::string& name : args.positional()) {
    const Base& base = all[requireBase(all, name)];
    bool twice =
        std::any_of(chosen.begin(), chosen.end(), [&](const Base& b) { return b.id == base.id; });
    if (!twice) chosen.push_back(base);
  }
  // With no names every base is built in file order; the check that follows catches a bases.json
  // with no bases.
  if (args.positional().empty()) chosen = all;
  if (chosen.empty()) {
    throw problem("there are no bases to index; add one with: zelk bases add NAME FOLDER");
  }
  return buildIndexes(chosen);
}

}  // namespace zelk::companion
