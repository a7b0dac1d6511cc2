// fyers_backend::normalize symbol_index: finding a report's instrument by its Fyers symbol.
//
// A report names its instrument by the Fyers ticker ("NSE:SBIN-EQ"). The match is the first
// catalog record, in catalog order, whose `symbol` equals the text exactly (no case folding, no
// trimming). `FyersSymbolIndex` answers it by hash, built once with the catalog;
// `FyersCatalogScan` answers the same by walking the catalog, for comparison.
//
// The index keeps its slots in one array (open addressing, linear probing, at most half full),
// each holding a symbol's hash beside its row, so a lookup in a catalog of a hundred thousand
// records touches one slot line and the one record it matches, where a node-based map costs a
// cache miss for the bucket, the node and the key.
//
// Both view the catalog they were built from: they stay valid while it is neither changed nor
// destroyed, so the holder of a catalog keeps its index beside it and rebuilds both together.
//
// Thread safety: immutable after construction; any thread may look up.
#pragma once

#include "fyers-backend/src/market/instrument.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace fyers_backend::normalize {

class FyersSymbolLookup {
 public:
  virtual ~FyersSymbolLookup() = default;
  // The first record whose symbol is `symbol`; nullptr when none is.
  [[nodiscard]] virtual const market::Instrument* find(std::string_view symbol) const = 0;
};

class FyersSymbolIndex final : public FyersSymbolLookup {
 public:
  FyersSymbolIndex() = default;
  explicit FyersSymbolIndex(std::span<const market::Instrument> catalog);

  [[nodiscard]] const market::Instrument* find(std::string_view symbol) const override;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  static constexpr std::uint32_t kNoRow = 0xffffffffu;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t row = kNoRow;  // the first catalog position of the symbol; kNoRow when free
  };
  std::span<const market::Instrument> catalog_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

class FyersCatalogScan final : public FyersSymbolLookup {
 public:
  explicit FyersCatalogScan(std::span<const market::Instrument> catalog) : catalog_(catalog) {}
  [[nodiscard]] const market::Instrument* find(std::string_view symbol) const override;

 private:
  std::span<const market::Instrument> catalog_;
};

}  // namespace fyers_backend::normalize
