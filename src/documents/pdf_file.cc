// The program's side of the PDF reader process: each PdfFile is one zelk-pdf-reader child,
// asked one thing at a time over a socket, and killed when the file's budget runs out, when the
// call is cancelled or when the PdfFile goes.
#include "documents/pdf_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "documents/internal/pdf_render.h"
#include "documents/internal/pdf_wire.h"
#include "platform/lazy_module.h"

extern char** environ;

namespace zelk::documents {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the reader looks at the cancellation question: a cancelled call stops
// its PDF work within this much.
constexpr std::chrono::milliseconds kCancelSlice{100};
constexpr const char* kReaderProgram = "zelk-pdf-reader";

class ReaderPdf final : public PdfFile {
 public:
  ReaderPdf(pid_t pid, int fd, std::shared_ptr<PdfBudget> budget)
      : pid_(pid), fd_(fd), budget_(std::move(budget)) {}
  ~ReaderPdf() override {
    ::close(fd_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Sends the document and reads the reader's first answer; false when it is no PDF.
  bool start(std::string_view bytes) {
    uint64_t size = bytes.size();
    if (!send(&size, sizeof size) || !send(bytes.data(), bytes.size())) return true;
    uint8_t isPdf = 0, locked = 0;
    int32_t pages = 0;
    if (!receive(&isPdf, 1)) return true;  // stopped: the caller sees why
    if (!isPdf) return false;
    if (!receive(&locked, 1) || !receive(&pages, sizeof pages)) return true;
    locked_ = locked != 0;
    pages_ = pages;
    return true;
  }

  bool isLocked() const override { return locked_; }
  int pageCount() const override { return stop_ == PdfStop::none ? pages_ : 0; }
  PdfStop stopped() const override { return stop_; }

  std::optional<std::string> layoutText(int page) override {
    if (!ask(wire::kLayout, page, 0)) return std::nullopt;
    uint64_t size = 0;
    if (!receive(&size, sizeof size) || size > (uint64_t(1) << 31)) return fail();
    std::string text(size, '\0');
    if (!receive(text.data(), size)) return std::nullopt;
    return text;
  }

  std::optional<Size> cropBox(int page) override {
    if (!ask(wire::kCropBox, page, 0)) return std::nullopt;
    Size box;
    if (!receive(&box.width, sizeof box.width) || !receive(&box.height, sizeof box.height)) {
      return std::nullopt;
    }
    return box;
  }

  void setMemoryBudget(uint64_t bytes) override { ask(wire::kMemory, 0, double(bytes)); }

  std::optional<bool> drawsOneColour(int page, double scale) override {
    uint8_t blank = 0;
    if (!ask(wire::kBlank, page, scale) || !receive(&blank, 1)) return false;
    return blank != 0;
  }

  std::optional<RGBImage> draw(int page, double scale) override {
    if (!ask(wire::kDraw, page, scale)) return std::nullopt;
    int32_t head[3];
    if (!receive(head, sizeof head)) return std::nullopt;
    if (head[0] <= 0 || head[1] <= 0 ||
        double(head[0]) * double(head[1]) > kMaxRenderPixels * 1.01) {
      return fail();
    }
    RGBImage image;
    image.width = head[0];
    image.height = head[1];
    image.dpi = head[2];
    image.bytesPerRow = 3 * image.width;
    size_t bytes = size_t(image.bytesPerRow) * size_t(image.height);
    std::shared_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytes]);
    if (!pixels) return fail();
    if (!receive(pixels.get(), bytes)) return std::nullopt;
    image.pixels = std::shared_ptr<const uint8_t>(pixels, pixels.get());
    return image;
  }

 private:
  std::nullopt_t fail(PdfStop why = PdfStop::failed) {
    if (stop_ == PdfStop::none) {
      stop_ = why;
      ::kill(pid_, SIGKILL);
    }
    return std::nullopt;
  }

  // Sends one request; false (and nothing to read) once stopped. The answer's ok byte is read
  // here too: false when the page could not be had.
  bool ask(char op, int32_t page, double scale) {
    if (stop_ != PdfStop::none) return false;
    char request[1 + sizeof page + sizeof scale];
    request[0] = op;
    std::memcpy(request + 1, &page, sizeof page);
    std::memcpy(request + 1 + sizeof page, &scale, sizeof scale);
    uint8_t ok = 0;
    return send(request, sizeof request) && receive(&ok, 1) && ok;
  }

  bool send(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::send(fd_, at, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        died();
        return false;
      }
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads exactly size bytes, waiting at most for the budget's time left and stopping when the
  // call is cancelled; the time waited is taken from the budget.
  bool receive(void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
      if (stop_ != PdfStop::none) return false;
      if (budget_->cancelled && budget_->cancelled()) {
        fail(PdfStop::cancelled);
        return false;
      }
      int64_t left = budget_->nanosecondsLeft.load();
      if (left <= 0) {
        fail(PdfStop::timeBudget);
        return false;
      }
      auto slice = std::min<int64_t>(left / 1'000'000 + 1, kCancelSlice.count());
      pollfd p{fd_, POLLIN, 0};
      Clock::time_point began = Clock::now();
      int ready = ::poll(&p, 1, static_cast<int>(slice));
      budget_->nanosecondsLeft -=
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      ssize_t n = ::recv(fd_, at, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        died();
        return false;
      }
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // The reader went away by itself: its exit says why.
  void died() {
    if (stop_ != PdfStop::none) return;
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = done == pid_;
    stop_ = PdfStop::failed;
    if (!reaped_) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == wire::kOutOfMemory) {
      stop_ = PdfStop::memoryBudget;
    } else if (WIFSIGNALED(status)) {
      // poppler aborts when an allocation fails; the processor-time limit sends SIGXCPU.
      if (WTERMSIG(status) == SIGABRT) stop_ = PdfStop::memoryBudget;
      if (WTERMSIG(status) == SIGXCPU) stop_ = PdfStop::timeBudget;
    }
  }

  pid_t pid_;
  int fd_;
  std::shared_ptr<PdfBudget> budget_;
  bool reaped_ = false;
  bool locked_ = false;
  int pages_ = 0;
  PdfStop stop_ = PdfStop::none;
};

// A reader process on one end of a socket pair; the other end is returned in *fd.
pid_t spawnReader(const std::string& program, const PdfBudget& budget, int* fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kPdfTimeBudget).count();
  uint64_t share = budget.memoryBytes / uint64_t(std::max(1, budget.readers.load()));
  std::vector<std::string> args = {program, std::to_string(share), std::to_string(seconds + 1),
                                   std::to_string(::getpid())};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (error != 0) {
    ::close(pair[0]);
    return -1;
  }
  *fd = pair[0];
  return pid;
}

}  // namespace

std::string pdfStopReason(PdfStop why) {
  switch (why) {
    case PdfStop::timeBudget:
      return "reading it took longer than " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(kPdfTimeBudget).count()) +
             " seconds, the most zelk gives one PDF";
    case PdfStop::memoryBudget:
      return "reading it needed more than " + std::to_string(kPdfMemoryBudget >> 30) +
             " GB of memory, the most zelk gives one PDF";
    default:
      return "zelk's PDF reader stopped on it";
  }
}

std::unique_ptr<PdfFile> openPdf(std::string_view bytes, std::shared_ptr<PdfBudget> budget) {
  static const std::optional<std::string> program = platform::besideProgram(kReaderProgram);
  if (!program) {
    throw PdfReaderMissing(std::string("zelk's PDF reader ") + kReaderProgram +
                           " is missing beside the program");
  }
  int fd = -1;
  pid_t pid = spawnReader(*program, *budget, &fd);
  if (pid < 0) {
    throw PdfReaderMissing(std::string("zelk's PDF reader ") + *program + " could not be started");
  }
  auto doc = std::make_unique<ReaderPdf>(pid, fd, std::move(budget));
  if (!doc->start(bytes)) return nullptr;
  return doc;
}

std::unique_ptr<PdfFile> openPdf(std::string_view bytes) {
  return openPdf(bytes, std::make_shared<PdfBudget>());
}

}  // namespace zelk::documents
