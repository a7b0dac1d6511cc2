/*
 * Two ways to find the first catalog record of a symbol: a linear-probing hash table filled once
 * by the constructor, and a plain walk. Insertion and lookup must derive tag, start slot and probe
 * step alike, or stored records can no longer be reached.
 */
#include "fyers-backend/src/normalize/symbol_index.h"

#include <bit>
#include <functional>
#include <string>

namespace fyers_backend::normalize {

namespace {

std::uint64_t symbol_hash(std::string_view symbol) {
  return std::hash<std::string_view>()(symbol);
}

}  // namespace

FyersSymbolIndex::FyersSymbolIndex(std::span<const market::Instrument> catalog)
    : catalog_(catalog) {
  if (catalog.empty()) return;
  // At least two slots per record, rounded up to a power of two so that a mask can stand in for a
  // modulo: 3 records give 8 slots and mask 7. The free slots are what ends an unsuccessful probe.
  slots_.resize(std::bit_ceil(catalog.size() * 2));
  mask_ = slots_.size() - 1;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const std::string& symbol = catalog[i].symbol;
    const std::uint64_t h = symbol_hash(symbol);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.row == kNoRow) {
        slot = Slot{tag, static_cast<std::uint32_t>(i)};
        ++size_;
        break;
      }
      // A later record of a symbol already held leaves the first in place.
      if (slot.hash == tag && catalog_[slot.row].symbol == symbol) break;
    }
  }
}

const market::Instrument* FyersSymbolIndex::find(std::string_view symbol) const {
  if (slots_.empty()) return nullptr;
  const std::uint64_t h = symbol_hash(symbol);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
    const Slot& slot = slots_[s];
    if (slot.row == kNoRow) return nullptr;
    // Different symbols can share a tag, so the text comparison has the last word.
    if (slot.hash == tag && catalog_[slot.row].symbol == symbol) return &catalog_[slot.row];
  }
}

const market::Instrument* FyersCatalogScan::find(std::string_view symbol) const {
  for (const market::Instrument& record : catalog_) {
    if (record.symbol == symbol) return &record;
  }
  return nullptr;
}

}  // namespace fyers_backend::normalize
