// The fidelity check's sets of normalized numbers: an open-addressing table over one arena of
// bytes, because a sheet yields hundreds of thousands of short values and a node per value costs
// more than finding them. Values are inserted, then struck out; nothing is removed otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::optimize_internal {

class NumberSet {
 public:
  NumberSet() { slots_.resize(kInitialSlots); }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Adds the value; false when it was there already (struck-out values count as there).
  bool insert(std::string_view value) {
    uint64_t h = hash(value);
    size_t i = find(value, h);
    if (slots_[i].used()) return false;
    if ((used_ + 1) * 4 > slots_.size() * 3) {
      grow();
      i = find(value, h);
    }
    Slot& slot = slots_[i];
    slot.hash = static_cast<uint32_t>(h);
    slot.offset = arena_.size();
    slot.length = static_cast<uint32_t>(value.size());
    slot.state = kLive;
    arena_.append(value);
    ++used_;
    ++live_;
    return true;
  }

  // Strikes the value out when it is there; true when it was live.
  bool strike(std::string_view value) {
    if (live_ == 0) return false;
    Slot& slot = slots_[find(value, hash(value))];
    if (slot.state != kLive) return false;
    slot.state = kStruck;
    --live_;
    return true;
  }

  bool contains(std::string_view value) const {
    return slots_[find(value, hash(value))].state == kLive;
  }

  // The live values, in no particular order.
  template <typename F>
  void forEach(F&& take) const {
    for (const Slot& slot : slots_) {
      if (slot.state == kLive) take(std::string_view(arena_.data() + slot.offset, slot.length));
    }
  }

  std::vector<std::string> values() const {
    std::vector<std::string> out;
    out.reserve(live_);
    forEach([&](std::string_view v) { out.emplace_back(v); });
    return out;
  }

 private:
  static constexpr uint8_t kEmpty = 0, kLive = 1, kStruck = 2;
  static constexpr size_t kInitialSlots = 64;

  struct Slot {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t hash = 0;
    uint8_t state = kEmpty;
    bool used() const { return state != kEmpty; }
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
  size_t used_ = 0;  // live and struck slots
  size_t live_ = 0;
};

}  // namespace zelk::optimize_internal
