#include "documents/internal/zip_package.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "documents/file_limit.h"
#include "platform/paths.h"

namespace zelk::documents {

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

}  // namespace

bool isEncryptedOfficePackage(std::string_view head) {
  if (!head.starts_with(kCompoundFileSignature)) return false;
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
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
    if (!name || !std::strchr(name, '\\')) continue;
    std::string forward(name);
    std::replace(forward.begin(), forward.end(), '\\', '/');
    backslashed_.emplace(std::move(forward), static_cast<uint64_t>(i));
  }
}

int64_t ZipPackage::locate(const std::string& name) const {
  zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index >= 0 || backslashed_.empty()) return index;
  auto it = backslashed_.find(name);
  return it == backslashed_.end() ? -1 : static_cast<int64_t>(it->second);
}

std::unique_ptr<ZipPackage> ZipPackage::openFile(const std::string& path,
                                                 std::optional<int> limitMB) {
  std::optional<BoundedFile> file;
  try {
    file.emplace(path, limitMB.value_or(FileLimit::limitMB(path)));
  } catch (const std::system_error&) {
    return nullptr;
  }
  int error = 0;
  zip* archive = zip_fdopen(file->fd(), 0, &error);
  if (!archive) {
    // The descriptor is still ours and closes with the file.
    std::string head(kEncryptedHeadBytes, '\0');
    ssize_t n = ::pread(file->fd(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (isEncryptedOfficePackage(head)) {
      throwPasswordProtected(platform::lastPathComponent(path));
    }
    return nullptr;
  }
  file->release();
  return std::unique_ptr<ZipPackage>(new ZipPackage(archive, nullptr));
}

std::unique_ptr<ZipPackage> ZipPackage::openBytes(std::string_view bytes,
                                                  std::string_view shownName) {
  if (isEncryptedOfficePackage(bytes)) throwPasswordProtected(shownName);
  auto copy = std::make_unique<std::string>(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(copy->data(), copy->size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return nullptr;
  }
  return std::unique_ptr<ZipPackage>(new ZipPackage(archive, std::move(copy)));
}

ZipPackage::~ZipPackage() { zip_discard(archive_); }

std::vector<std::string> ZipPackage::entryNames() const {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0)) {
      names.emplace_back(name);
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
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) return Read::failed;
  // Closed on every way out, the sink's exceptions (a reader's refusal) included.
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) return Read::failed;
    if (n == 0) return Read::ok;
    if (!budget.take(static_cast<uint64_t>(n))) throwUnpackLimit(name, budget.limitMB());
    if (!sink(std::string_view(buffer, static_cast<size_t>(n)))) return Read::stopped;
  }
}

std::optional<std::string> ZipPackage::read(const std::string& name, UnpackBudget& budget) {
  std::string data;
  Read r = stream(name, budget, [&](std::string_view chunk) {
    data.append(chunk);
    return true;
  });
  if (r != Read::ok) return std::nullopt;
  return data;
}

}  // namespace zelk::documents
