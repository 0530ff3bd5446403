/*
 * Keeps each base's index in the indexes folder as {id}.json, beside the raw float files {id}.vec
 * and {id}.place, a {id}.summary.json and a {id}.indexing progress marker. load and
 * cachedFlatVectors share one cache keyed by base ID under cacheLock_. A decoded index is reused
 * while the JSON file's stamp (nanosecond mtime, size, inode) is unchanged, and flat vectors are
 * reused only with that same index object. save writes every new file under a .new name and
 * flushes it to disk; it then renames the files into place, drops the cache entry and rewrites the
 * summary.
 */
#include "index/base_indexer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "index/index_checksum.h"
#include "json/json_value.h"
#include "platform/atomic_file.h"
#include "platform/iso_date.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace zelk {
namespace {

// A file replaced by rename gets a new inode, so its stamp differs even when size and time match.
// An mtime of 1 s and 5 ns reads as 1000000005.
FileStamp stampOf(const struct stat& st) {
  return {int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size),
          uint64_t(st.st_ino)};
}

using Fd = platform::UniqueFd;

bool readExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended early, for instance because it shrank after fstat; that
    // fails rather than leaving part of the buffer unfilled.
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A whole file with the stamp of what was read (taken from the open file, so the two agree).
std::optional<std::string> readWithStamp(const std::string& path, FileStamp& stamp) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  // Directories and other non-regular files read as absent.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  stamp = stampOf(st);
  std::string data(size_t(st.st_size), '\0');
  if (!readExactly(fd.get(), data.data(), data.size())) return std::nullopt;
  return data;
}

std::string errorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes the floats of the vectors into path (created or truncated) and flushes them to disk.
// Returns the checksum of the bytes written. Throws IndexSaveError; the file is removed then.
std::string writeFloats(const std::vector<std::vector<float>>& vectors, const std::string& path) {
  // The floats are written in memory byte order with no header, one vector after another. The
  // checksum is fed the same bytes in the same order, so it equals what VectorStore::read computes
  // over the whole file.
  Fd fd(platform::openPrivateFile(path, O_WRONLY | O_TRUNC));
  if (fd.get() < 0) throw IndexSaveError(errorText("cannot create", path));
  IndexChecksum sum;
  std::vector<char> buffer;
  buffer.reserve(1 << 20);
  auto flush = [&] {
    if (!writeAll(fd.get(), buffer.data(), buffer.size())) {
      std::string message = errorText("cannot write", path);
      ::unlink(path.c_str());
      throw IndexSaveError(message);
    }
    buffer.clear();
  };
  for (const auto& v : vectors) {
    const char* bytes = reinterpret_cast<const char*>(v.data());
    size_t size = v.size() * sizeof(float);
    sum.update(bytes, size);
    buffer.insert(buffer.end(), bytes, bytes + size);
    // The buffer is written out once it reaches 1 MiB, so memory stays near one buffer plus one
    // vector.
    if (buffer.size() >= (1 << 20)) flush();
  }
  flush();
  // close is checked too, since a write error can surface only there; either failure removes the
  // file.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    std::string message = errorText("cannot write", path);
    ::unlink(path.c_str());
    throw IndexSaveError(message);
  }
  return sum.text();
}

void writeTextDurably(const std::string& path, const std::string& text) {
  Fd fd(platform::openPrivateFile(path, O_WRONLY | O_TRUNC));
  if (fd.get() < 0) throw IndexSaveError(errorText("cannot create", path));
  if (!writeAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0) {
    std::string message = errorText("cannot write", path);
    ::unlink(path.c_str());
    throw IndexSaveError(message);
  }
}

void syncDirectory(const std::string& dir) {
  // Makes the renames durable; a folder that cannot be opened is passed over silently.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

bool allOfLength(const std::vector<std::vector<float>>& vectors, size_t d) {
  // An empty list counts as matching.
  for (const auto& v : vectors) {
    if (v.size() != d) return false;
  }
  return true;
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st;
  // stat follows links; a missing file gives nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<VectorStore::Read> VectorStore::read(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Read out;
  out.stamp = stampOf(st);
  // For example, a 1538-byte file gives 384 floats, and the remaining 2 bytes are read into tail
  // below; rest is always less than sizeof(float).
  size_t count = size_t(st.st_size) / sizeof(float);
  try {
    // For a file too large to hold, the failed allocation reads as absent instead of throwing.
    out.floats.resize(count);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  char* bytes = reinterpret_cast<char*>(out.floats.data());
  if (!readExactly(fd.get(), bytes, count * sizeof(float))) return std::nullopt;
  IndexChecksum sum;
  sum.update(bytes, count * sizeof(float));
  // The checksum covers the whole file, a stray remainder included.
  size_t rest = size_t(st.st_size) - count * sizeof(float);
  if (rest > 0) {
    char tail[4];
    if (!readExactly(fd.get(), tail, rest)) return std::nullopt;
    sum.update(tail, rest);
  }
  out.checksum = sum.text();
  return out;
}

void VectorStore::write(const std::vector<std::vector<float>>& vectors, const std::string& path) {
  // The pid in the temporary name keeps two processes saving the same path from sharing one
  // temporary. rename then swaps the file in one step, so a reader sees either the old file or the
  // new one.
  std::string temp = path + ".tmp-" + std::to_string(::getpid());
  writeFloats(vectors, temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string message = errorText("cannot replace", path);
    ::unlink(temp.c_str());
    throw IndexSaveError(message);
  }
}

BaseIndexer& BaseIndexer::shared() {
  // Never destroyed, so the indexer stays usable while the process exits.
  static BaseIndexer* instance = new BaseIndexer(platform::indexesDir());  // lives with the process
  return *instance;
}

namespace {

// A save writes its temporaries within seconds; one older than this was left by a process that
// was killed mid-save, and holds clear text of the user's documents that no later save removes.
constexpr int64_t kStaleTemporarySeconds = 600;

// ".{name}.XXXXXX" of an atomic write, or "{id}.{ext}.new" of an index save.
bool isSaveTemporary(std::string_view name) {
  // Every name ending in .new counts. Otherwise the name needs at least 9 characters: a leading
  // dot, a dot seven from the end and six alphanumerics after it. In ".abc.json.Xy12Z9" (16
  // characters) that dot is at index 9.
  if (name.ends_with(".new")) return true;
  if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes what a killed save left in the folder. Another process may be saving right now: only
// temporaries past the age a save takes are removed.
void removeStaleTemporaries(const std::string& dir) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // Errors go into ec and are ignored: an unreadable folder or a vanished file is simply skipped.
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = item.path().filename().string();
    if (!isSaveTemporary(name) || !item.is_regular_file(ec)) continue;
    auto age = now - item.last_write_time(ec);
    // A temporary younger than 600 seconds may belong to another process's save in progress, so it
    // stays.
    if (ec || age < std::chrono::seconds(kStaleTemporarySeconds)) continue;
    std::filesystem::remove(item.path(), ec);
  }
}

}  // namespace

BaseIndexer::BaseIndexer(std::string indexesDir) : indexesURL_(std::move(indexesDir)) {
  // Runs once for the shared indexer, so stale temporaries are swept when it is first used.
  platform::createDirectories(indexesURL_);
  removeStaleTemporaries(indexesURL_);
}

std::string BaseIndexer::fileURL(const std::string& baseID, const std::string& suffix) const {
  return platform::joinPath(indexesURL_, baseID + suffix);
}

std::shared_ptr<const BaseIndex> BaseIndexer::load(const std::string& baseID) {
  std::string path = fileURL(baseID, ".json");
  std::optional<FileStamp> stamp = fileStamp(path);
  // This stamp only decides a cache hit. When stat fails nothing is cached, though the read below
  // is still tried.
  if (stamp) {
    std::lock_guard<std::mutex> hold(cacheLock_);
    auto it = cache_.find(baseID);
    if (it != cache_.end() && it->second.indexModified == *stamp) return it->second.index;
  }
  FileStamp readStamp;
  // The cache keeps the stamp of the bytes actually read. If the file was replaced between the
  // stat above and this open, the cached stamp still matches the version decoded.
  auto text = readWithStamp(path, readStamp);
  if (!text) return nullptr;
  auto decoded = BaseIndex::decode(*text);
  // Frees the raw JSON text so that only the decoded index stays in memory.
  text.reset();
  if (!decoded) return nullptr;
  auto index = std::make_shared<const BaseIndex>(std::move(*decoded));
  if (stamp) {
    std::lock_guard<std::mutex> hold(cacheLock_);
    Cached& record = cache_[baseID];
    // Resetting the whole record drops the flat vectors and refusal kept for the previous index
    // object.
    record = Cached{};
    record.index = index;
    record.indexModified = readStamp;
  }
  return index;
}

std::shared_ptr<const std::vector<float>> BaseIndexer::cachedFlatVectors(
    const std::string& baseID, std::shared_ptr<const BaseIndex> index) {
  // A caller may pass the index it already holds, so that the vectors returned are checked against
  // that same index.
  if (!index) index = load(baseID);
  if (!index || !index->hasEmbeddings()) return nullptr;
  std::string path = fileURL(baseID, ".vec");
  std::optional<FileStamp> stamp = fileStamp(path);
  if (!stamp) return nullptr;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    auto it = cache_.find(baseID);
    // A cached result counts only for the same index object; a reloaded index forces the vectors
    // to be read again.
    if (it != cache_.end() && it->second.index == index) {
      if (it->second.flat && it->second.flatModified == stamp) return it->second.flat;
      // A vectors file that did not belong is remembered by its stamp, so it is not read again
      // until it changes.
      if (it->second.flatRefused == stamp) return nullptr;
    }
  }
  auto read = VectorStore::read(path);
  if (!read) return nullptr;
  // For example, dimension 384 and 1000 chunks need exactly 384000 floats. The checksum is
  // compared only when the index carries one, and indexes the desktop app writes do not.
  bool belongs = read->floats.size() == size_t(*index->vectorDimension) * index->totalChunks() &&
                 (!index->vectorsChecksum || *index->vectorsChecksum == read->checksum);
  std::shared_ptr<const std::vector<float>> flat;
  if (belongs) flat = std::make_shared<const std::vector<float>>(std::move(read->floats));
  std::lock_guard<std::mutex> hold(cacheLock_);
  auto it = cache_.find(baseID);
  // The result is stored only if the cache still holds this index; otherwise it is returned
  // without caching. The stamp kept is the one taken from the open file.
  if (it != cache_.end() && it->second.index == index) {
    if (belongs) {
      it->second.flat = flat;
      it->second.flatModified = read->stamp;
      it->second.flatRefused.reset();
    } else {
      it->second.flatRefused = read->stamp;
    }
  }
  return flat;
}

void BaseIndexer::save(BaseIndex index, const std::vector<std::vector<float>>* vectors,
                       const std::vector<std::vector<float>>* places) {
  platform::createDirectories(indexesURL_);
  const std::string& id = index.baseID;
  std::string json = fileURL(id, ".json");
  // The checksums describe the files this save writes: they are cleared here and set again only
  // from what writeFloats returns.
  index.vectorsChecksum.reset();
  index.placesChecksum.reset();
  if (!vectors) {
    // A vectors file on disk would belong to an earlier index; one with embeddings needs its own.
    if (index.hasEmbeddings()) {
      throw IndexSaveError("an index with embeddings is saved with its vectors: " + id);
    }
    // Without vectors no places file is written, so placesVersion is dropped.
    index.placesVersion.reset();
    // On this path any existing .vec and .place files stay on disk; since hasEmbeddings is false,
    // cachedFlatVectors does not read them.
    if (!platform::writeFileAtomically(json, index.encode())) {
      throw IndexSaveError("cannot write " + json);
    }
    evictCache(id);
    writeSummary(index);
    return;
  }
  size_t d =
      index.vectorDimension && *index.vectorDimension > 0 ? size_t(*index.vectorDimension) : 0;
  // There must be one vector per chunk, each of dimension d, and with places exactly one per entry
  // of the same dimension.
  if (d == 0 || vectors->size() != index.totalChunks() || !allOfLength(*vectors, d)) {
    throw IndexSaveError("the vectors do not match the index of " + id);
  }
  if (places && (places->size() != index.entries.size() || !allOfLength(*places, d))) {
    throw IndexSaveError("the place vectors do not match the index of " + id);
  }
  std::string vec = fileURL(id, ".vec"), place = fileURL(id, ".place");
  std::string vecNew = vec + ".new", placeNew = place + ".new", jsonNew = json + ".new";
  // Any failure while writing removes all three .new files; the live files stay untouched until
  // the renames below.
  try {
    index.vectorsChecksum = writeFloats(*vectors, vecNew);
    if (places) {
      index.placesChecksum = writeFloats(*places, placeNew);
    } else {
      index.placesVersion.reset();
    }
    writeTextDurably(jsonNew, index.encode());
  } catch (...) {
    ::unlink(vecNew.c_str());
    ::unlink(placeNew.c_str());
    ::unlink(jsonNew.c_str());
    throw;
  }
  auto swap = [&](const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      std::string message = errorText("cannot replace", to);
      throw IndexSaveError(message);
    }
  };
  // The vectors are renamed before the JSON. Until the JSON is replaced, an older index that
  // carries a checksum no longer matches the new vectors, so cachedFlatVectors refuses them rather
  // than pairing them. A failed rename throws and leaves the remaining .new files, which the age
  // sweep and remove delete.
  swap(vecNew, vec);
  if (places) swap(placeNew, place);
  swap(jsonNew, json);
  syncDirectory(indexesURL_);
  // The cache entry is dropped so that the next load decodes the new JSON.
  evictCache(id);
  writeSummary(index);
}

void BaseIndexer::writeSummary(const BaseIndex& index) {
  // The result of the write is not checked, so a summary that fails to write does not fail the
  // save.
  platform::writeFileAtomically(fileURL(index.baseID, ".summary.json"),
                                IndexSummary(index).encode());
}

std::optional<IndexSummary> BaseIndexer::summary(const std::string& baseID) {
  std::optional<IndexSummary> decoded;
  // Reads at most 256 MiB (1 << 28).
  if (auto text = platform::readFile(fileURL(baseID, ".summary.json"), 1 << 28)) {
    decoded = IndexSummary::decode(*text);
    if (decoded && decoded->isCurrent()) return decoded;
  }
  std::optional<FileStamp> stamp = fileStamp(fileURL(baseID, ".json"));
  // The summary is rebuilt from the JSON only when that file is at most kSummaryRebuildLimit
  // bytes; otherwise the summary decoded above, even if not current, is returned.
  if (stamp && stamp->size <= kSummaryRebuildLimit) {
    bool wasCached = false;
    withCached(baseID, [&](Cached* c) { wasCached = c != nullptr; });
    if (auto index = load(baseID)) {
      writeSummary(*index);
      // A status query must not leave a large index in memory; one a query loaded stays.
      if (!wasCached) evictCache(baseID);
      return IndexSummary(*index);
    }
  }
  return decoded;
}

void BaseIndexer::writeIndexingStatus(const std::string& baseID, int64_t done, int64_t total) {
  // The pid lets indexingStatus tell a running indexer from one that has ended.
  JSONObject marker{{"done", JSONValue(double(done))},
                    {"total", JSONValue(double(total))},
                    {"pid", JSONValue(double(::getpid()))},
                    {"updated", JSONValue(platform::now())}};
  platform::createDirectories(indexesURL_);
  platform::writeFileAtomically(fileURL(baseID, ".indexing"), JSONValue(marker).encode(), false);
}

std::optional<BaseIndexer::Status> BaseIndexer::indexingStatus(const std::string& baseID) {
  std::string path = fileURL(baseID, ".indexing");
  auto text = platform::readFile(path, 1 << 20);
  if (!text) return std::nullopt;
  JSONValue value;
  try {
    value = JSONValue::parse(*text);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
  if (!value.isObject()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<int64_t> {
    const JSONValue* v = value.find(key);
    const double* n = v ? v->number() : nullptr;
    // Only whole numbers within plus or minus 2^53 are accepted; 3.5 or a string reads as absent.
    if (!n || std::fabs(*n) > 9007199254740992.0 || *n != std::floor(*n)) return std::nullopt;
    return int64_t(*n);
  };
  auto pid = integer("pid");
  // The pid must be in 1..INT32_MAX and name a running process; otherwise the marker was left by
  // an indexer that ended, and it is deleted. A missing done or total reads as 0.
  if (pid && *pid > 0 && *pid <= INT32_MAX && platform::processExists(pid_t(*pid))) {
    return Status{integer("done").value_or(0), integer("total").value_or(0)};
  }
  ::unlink(path.c_str());
  return std::nullopt;
}

void BaseIndexer::removeIndexingStatus(const std::string& baseID) {
  ::unlink(fileURL(baseID, ".indexing").c_str());
}

void BaseIndexer::remove(const std::string& baseID) {
  // Also removes leftover .new temporaries and a .partial.json; errors such as a missing file are
  // ignored.
  for (const char* suffix :
       {".json", ".vec", ".place", ".summary.json", ".json.new", ".vec.new", ".place.new",
        ".partial.json"}) {
    ::unlink(fileURL(baseID, suffix).c_str());
  }
  evictCache(baseID);
}

void BaseIndexer::evictCache(const std::string& baseID) {
  std::lock_guard<std::mutex> hold(cacheLock_);
  cache_.erase(baseID);
}

namespace {

std::vector<BaseManager::ResolvedFile> filesNotIn(
    const std::vector<BaseManager::ResolvedFile>& files, const std::set<std::string>& names) {
  std::vector<BaseManager::ResolvedFile> out;
  for (const auto& f : files) {
    // Keeps the order of files, and any duplicates among them.
    if (!names.count(f.name)) out.push_back(f);
  }
  return out;
}

}  // namespace

std::vector<BaseManager::ResolvedFile> unindexedFiles(
    const std::vector<BaseManager::ResolvedFile>& files, const BaseIndex& index) {
  // Matches by display filename: a file counts as handled once it is either indexed or skipped
  // under that name.
  std::set<std::string> names;
  for (const auto& e : index.entries) names.insert(e.filename);
  if (index.skippedFiles) {
    for (const auto& s : *index.skippedFiles) names.insert(s.filename);
  }
  return filesNotIn(files, names);
}

std::vector<BaseManager::ResolvedFile> unindexedFiles(
    const std::vector<BaseManager::ResolvedFile>& files, const IndexSummary& summary) {
  // Counts the names the summary lists plus its failed files.
  std::set<std::string> names = summary.fileNames();
  for (const auto& s : summary.failedFiles()) names.insert(s.filename);
  return filesNotIn(files, names);
}

}  // namespace zelk
