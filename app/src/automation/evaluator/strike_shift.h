// app::automation::evaluator strike shifts and rule instruments: the two lookups between a broker
// position, its `instrument` description and the option-chain snapshot that the price rules and
// the tracking of their finished plans need.
//
// A shift moves a short option position a number of chain rows away from the money or closer to
// it: the plan closes the position whole and then opens the same quantity, on the same side, on
// the option of the target row. The chain is the one of the instrument's `underlying` and
// `expiry`; its rows are taken in the order the snapshot holds them. Away from the money is a
// later row for a call and an earlier row for a put. For the shift a position is a call only when
// its option type is exactly "CE"; any other text counts as a put.
//
// Thread safety: pure functions; the caller holds the price state's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/automation/evaluator/evaluator.h"

namespace app::automation::evaluator {

// The option type of an instrument description: its `optionType` when that is a text, else its
// `option_type` when that is one; nullptr otherwise.
[[nodiscard]] const std::string* instrument_option_type(const nlohmann::json& instrument);

// Whether the instrument is an object whose `underlying` text equals `underlying` in ASCII case
// folding.
[[nodiscard]] bool instrument_underlying_is(const nlohmann::json& instrument,
                                            std::string_view underlying);

// The plan moving `position` by `rows` chain rows (`away`: away from the money), under `key`:
// `orders` the full exit of the position, `next` the same quantity on the target row's option on
// the position's side, `expected` the position. None without the chain, the position's row, a
// target row inside the chain, a fresh price of the target option, a full exit, or when the
// target row's lot does not divide the quantity.
[[nodiscard]] std::optional<Plan> plan_strike_shift(
    std::string key, const model::Position& position, bool away, std::uint64_t rows,
    const PriceState& prices, const foundation::runtime::MonotonicClock& clock);

struct RuleInstrument {
  const model::Position* position = nullptr;
  double price = 0.0;
};

// Among the short positions of `underlying` (ASCII case folded) whose `optionType` or, failing
// that, `option_type` is exactly `option_type`, the one with the highest fresh price; equal
// prices: the later one. None when no position qualifies.
[[nodiscard]] std::optional<RuleInstrument> resolve_rule_instrument(
    std::span<const model::Position> positions, std::string_view underlying,
    std::string_view option_type, const PriceState& prices,
    const foundation::runtime::MonotonicClock& clock);

}  // namespace app::automation::evaluator
