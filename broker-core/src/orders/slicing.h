// broker_core::orders slicing: how a leg is cut into the slices an exchange's freeze limit
// allows. The limit is taken down to whole lots; the leg goes out as full slices of that size and
// the remainder last. Which limit applies to a leg (a configured one, the instrument's own, the
// smaller of them) and the texts of a refusal are each back end's.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace broker_core::orders {

// `limit` rounded down to a multiple of `lot`: the largest slice the limit allows. None when it
// is not above 0 (a limit below one lot) or `lot` is below 1.
[[nodiscard]] std::optional<std::int64_t> freeze_slice_size(std::int64_t limit, std::int64_t lot);

// How many slices of at most `size` make `quantity`: ceil(quantity / size); 0 for a quantity or a
// size not above 0. Counted without building them, so a cap is checked first.
[[nodiscard]] std::int64_t slice_count(std::int64_t quantity, std::int64_t size);

// The slice quantities of `quantity` cut at `size`, in sending order: full slices, then the
// remainder. Empty for a quantity or a size not above 0.
[[nodiscard]] std::vector<std::int64_t> slice_quantities(std::int64_t quantity, std::int64_t size);

}  // namespace broker_core::orders
