// fyers_backend::state book: reading and changing the trading book outside the order-update and
// reconciliation paths: the positions reply, the guarded replacement of the positions, the
// intents of unknown outcome, and the test that an exit order opposes, and fits inside, the
// unreserved open position. With the pure pieces they stand on: the position fingerprint and the
// open quantity reserved by working orders.
//
// Each operation on the state takes the `trading` lock once for its whole work, publishes
// nothing and takes no other lock; `order_feed_live` is read without it.
//
// Thread safety: see each function.
#pragma once

#include "fyers-backend/src/execution/intent.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::state {

// A quantity or price read as a number: a JSON number as its value, a text parsed as a decimal
// number; anything else, a text that does not parse and a value that is not finite give 0.
[[nodiscard]] double fyers_number_or_zero(const nlohmann::json* value);

// What a list of position rows comes to for fills: key (the compact JSON texts of
// exchange_segment, exchange_instrument_id and product_type joined by ':', null for a missing
// one) -> the array [buy_qty, sell_qty, net_qty, entry_price] as the row holds them (null when
// missing or not finite), held as its compact JSON text so that the kind of a number counts (5
// and 5.0 differ, which nlohmann's own comparison would not see). Of rows with one key the later
// in the list counts. Two lists are the same positions when their fingerprints are equal. Pure.
[[nodiscard]] std::map<std::string, std::string> fyers_position_fingerprint(
    std::span<const nlohmann::json> rows);

// What of `order`'s instrument token, product and side working orders still wait to fill: the
// sum over live orders (not `fyers_order_is_terminal`) whose instrument_token is that JSON
// integer and whose product and transaction_type are those texts, byte for byte, of quantity
// minus filled_quantity (as numbers, 0 when below), fraction dropped, saturating. The order
// whose order_id text is `leave_out` is not counted. Pure; the caller holds the book lock.
[[nodiscard]] std::int64_t fyers_reserved_open_quantity(
    const broker_core::orders::OrderCache& orders, std::optional<std::string_view> leave_out,
    const execution::ValidatedOrder& order);

// {"data": P, "positions": P, "positions_revision": R, "success": true, "synced": S,
// "synchronizing": !S} of the book, under its lock.
[[nodiscard]] nlohmann::json fyers_positions_reply(const FyersState& state);

// Installs `rows` as the positions fetched under session `generation`, when `fill_generation` is
// still `expected_fill_generation`: raises fill_generation when the fingerprint changed, takes
// the next process-wide revision (also when nothing changed), records the generation and sets
// `synced` to whether the order feed is live. Otherwise only clears `synced`, and fails with
// "Fyers fills changed while positions were being reconciled; refresh reports again". Never
// touches the journal.
[[nodiscard]] std::expected<void, std::string> fyers_replace_positions(
    FyersState& state, std::vector<nlohmann::json> rows, std::uint64_t generation,
    std::uint64_t expected_fill_generation);

// Every journal id not being dispatched now, in ascending byte order: the intents whose outcome
// is unknown.
[[nodiscard]] std::vector<std::string> fyers_unknown_outcome_ids(const FyersState& state);

// An exit leg (exit_position set; any other leg passes without the lock) must meet the first
// position row of its instrument token and product, oppose its net quantity (SELL a long, BUY a
// short) and fit in the net less what working orders of the same side reserve (the order being
// modified, `replaced_order_id`, left out). Errors: "Position no longer exists", "Exit side must
// oppose the current net position", "Exit quantity exceeds the unreserved open position".
[[nodiscard]] std::expected<void, std::string> fyers_check_exit_intent(
    const FyersState& state, const execution::ValidatedOrder& intent,
    std::optional<std::string_view> replaced_order_id);

}  // namespace fyers_backend::state
