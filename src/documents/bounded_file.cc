/*
 * Opens a user's file without waiting, refuses anything but a regular file or one already over its
 * limit, and then reads it in blocking mode while counting every byte it gives. The running count,
 * not the size at open, decides when the limit is passed. A file that grows after the check
 * therefore still throws fileTooLarge on the read that crosses the limit.
 */
#include "documents/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "platform/paths.h"

namespace zelk::documents {
namespace {

// Names the file's type for the refusal message; a type that none of the tests match is called a
// special file.
std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

BoundedFile::BoundedFile(const std::string& path) : BoundedFile(path, FileLimit::limitMB(path)) {}

// O_NONBLOCK: opening a FIFO for reading waits for a writer, and some devices wait too.
BoundedFile::BoundedFile(const std::string& path, int limitMB)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
      limitMB_(limitMB),
      limitBytes_(static_cast<int64_t>(limitMB) * FileLimit::kMB) {
  const std::string name = platform::lastPathComponent(path);
  if (fd_.get() < 0)
    throw std::system_error(errno, std::generic_category(), "Could not open " + name);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not read " + name);
  }
  if (!S_ISREG(st.st_mode))
    throw DocumentParser::ParseError::notRegularFile(name, kindOf(st.st_mode));
  sizeAtOpen_ = static_cast<int64_t>(st.st_size);
  // Checked before any read, so an oversized file costs no reads at all.
  if (sizeAtOpen_ > limitBytes_)
    throw DocumentParser::ParseError::fileTooLarge(sizeAtOpen_, limitMB_);
  // The non-blocking flag was wanted for the open only; it is cleared so that the reads behave as
  // ordinary blocking reads.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not read " + name);
  }
}

size_t BoundedFile::read(char* buffer, size_t size) {
  // Never ask for more than one byte past the limit: that byte is enough to know it was passed.
  if (size == 0) return 0;
  // given_ never exceeds limitBytes_ here, because crossing it throws, so the clamp is at least 1.
  // With a 10-byte limit and 8 bytes given, a 65536-byte request asks for 3; receiving all 3 makes
  // given_ 11 and throws.
  size =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), limitBytes_ + 1 - given_));
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Could not read the file");
    }
    given_ += n;
    if (given_ > limitBytes_) throw DocumentParser::ParseError::fileTooLarge(given_, limitMB_);
    return static_cast<size_t>(n);
  }
}

size_t BoundedFile::readFull(char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    size_t n = read(buffer + got, size - got);
    // A zero-length read is the end of the file, so a count below size means the file ended first.
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::string BoundedFile::readAll() {
  std::string data;
  // The size at open is a hint only: the file may have shrunk or grown since.
  data.reserve(static_cast<size_t>(std::min(sizeAtOpen_, limitBytes_)) + 1);
  char buffer[65536];
  for (;;) {
    size_t n = read(buffer, sizeof buffer);
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

std::string readFileBounded(const std::string& path) { return BoundedFile(path).readAll(); }

}  // namespace zelk::documents
