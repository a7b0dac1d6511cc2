// broker_core::market token table: a 32-bit key (an instrument token) to a row number, for the
// lookup tables built once per instrument master.
//
// A master holds hundreds of thousands of rows; a node-based map of them costs one allocation
// per row to build and to free, and a cache miss per lookup. This table keeps its slots in one
// array (open addressing, linear probing, at most half full), so building it is a few
// milliseconds and a lookup touches one or two cache lines.
//
// Row numbers are below kNoRow, which marks a free slot.
//
// Thread safety: none of its own; read-only use from many threads at once is safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace broker_core::market {

class TokenTable {
 public:
  static constexpr std::uint32_t kNoRow = 0xffffffffu;

  TokenTable() = default;
  // Room for `count` keys without growing.
  explicit TokenTable(std::size_t count) { rehash(capacity_for(count)); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // The row of `key`, or nullptr.
  [[nodiscard]] const std::uint32_t* find(std::uint32_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.row == kNoRow) return nullptr;
      if (s.key == key) return &s.row;
    }
  }

  // Adds key -> row unless the key is present; true when added. `row` is below kNoRow.
  bool try_emplace(std::uint32_t key, std::uint32_t row) { return put(key, row, false); }
  // Sets key -> row, replacing a present row. `row` is below kNoRow.
  void insert_or_assign(std::uint32_t key, std::uint32_t row) { (void)put(key, row, true); }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t row = kNoRow;
  };

  static std::size_t capacity_for(std::size_t count) {
    return std::bit_ceil(count < 8 ? std::size_t{16} : count * 2);
  }

  std::size_t home(std::uint32_t key) const {
    // Fibonacci hashing: tokens often differ only in their low bits.
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  bool put(std::uint32_t key, std::uint32_t row, bool replace) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(capacity_for(size_ + 1));
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.row == kNoRow) {
        s = Slot{key, row};
        ++size_;
        return true;
      }
      if (s.key == key) {
        if (replace) s.row = row;
        return false;
      }
    }
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    size_ = 0;
    for (const Slot& s : old) {
      if (s.row != kNoRow) (void)put(s.key, s.row, false);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace broker_core::market
