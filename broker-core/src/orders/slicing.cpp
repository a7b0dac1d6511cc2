/*
 * Cuts an order quantity into slices no larger than a lot-aligned limit.
 */
#include "broker-core/src/orders/slicing.h"

#include <algorithm>

namespace broker_core::orders {

std::optional<std::int64_t> freeze_slice_size(std::int64_t limit, std::int64_t lot) {
  if (lot < 1 || limit < lot) return std::nullopt;
  // Limit 1000 with lot 75 leaves 25 over and gives 975.
  return limit - limit % lot;
}

std::int64_t slice_count(std::int64_t quantity, std::int64_t size) {
  if (quantity <= 0 || size <= 0) return 0;
  return quantity / size + (quantity % size != 0 ? 1 : 0);
}

std::vector<std::int64_t> slice_quantities(std::int64_t quantity, std::int64_t size) {
  std::vector<std::int64_t> out;
  // Quantity 2000 at size 975 reserves three places, filled with 975, 975 and 50.
  out.reserve(static_cast<std::size_t>(slice_count(quantity, size)));
  for (std::int64_t left = quantity; left > 0 && size > 0;) {
    const std::int64_t q = std::min(size, left);
    out.push_back(q);
    left -= q;
  }
  return out;
}

}  // namespace broker_core::orders
