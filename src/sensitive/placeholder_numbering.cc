/*
 * Keeps each connection's numbers and first-noted categories behind the instance's own lock. A
 * separate process-wide slot holds the numbering of the connection being served now, behind a lock
 * of its own. Swapping the connection therefore never waits on, or races with, the numbering of a
 * call in progress.
 */
#include "sensitive/placeholder_numbering.h"

namespace zelk {
namespace {

std::mutex& slotLock() {
  static std::mutex* m = new std::mutex;  // lives for the process
  return *m;
}

// Heap-allocated and never destroyed, like the lock above, so calls made while statics are torn
// down still find the slot.
std::shared_ptr<PlaceholderNumbering>& slot() {
  static auto* s = new std::shared_ptr<PlaceholderNumbering>;
  return *s;
}

}  // namespace

// Numbers run per category, but keys share one map. A key seen before returns its old number even
// when asked under another category. The first SSN key gets 1 (next_ starts at 0, plus one), and
// the next distinct one gets 2.
int PlaceholderNumbering::number(SensitiveCategory category, const std::string& key) {
  std::lock_guard guard(lock_);
  if (auto it = numbers_.find(key); it != numbers_.end()) return it->second;
  int n = next_[category] + 1;
  next_[category] = n;
  numbers_[key] = n;
  return n;
}

std::optional<SensitiveCategory> PlaceholderNumbering::categoryOf(const std::string& compact) {
  std::lock_guard guard(lock_);
  if (auto it = categories_.find(compact); it != categories_.end()) return it->second;
  return std::nullopt;
}

void PlaceholderNumbering::note(const std::string& compact, SensitiveCategory category) {
  std::lock_guard guard(lock_);
  // emplace leaves an existing entry untouched, so the first category noted for a value wins.
  categories_.emplace(compact, category);
}

std::shared_ptr<PlaceholderNumbering> PlaceholderNumbering::connection() {
  std::lock_guard guard(slotLock());
  return slot();
}

void PlaceholderNumbering::setConnection(std::shared_ptr<PlaceholderNumbering> numbering) {
  std::lock_guard guard(slotLock());
  slot() = std::move(numbering);
}

}  // namespace zelk
