#include "fyers-backend/src/normalize/symbol_index.h"

namespace fyers_backend::normalize {

FyersSymbolIndex::FyersSymbolIndex(std::span<const market::Instrument> catalog)
    : catalog_(catalog) {
  first_.reserve(catalog.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    first_.try_emplace(catalog[i].symbol, static_cast<std::uint32_t>(i));
  }
}

const market::Instrument* FyersSymbolIndex::find(std::string_view symbol) const {
  const auto it = first_.find(symbol);
  return it != first_.end() ? &catalog_[it->second] : nullptr;
}

const market::Instrument* FyersCatalogScan::find(std::string_view symbol) const {
  for (const market::Instrument& record : catalog_) {
    if (record.symbol == symbol) return &record;
  }
  return nullptr;
}

}  // namespace fyers_backend::normalize
