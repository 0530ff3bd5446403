/*
 * Opens Office zip packages from a file or from bytes through libzip, which is loaded on first use
 * with dlopen, and reads entries by name under an unpack budget. When a package fails to open, its
 * head is searched for the mark of a password-protected document, so the caller gets a clear
 * failure instead of nullptr. Names stored with backslashes are also found with forward slashes.
 * stream charges each chunk to the budget before handing it to a sink.
 */
#include "documents/internal/zip_package.h"

#include <dlfcn.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "platform/paths.h"

namespace zelk::documents {

// Throws a parse failure that names the entry and the limit in megabytes; stream calls it when the
// budget refuses a chunk.
void throwUnpackLimit(const std::string& entry, int limitMB) {
  throw DocumentParser::ParseError::parseFailure(
      entry + " unpacks past zelk's " + std::to_string(limitMB) +
      " MB limit for the unpacked parts of one document");
}

namespace {

constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// The directory of a password-protected package names its "EncryptedPackage" stream (UTF-16) in
// the file's first sectors; this much of the head is searched.
constexpr size_t kEncryptedHeadBytes = 1 << 20;

[[noreturn]] void throwPasswordProtected(std::string_view shownName) {
  std::string name = shownName.empty() ? std::string("This file") : std::string(shownName);
  throw DocumentParser::ParseError::parseFailure(
      name +
      " is password-protected, so zelk can't read it. Save an unprotected copy and try "
      "again.");
}

// libzip is opened with dlopen on the first Office package: it brings libcrypto, whose
// references to itself are most of what the loader would otherwise bind at every start, and many
// sessions never read a package.
struct LibZip {
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_fini) errorFini = nullptr;
  decltype(&::zip_error_init) errorInit = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_fopen_index) fopenIndex = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_get_name) getName = nullptr;
  decltype(&::zip_get_num_entries) getNumEntries = nullptr;
  decltype(&::zip_name_locate) nameLocate = nullptr;
  decltype(&::zip_open_from_source) openFromSource = nullptr;
  decltype(&::zip_source_buffer_create) sourceBufferCreate = nullptr;
  decltype(&::zip_source_free) sourceFree = nullptr;
};

template <typename F>
bool lookUp(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

// The library, or a read failure naming what to install.
const LibZip& libzip() {
  static LibZip z;
  static std::string problem;
  static std::once_flag once;
  // call_once loads the library once per process, and problem is kept, so every later call
  // rethrows the same failure instead of retrying dlopen.
  std::call_once(once, [] {
    void* handle = dlopen("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      problem = "zelk needs libzip to read Office files; install the libzip4 package";
      return;
    }
    // The && chain stops at the first missing symbol; problem is then set, so the partly filled
    // table is never returned.
    bool ok =
        lookUp(handle, "zip_discard", z.discard) && lookUp(handle, "zip_error_fini", z.errorFini) &&
        lookUp(handle, "zip_error_init", z.errorInit) && lookUp(handle, "zip_fclose", z.fclose) &&
        lookUp(handle, "zip_fdopen", z.fdopen) && lookUp(handle, "zip_fopen_index", z.fopenIndex) &&
        lookUp(handle, "zip_fread", z.fread) && lookUp(handle, "zip_get_name", z.getName) &&
        lookUp(handle, "zip_get_num_entries", z.getNumEntries) &&
        lookUp(handle, "zip_name_locate", z.nameLocate) &&
        lookUp(handle, "zip_open_from_source", z.openFromSource) &&
        lookUp(handle, "zip_source_buffer_create", z.sourceBufferCreate) &&
        lookUp(handle, "zip_source_free", z.sourceFree);
    if (!ok) problem = "the installed libzip lacks functions zelk needs to read Office files";
  });
  if (!problem.empty()) throw DocumentParser::ParseError::parseFailure(problem);
  return z;
}

}  // namespace

bool isEncryptedOfficePackage(std::string_view head) {
  // Only a compound file can carry the stream, so a zip package fails here at once.
  if (!head.starts_with(kCompoundFileSignature)) return false;
  // Built once: each ASCII letter is followed by a zero byte, which is the name in UTF-16
  // little-endian as it lies in the directory.
  static const std::string kName = [] {
    std::string utf16;
    for (char c : std::string_view("EncryptedPackage")) {
      utf16.push_back(c);
      utf16.push_back('\0');
    }
    return utf16;
  }();
  return head.substr(0, kEncryptedHeadBytes).find(kName) != std::string_view::npos;
}

ZipPackage::ZipPackage(zip* archive, std::unique_ptr<std::string> bytes)
    : archive_(archive), bytes_(std::move(bytes)) {
  // Names holding backslashes are indexed once under their forward-slash form, so locate finds
  // word\document.xml when asked for word/document.xml.
  zip_int64_t count = libzip().getNumEntries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = libzip().getName(archive_, static_cast<zip_uint64_t>(i), 0);
    if (!name || !std::strchr(name, '\\')) continue;
    std::string forward(name);
    std::replace(forward.begin(), forward.end(), '\\', '/');
    backslashed_.emplace(std::move(forward), static_cast<uint64_t>(i));
  }
}

int64_t ZipPackage::locate(const std::string& name) const {
  zip_int64_t index = libzip().nameLocate(archive_, name.c_str(), 0);
  // The exact name wins; the backslash map is tried only when libzip finds no match and the
  // package has such names.
  if (index >= 0 || backslashed_.empty()) return index;
  auto it = backslashed_.find(name);
  return it == backslashed_.end() ? -1 : static_cast<int64_t>(it->second);
}

std::unique_ptr<ZipPackage> ZipPackage::openFile(const std::string& path,
                                                 std::optional<int> limitMB) {
  std::optional<BoundedFile> file;
  try {
    // An explicit limit overrides the per-path one; a system_error from opening or bounding the
    // file yields nullptr.
    file.emplace(path, limitMB.value_or(FileLimit::limitMB(path)));
  } catch (const std::system_error&) {
    return nullptr;
  }
  int error = 0;
  zip* archive = libzip().fdopen(file->fd(), 0, &error);
  if (!archive) {
    // The descriptor is still ours and closes with the file.
    std::string head(kEncryptedHeadBytes, '\0');
    // pread at offset 0 leaves the descriptor's position alone; a failed read leaves an empty
    // head, which is not a compound file.
    ssize_t n = ::pread(file->fd(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (isEncryptedOfficePackage(head)) {
      throwPasswordProtected(platform::lastPathComponent(path));
    }
    return nullptr;
  }
  // The descriptor is released from file only after fdopen succeeded; on the failure paths above
  // it closes with file.
  file->release();
  return std::unique_ptr<ZipPackage>(new ZipPackage(archive, nullptr));
}

std::unique_ptr<ZipPackage> ZipPackage::openBytes(std::string_view bytes,
                                                  std::string_view shownName) {
  if (isEncryptedOfficePackage(bytes)) throwPasswordProtected(shownName);
  // libzip reads straight from this copy (the 0 tells it not to free the buffer), so the package
  // keeps it in bytes_ for the archive's lifetime.
  auto copy = std::make_unique<std::string>(bytes);
  zip_error_t error;
  libzip().errorInit(&error);
  zip_source_t* source = libzip().sourceBufferCreate(copy->data(), copy->size(), 0, &error);
  if (!source) {
    libzip().errorFini(&error);
    return nullptr;
  }
  zip* archive = libzip().openFromSource(source, ZIP_RDONLY, &error);
  libzip().errorFini(&error);
  if (!archive) {
    // A failed open leaves the source with the caller to free; on success the archive owns it.
    libzip().sourceFree(source);
    return nullptr;
  }
  return std::unique_ptr<ZipPackage>(new ZipPackage(archive, std::move(copy)));
}

ZipPackage::~ZipPackage() { libzip().discard(archive_); }

std::vector<std::string> ZipPackage::entryNames() const {
  std::vector<std::string> names;
  zip_int64_t count = libzip().getNumEntries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* name = libzip().getName(archive_, static_cast<zip_uint64_t>(i), 0)) {
      names.emplace_back(name);
      // Backslashes become forward slashes, matching the keys locate falls back to; entries whose
      // name is null are skipped.
      std::replace(names.back().begin(), names.back().end(), '\\', '/');
    }
  }
  return names;
}

bool ZipPackage::contains(const std::string& name) const { return locate(name) >= 0; }

ZipPackage::Read ZipPackage::stream(const std::string& name, UnpackBudget& budget,
                                    const std::function<bool(std::string_view)>& sink) {
  int64_t index = locate(name);
  if (index < 0) return Read::failed;
  zip_file_t* file = libzip().fopenIndex(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) return Read::failed;
  // Closed on every way out, the sink's exceptions (a reader's refusal) included.
  struct Closer {
    zip_file_t* file;
    ~Closer() { libzip().fclose(file); }
  } closer{file};
  char buffer[65536];
  for (;;) {
    zip_int64_t n = libzip().fread(file, buffer, sizeof buffer);
    if (n < 0) return Read::failed;
    if (n == 0) return Read::ok;
    // The budget is charged before the sink sees the chunk, so no byte past the limit reaches a
    // reader; a refusal throws rather than returning failed.
    if (!budget.take(static_cast<uint64_t>(n))) throwUnpackLimit(name, budget.limitMB());
    // A sink returning false ends the read early as stopped, and the chunks before it were already
    // delivered.
    if (!sink(std::string_view(buffer, static_cast<size_t>(n)))) return Read::stopped;
  }
}

std::optional<std::string> ZipPackage::read(const std::string& name, UnpackBudget& budget) {
  std::string data;
  Read r = stream(name, budget, [&](std::string_view chunk) {
    data.append(chunk);
    return true;
  });
  // Any failed read gives nullopt, never a partial entry; this sink never stops, so stopped cannot
  // occur.
  if (r != Read::ok) return std::nullopt;
  return data;
}

}  // namespace zelk::documents
