// broker_core::market instrument cache: instrument token -> master row, held compactly for a
// whole master (a hundred thousand rows and more).
//
// A row is kept as its numbers and the offsets of its texts in one shared character store,
// found through a token table of row numbers: about a third of the memory of a
// node-based map of `MasterInstrument` values, and no allocation per row. Reads hand out the
// row rebuilt as a `MasterInstrument` (`at`, and `find`'s iterator, whose `second` is that
// copy), so callers read it as they would a map's value.
//
// Its rows and texts, once large, are mapped straight from the system and unmapped when freed:
// the allocator would otherwise keep a replaced master's pages (its threshold for mapping large
// blocks rises with every large block freed), and two masters' worth stays resident.
//
// The texts of all rows together stay below 4 GiB (std::length_error beyond).
//
// Replacing a row leaves its old texts in the store until `clear`; the cache is refilled whole
// with every master, and single replacements are rare.
//
// Thread safety: none of its own; the owner's lock guards it like any container.
#pragma once

#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/token_table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace broker_core::market {

namespace detail {
void* allocate_cache_block(std::size_t bytes);
void free_cache_block(void* block, std::size_t bytes) noexcept;
template <class T>
struct CacheAllocator {
  using value_type = T;
  CacheAllocator() = default;
  template <class U>
  CacheAllocator(const CacheAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_cache_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_cache_block(p, n * sizeof(T)); }
  friend bool operator==(const CacheAllocator&, const CacheAllocator&) { return true; }
};
}  // namespace detail

class InstrumentCache {
 public:
  using key_type = std::uint32_t;
  using mapped_type = MasterInstrument;
  using value_type = std::pair<const std::uint32_t, MasterInstrument>;

  // Walks the rows in insertion order; dereferencing rebuilds the row (valid until the next
  // dereference through this iterator or its increment).
  class const_iterator {
   public:
    const_iterator() = default;
    const value_type& operator*() const { return load(); }
    const value_type* operator->() const { return &load(); }
    const_iterator& operator++() {
      ++row_;
      loaded_.reset();
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.row_ == b.row_;
    }

   private:
    friend class InstrumentCache;
    const_iterator(const InstrumentCache* cache, std::size_t row) : cache_(cache), row_(row) {}
    const value_type& load() const;
    const InstrumentCache* cache_ = nullptr;
    std::size_t row_ = 0;
    mutable std::optional<value_type> loaded_;
  };
  using iterator = const_iterator;

  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  [[nodiscard]] bool contains(std::uint32_t token) const { return index_.find(token) != nullptr; }
  // The row with that token; throws std::out_of_range when absent (as a map's `at`).
  [[nodiscard]] MasterInstrument at(std::uint32_t token) const;
  [[nodiscard]] const_iterator find(std::uint32_t token) const;
  // Rewrites `out` as the row with that token, reusing its texts' room (a reused record reads
  // without allocating); false, `out` untouched, when absent.
  bool read_into(std::uint32_t token, MasterInstrument& out) const;
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, rows_.size()}; }

  // Adds the row when the token is absent; keeps the present one otherwise.
  std::pair<const_iterator, bool> emplace(std::uint32_t token, const MasterInstrument& row);
  // Adds the row, or replaces the one with that token.
  std::pair<const_iterator, bool> insert_or_assign(std::uint32_t token,
                                                   const MasterInstrument& row);
  // Room for `rows` rows without regrowing the table.
  void reserve(std::size_t rows);
  // The same with room for `text_bytes` of their texts: a master's CSV bounds them both (its
  // lines and its size), and room reserved but never written costs no resident memory.
  void reserve(std::size_t rows, std::size_t text_bytes);
  void clear();
  void swap(InstrumentCache& other) noexcept;

 private:
  // The numbers of a row and where its texts are: tradingsymbol, name, expiry, instrument_type,
  // segment, exchange, stored back to back from `text`. A text's length is its byte in `length`;
  // one of kLongText bytes or more has kLongText there and its length in four bytes just before
  // its characters. 56 bytes a row.
  static constexpr std::uint8_t kLongText = 0xff;
  static constexpr std::uint8_t kHasExpiry = 1;
  static constexpr std::uint8_t kHasStrike = 2;
  struct Packed {
    std::uint32_t key = 0;
    std::uint32_t instrument_token = 0;
    std::uint32_t exchange_token = 0;
    std::uint32_t lot_size = 0;
    double last_price = 0.0;
    double strike = 0.0;
    double tick_size = 0.0;
    std::uint32_t text = 0;
    std::uint8_t length[6] = {};
    std::uint8_t flags = 0;
  };
  [[nodiscard]] MasterInstrument row_at(std::size_t row) const;
  void fill(std::size_t row, MasterInstrument& out) const;
  void pack(Packed& into, std::uint32_t key, const MasterInstrument& row);

  std::vector<Packed, detail::CacheAllocator<Packed>> rows_;
  std::basic_string<char, std::char_traits<char>, detail::CacheAllocator<char>> text_;
  // Key -> row number in rows_.
  TokenTable index_;
};

}  // namespace broker_core::market
