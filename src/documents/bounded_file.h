// The one way a user's file is opened and read: without blocking, regular files only, and never
// more than a size limit plus one byte, so that a pipe, a device or a file that keeps growing can
// neither stall a call nor fill the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace zelk::documents {

// Not thread-safe: one reader per thread.
class BoundedFile {
 public:
  // Opens path for reading with a limit of limitMB megabytes (FileLimit::kMB bytes each). The
  // open never waits (a FIFO without a writer, a device); the descriptor is then made blocking
  // again for the reads. Throws DocumentParser::ParseError::notRegularFile for anything but a
  // regular file (a link is followed), ParseError::fileTooLarge when the file's size is already
  // over the limit, and std::system_error with the file system's error when it can't be opened.
  BoundedFile(const std::string& path, int limitMB);
  // The same with FileLimit's limit for the path (50 MB for workbooks, 100 MB otherwise).
  explicit BoundedFile(const std::string& path);

  // Up to size bytes; 0 at the end of the file. Throws ParseError::fileTooLarge as soon as the
  // file has given more than the limit (it grew since it was opened), std::system_error on a
  // read error.
  size_t read(char* buffer, size_t size);
  // Fills the buffer unless the file ends first; the count read.
  size_t readFull(char* buffer, size_t size);
  // The rest of the file, within the limit.
  std::string readAll();

  int fd() const { return fd_.get(); }
  // The size when opened, in bytes.
  int64_t sizeAtOpen() const { return sizeAtOpen_; }
  int limitMB() const { return limitMB_; }
  // Hands the descriptor to a reader that closes it itself; this object no longer reads.
  int release() { return fd_.release(); }

 private:
  platform::UniqueFd fd_;
  int limitMB_;
  int64_t limitBytes_;
  int64_t sizeAtOpen_ = 0;
  int64_t given_ = 0;
};

// The whole file through BoundedFile with FileLimit's limit; throws like BoundedFile.
std::string readFileBounded(const std::string& path);

}  // namespace zelk::documents
