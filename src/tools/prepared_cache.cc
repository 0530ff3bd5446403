/*
 * Holds prepared documents in one shared most-recently-used list, bounded by entry count and by
 * each document's byte estimate. keyOf describes a file by canonical path, size, nanosecond
 * modification time, format and kVersion, so an edited file gets a new key and find misses. find
 * moves a hit to the front. insert replaces any entry for the same path and format, then drops
 * entries from the back. Each document keeps its last redaction under its own lock, apart from the
 * cache's lock.
 */
#include "tools/prepared_cache.h"

#include <sys/stat.h>

#include <filesystem>

#include "sensitive/sensitive_data.h"
#include "tools/paging.h"

namespace zelk {

std::shared_ptr<const PreparedDocument::Redaction> PreparedDocument::redacted(
    const std::shared_ptr<PlaceholderNumbering>& numbering, const SensitiveRules& rules) const {
  {
    std::lock_guard<std::mutex> hold(redactionLock_);
    if (redaction_ && redaction_->numbering.lock() == numbering && redaction_->rules == rules) {
      return redaction_;
    }
  }
  // The redaction runs with no lock held, so two threads asking at once may both redact. The one
  // that stores last is remembered, and each caller gets the result it made.
  PlaceholderMap map(numbering);
  std::string text = SensitiveData::redact(result.text, rules, map);
  int64_t tokens = Optimizer::estimateTokens(text);
  std::vector<std::string> pages = Paging::paginate({text}, "");
  auto made = std::make_shared<const Redaction>(
      Redaction{numbering, rules, std::move(text), std::move(map), tokens, std::move(pages)});
  std::lock_guard<std::mutex> hold(redactionLock_);
  redaction_ = made;
  return made;
}

// For example, a 10 MB text counts as about 30 MB plus its docID and 256 bytes. The cache
// subtracts this same value again on eviction, which works because result.text does not change.
size_t PreparedDocument::bytes() const {
  // The text, and a redacted copy of about its size cut into pages once a call has asked.
  return 3 * result.text.size() + docID.size() + 256;
}

PreparedCache& PreparedCache::shared() {
  static PreparedCache cache;
  return cache;
}

std::optional<PreparedCache::Key> PreparedCache::keyOf(const std::string& path,
                                                       DocumentFormat format) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Key key;
  key.path = canonical.string();
  key.size = static_cast<int64_t>(st.st_size);
  key.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  key.format = format;
  key.version = kVersion;
  return key;
}

std::shared_ptr<const PreparedDocument> PreparedCache::find(const Key& key) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  }
  return nullptr;
}

void PreparedCache::insert(const Key& key, std::shared_ptr<const PreparedDocument> document) {
  if (!document) return;
  size_t size = document->bytes();
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Any entry for the same file and format is dropped whatever its size, time or version, so an
    // older copy of a changed file cannot stay beside the new one.
    if (it->first.path == key.path && it->first.format == key.format) {
      bytes_ -= it->second->bytes();
      entries_.erase(it);
      break;
    }
  }
  // The old entry is already gone here, even when the new one is too big to keep.
  if (size > maxBytes_ || maxEntries_ == 0) return;
  entries_.emplace_front(key, std::move(document));
  bytes_ += size;
  while (entries_.size() > maxEntries_ || bytes_ > maxBytes_) {
    bytes_ -= entries_.back().second->bytes();
    entries_.pop_back();
  }
}

void PreparedCache::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
  bytes_ = 0;
}

size_t PreparedCache::entries() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

size_t PreparedCache::bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

}  // namespace zelk
