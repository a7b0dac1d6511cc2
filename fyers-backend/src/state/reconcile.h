// fyers_backend::state reconcile: rebuilding the trading book from Fyers' three reports (order
// book, net positions, trade book), and the gate every order batch and modification passes.
//
// A reconciliation trusts new positions only when the three reports agree (the trade-book check)
// and no fill arrived while they were fetched (`fill_generation`), under one unchanged sign-in.
// It runs to its end once started: it is a task of the back end's group holding
// `reconcile_lock`, and a caller only awaits it, so a caller that goes away (a dropped request)
// never leaves the trading stream saying "synchronizing" without its closing events. Calls on
// different tasks run one after another. The journal is neither read nor changed here.
//
// Events on the trading stream: "sync_status" {"error": "", "synced": false, "synchronizing":
// true} at the start; the "order" events of the order update; then, under the book lock with
// nothing between them, "orders_snapshot" (every cached order by id), "position" {"positions",
// "revision"} and "sync_status" {"error": "", "synced": S, "synchronizing": !S}. A failure after
// the start publishes "sync_status" {"error": text, "synced": false, "synchronizing": false}.
//
// The local steps are apart from the requests (`fyers_merge_order_book`,
// `fyers_normalize_position_report`, `fyers_commit_reconciliation`) so that their cost can be
// measured without a network.
//
// Thread safety: callable from any task; short locks are never held across an await.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::state {

inline constexpr std::string_view kFyersOrderSnapshotNotArray =
    "Fyers order snapshot was not an array";
inline constexpr std::string_view kFyersPositionSnapshotNotArray =
    "Fyers position snapshot was not an array";
inline constexpr std::string_view kFyersSessionChanged =
    "Fyers session changed during reconciliation";
inline constexpr std::string_view kFyersReconcileNotRun =
    "Fyers reconciliation did not run because the back end is stopping";
inline constexpr std::string_view kFyersNotReadyToTrade =
    "Wait for Fyers feeds, data subscription and position/order reconciliation before trading.";
inline constexpr std::string_view kFyersOutcomeUnknown =
    "A Fyers order outcome is unknown. Reconcile the order book before sending more orders.";

// The members a row of the positions reply keeps when the reply is read by rows: what the
// position converter and the trade-book check read. (The order book's are
// normalize::fyers_order_members(), the trade book's fyers_trade_book_trade_members().)
[[nodiscard]] std::span<const std::string_view> fyers_position_report_members();

// What the order book step leaves for the positions step: every cached order's record, in id
// order (shared, not copied), and the fill generation read with them.
struct FyersOrderSnapshot {
  std::vector<broker_core::orders::SharedJson> orders;
  std::uint64_t fill_generation = 0;
};

// The order-book reply merged into the cache: its `orderBook` must be an array
// (kFyersOrderSnapshotNotArray); each element normalised for the settings' client id (its text
// ends the step), the cache emptied first when it holds an earlier Indian date than the state's
// clock's, then each applied as an order update in the reply's order. An element that reads as
// its order's element of the last reply did, while the cache still holds the record that one
// left, is that record: it is published as it stands and neither converted nor merged again
// (the state's `order_book_memo`); the events and the cache are those of the whole update.
[[nodiscard]] std::expected<FyersOrderSnapshot, std::string> fyers_merge_order_book(
    FyersState& state, const nlohmann::json& orders_reply);

// The rows of the positions reply's `netPositions` (kFyersPositionSnapshotNotArray when it is no
// array), normalised against the installed catalog, the first failure's text ending it.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string>
fyers_normalize_position_report(const FyersState& state, const nlohmann::json& positions_reply);

// The trade-book check of the raw `netPositions` and `tradeBook` against the order snapshot,
// then the positions replacement under session `generation`, then the three closing events.
[[nodiscard]] std::expected<void, std::string> fyers_commit_reconciliation(
    FyersState& state, std::vector<nlohmann::json> rows, const nlohmann::json& positions_reply,
    const nlohmann::json& trade_book_reply, const FyersOrderSnapshot& snapshot,
    std::uint64_t generation);

// One whole reconciliation (see the top). Errors: the session's text before anything is
// published; kFyersReconcileNotRun when the back end's group no longer takes tasks; every later
// failure's text (the request sender's, the normalisers', the two above, kFyersSessionChanged,
// the trade-book check's, the positions replacement's).
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> fyers_reconcile_snapshot(
    std::shared_ptr<FyersState> state);

// The trading gate: the current session's generation when the catalog is ready, the order feed
// live, the book synced for that session and the market feed live (else kFyersNotReadyToTrade),
// and the journal empty (else kFyersOutcomeUnknown); the session's text when there is none.
// Changes nothing.
[[nodiscard]] foundation::runtime::Task<std::expected<std::uint64_t, std::string>>
fyers_ensure_trading_ready(std::shared_ptr<FyersState> state);

}  // namespace fyers_backend::state
