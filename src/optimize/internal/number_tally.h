// The fidelity check's tally of normalized numbers: how often each value occurs. An
// open-addressing table over one arena of bytes, because a sheet yields hundreds of thousands of
// short values and a node per value costs more than finding them. Occurrences are added, then
// struck out one by one; a value struck as often as it was added is accounted for.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::optimize_internal {

class NumberTally {
 public:
  NumberTally() { slots_.resize(kInitialSlots); }

  // Occurrences not struck out, over all values.
  int64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }
  // Values with at least one occurrence left.
  size_t distinct() const { return live_; }

  // One more occurrence of the value.
  void add(std::string_view value, int64_t times = 1) {
    if (times <= 0) return;
    uint64_t h = hash(value);
    size_t i = find(value, h);
    if (!slots_[i].used()) {
      if ((used_ + 1) * 4 > slots_.size() * 3) {
        grow();
        i = find(value, h);
      }
      Slot& slot = slots_[i];
      slot.hash = static_cast<uint32_t>(h);
      slot.offset = arena_.size();
      slot.length = static_cast<uint32_t>(value.size());
      slot.inUse = true;
      arena_.append(value);
      ++used_;
    }
    Slot& slot = slots_[i];
    if (slot.count == 0) ++live_;
    slot.count += times;
    total_ += times;
  }

  // Strikes one occurrence out when one is left; true when it was.
  bool strike(std::string_view value) {
    if (total_ == 0) return false;
    Slot& slot = slots_[find(value, hash(value))];
    if (slot.count == 0) return false;
    if (--slot.count == 0) --live_;
    --total_;
    return true;
  }

  int64_t count(std::string_view value) const { return slots_[find(value, hash(value))].count; }

  // The values with occurrences left and how many, in no particular order.
  template <typename F>
  void forEach(F&& take) const {
    for (const Slot& slot : slots_) {
      if (slot.count > 0) {
        take(std::string_view(arena_.data() + slot.offset, slot.length), slot.count);
      }
    }
  }

  std::vector<std::pair<std::string, int64_t>> values() const {
    std::vector<std::pair<std::string, int64_t>> out;
    out.reserve(live_);
    forEach([&](std::string_view v, int64_t n) { out.emplace_back(v, n); });
    return out;
  }

 private:
  static constexpr size_t kInitialSlots = 64;

  struct Slot {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t hash = 0;
    int64_t count = 0;
    bool inUse = false;
    bool used() const { return inUse; }
  };

  static uint64_t load(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }

  // Short values dominate: eight bytes at a time, mixed by multiplication.
  static uint64_t hash(std::string_view s) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = s.size() * k;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      h = (h ^ load(s.data() + i, 8)) * k;
      h ^= h >> 29;
    }
    if (i < s.size()) {
      h = (h ^ load(s.data() + i, s.size() - i)) * k;
      h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
  }

  // The slot holding the value, or the empty slot where it would go.
  size_t find(std::string_view value, uint64_t h) const {
    size_t mask = slots_.size() - 1;
    uint32_t tag = static_cast<uint32_t>(h);
    for (size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used()) return i;
      if (slot.hash == tag && slot.length == value.size() &&
          std::memcmp(arena_.data() + slot.offset, value.data(), value.size()) == 0) {
        return i;
      }
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used()) continue;
      std::string_view v(arena_.data() + slot.offset, slot.length);
      size_t i = (hash(v) >> 32) & mask;
      while (slots_[i].used()) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::string arena_;
  size_t used_ = 0;    // slots holding a value, with or without occurrences left
  size_t live_ = 0;    // values with occurrences left
  int64_t total_ = 0;  // occurrences left
};

}  // namespace zelk::optimize_internal
