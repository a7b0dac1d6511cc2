// app::automation price interest: the instrument prices the engine itself needs streamed, as
// the runtime loop posts them for the owner "native-automation" on every pass.
//
// The list holds the tokens of the open derivative positions; the call and put tokens of the 17
// rows around the strike nearest the protected index's fresh spot; for every enabled straddle
// rule those of the rows around its strike (the fixed strike, or the fresh spot), widened by its
// ATM offset and hedge distance (each at most 200 rows); and, for every short option position,
// its own side's tokens of the 49 rows around its row.
//
// Thread safety: a pure function; the caller holds the price state's lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "app/src/automation/model/position.h"
#include "app/src/automation/price_state.h"
#include "app/src/automation/settings.h"
#include "foundation/src/runtime/monotonic_clock.h"

namespace app::automation {

// Ascending, without duplicates.
[[nodiscard]] std::vector<std::uint32_t> collect_automation_interest(
    const Settings& settings, std::span<const model::Position> positions,
    const PriceState& prices, const foundation::runtime::MonotonicClock& clock);

}  // namespace app::automation
