// zelk-pdf-reader: the process that does poppler's work for one document, under the limits the
// program gives it (internal/pdf_wire.h has the messages). Not meant to be run by hand.
// Usage: zelk-pdf-reader MEMORY_BYTES CPU_SECONDS PARENT_PID, with the socket on standard input.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "documents/internal/pdf_render.h"
#include "documents/internal/pdf_wire.h"
#include "documents/internal/poppler_pdf.h"

namespace {

using zelk::documents::PdfFile;
namespace wire = zelk::documents::wire;

bool readAll(void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(0, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(0, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

template <typename T>
bool put(T value) {
  return writeAll(&value, sizeof value);
}

// The address space in use now, in bytes.
uint64_t addressSpace() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  int got = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  return got == 1 ? pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void limit(int resource, uint64_t value) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur <= value) return;
  now.rlim_cur = static_cast<rlim_t>(value);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_cur > now.rlim_max) now.rlim_cur = now.rlim_max;
  ::setrlimit(resource, &now);
}

// The address space in use once the document was in (memory budgets count growth from here),
// and the limit this process was started with, which no budget goes past.
uint64_t baseline = 0;
rlim_t inherited = RLIM_INFINITY;

// Sets the soft address-space limit to the baseline plus the budget (lowering it below what is in
// use only stops further growth; raising it again is allowed).
void setMemoryBudget(uint64_t bytes) {
#if !defined(__SANITIZE_ADDRESS__)  // its shadow memory is terabytes of address space
  rlimit now{};
  if (::getrlimit(RLIMIT_AS, &now) != 0) return;
  now.rlim_cur = static_cast<rlim_t>(baseline + bytes);
  if (inherited != RLIM_INFINITY && now.rlim_cur > inherited) now.rlim_cur = inherited;
  ::setrlimit(RLIMIT_AS, &now);
#else
  (void)bytes;
#endif
}

// Answers requests until the program closes its end. False when an answer could not be sent.
bool serve(PdfFile& doc) {
  for (;;) {
    char request[1 + sizeof(int32_t) + sizeof(double)];
    if (!readAll(request, sizeof request)) return true;
    int32_t page;
    double scale;
    std::memcpy(&page, request + 1, sizeof page);
    std::memcpy(&scale, request + 1 + sizeof page, sizeof scale);
    switch (request[0]) {
      case wire::kLayout: {
        std::optional<std::string> text = doc.layoutText(page);
        if (!put<uint8_t>(text ? 1 : 0)) return false;
        if (text && (!put<uint64_t>(text->size()) || !writeAll(text->data(), text->size()))) {
          return false;
        }
        break;
      }
      case wire::kCropBox: {
        std::optional<PdfFile::Size> box = doc.cropBox(page);
        if (!put<uint8_t>(box ? 1 : 0)) return false;
        if (box && (!put(box->width) || !put(box->height))) return false;
        break;
      }
      case wire::kDraw: {
        std::optional<zelk::RGBImage> image = doc.draw(page, scale);
        if (!put<uint8_t>(image ? 1 : 0)) return false;
        if (!image) break;
        int32_t head[3] = {image->width, image->height, image->dpi};
        if (!writeAll(head, sizeof head)) return false;
        const uint8_t* pixels = image->pixels.get();
        for (int y = 0; y < image->height; ++y) {
          if (!writeAll(pixels + size_t(y) * size_t(image->bytesPerRow),
                        3 * size_t(image->width))) {
            return false;
          }
        }
        break;
      }
      case wire::kMemory:
        setMemoryBudget(static_cast<uint64_t>(scale));
        if (!put<uint8_t>(1)) return false;
        break;
      case wire::kBlank: {
        // Settled here: the probe image never crosses the socket.
        bool blank = zelk::documents::drawsBlank(doc, page, scale);
        if (!put<uint8_t>(1) || !put<uint8_t>(blank ? 1 : 0)) return false;
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "zelk-pdf-reader is started by zelk-mcp, not by hand\n");
    return 2;
  }
  // Never outlive the program, even while poppler is busy.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::strtol(argv[3], nullptr, 10))) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  limit(RLIMIT_CORE, 0);
  // A failed allocation ends the process with a status the program reads as "out of memory".
  std::set_new_handler([] { ::_exit(wire::kOutOfMemory); });

  uint64_t size = 0;
  if (!readAll(&size, sizeof size) || size > (uint64_t(1) << 31)) return 1;
  std::string bytes(size, '\0');
  if (!readAll(bytes.data(), size)) return 1;

  // The budgets start now that the document is in: memory as growth over what is in use, and
  // processor time as a backstop to the program's own clock.
  baseline = addressSpace();
  if (rlimit start{}; ::getrlimit(RLIMIT_AS, &start) == 0) inherited = start.rlim_cur;
  setMemoryBudget(std::strtoull(argv[1], nullptr, 10));
  limit(RLIMIT_CPU, std::strtoull(argv[2], nullptr, 10));

  std::unique_ptr<PdfFile> doc = zelk::documents::openPoppler(bytes.data(), bytes.size());
  if (!put<uint8_t>(doc ? 1 : 0)) return 1;
  if (!doc) return 0;
  // A locked document has no pages to count (poppler fails if asked).
  bool locked = doc->isLocked();
  if (!put<uint8_t>(locked ? 1 : 0) || !put<int32_t>(locked ? 0 : doc->pageCount())) return 1;
  return serve(*doc) ? 0 : 1;
}
