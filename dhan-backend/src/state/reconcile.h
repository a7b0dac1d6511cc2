// dhan_backend::state reconcile: the reconciliation of the trading book with Dhan's order book,
// position report and trade book, the commit of the positions, the trading gate, and the runner
// that coalesces the reconciliations the order feed asks for.
//
// A reconciliation, once started, runs to its end as a task of the back end's group holding
// `reconcile_lock`; its callers only await it. A request that goes away midway therefore never
// leaves the trading stream saying "synchronizing" with no end, nor a settled journal entry in the
// file. On the trading stream it publishes, in order: "sync_status" (synchronizing) once the
// session is known, "order" for each merged row, then either "orders_snapshot", "position" and
// "sync_status" (from one moment of the book) or one failed "sync_status" with the text.
//
// The trading gate reads only: the session, then under the trading lock the order feed, the
// book's `synced`, the reconciled session generation, the market feed and the data plan, in this
// order, then the pending-intent journal.
//
// Thread safety: every function may run on any task; the trading lock and the catalog lock are
// held for in-memory work only and never together; the lock order is `reconcile_lock`, the
// journal write lock, the trading lock.
#pragma once

#include "broker-core/src/runtime/coalesced_runs.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace dhan_backend::state {

inline constexpr std::string_view kOrderSnapshotNotArrayText =
    "Dhan order snapshot was not an array";
inline constexpr std::string_view kPositionSnapshotNotArrayText =
    "Dhan position snapshot was not an array";
inline constexpr std::string_view kSessionChangedText =
    "Dhan session changed during reconciliation";
inline constexpr std::string_view kFillsMovedText =
    "Dhan fills changed while positions were being reconciled; refresh reports again";
inline constexpr std::string_view kReconcileStoppedText =
    "Dhan reconciliation did not run because the back end is stopping";
inline constexpr std::string_view kGateWaitText =
    "Wait for Dhan feeds, data subscription and position/order reconciliation before trading.";
inline constexpr std::string_view kGateUnknownText =
    "A Dhan order outcome is unknown. Reconcile the order book before sending more orders.";

// The rows' material content: "<segment>:<instrument id>:<product>" (each the key's JSON text,
// null when missing) -> [net_qty, buy_qty, sell_qty, entry_price].
using DhanPositionProjection = std::map<std::string, nlohmann::json, std::less<>>;
[[nodiscard]] DhanPositionProjection dhan_position_projection(const nlohmann::json& rows);

// Fetches /orders, /positions and /trades, merges and checks them and commits the positions (see
// the top). Errors: the session's text (nothing published, `synced` untouched), a request's text,
// the texts above, the normalisers', the fill check's, the commit's and the journal save's;
// kReconcileStoppedText when the back end's group no longer takes tasks.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> dhan_reconcile_snapshot(
    lib::SharedDhanState state);

// The members of the rows of GET /orders, /positions and /trades that the reconciliation reads
// (the normalisers' and the fill check's); the reports are read keeping only these.
[[nodiscard]] std::span<const std::string_view> dhan_order_report_members();
[[nodiscard]] std::span<const std::string_view> dhan_position_report_members();
[[nodiscard]] std::span<const std::string_view> dhan_trade_report_members();

// The three reports of one reconciliation, as Dhan answered them (their rows cut down to the
// members above).
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct DhanReconcileReplies {
  DhanReconcileReplies(nlohmann::json o, nlohmann::json p, nlohmann::json t,
                       lib::DhanReportRows* memos = nullptr)
      : orders(std::move(o)), positions(std::move(p)), trades(std::move(t)), rows(memos) {}
  DhanReconcileReplies(DhanReconcileReplies&& other) noexcept
      : orders(std::move(other.orders)),
        positions(std::move(other.positions)),
        trades(std::move(other.trades)),
        rows(std::exchange(other.rows, nullptr)) {}
  DhanReconcileReplies& operator=(DhanReconcileReplies&&) = delete;
  // Thousands of rows: freed the faster way (json.h's free_value); reports read with the memos
  // of `rows` go back to them instead.
  ~DhanReconcileReplies();
  nlohmann::json orders;
  nlohmann::json positions;
  nlohmann::json trades;
  // The memos the reports were read with, or null.
  lib::DhanReportRows* rows = nullptr;
};

// What a reconciliation does once the reports are in (the caller holds `reconcile_lock` and has
// published the first event): normalises, merges, checks the fills against `start_epoch`, reads
// the session again against `generation`, commits and publishes. Errors as above, bar the
// requests'; the caller publishes a failure.
[[nodiscard]] foundation::runtime::Task<std::expected<void, std::string>> dhan_reconcile_replies(
    lib::SharedDhanState state, std::uint64_t generation, std::uint64_t start_epoch,
    DhanReconcileReplies replies);

// Under the trading lock: refuses with kFillsMovedText (and `synced` false) when `book_epoch`
// moved from `epoch`; else moves `book_epoch` when the projection changed, installs `rows`, takes
// the next process-wide positions revision, records `generation`, drops the journal entries whose
// correlation id is a cached order's `tag`, sets `synced` to the order feed's flag and answers
// whether the journal lost entries.
[[nodiscard]] std::expected<bool, std::string> dhan_commit_positions(const lib::DhanState& state,
                                                                     nlohmann::json rows,
                                                                     std::uint64_t generation,
                                                                     std::uint64_t epoch);

// {"data", "positions", "positions_revision", "success": true, "synced", "synchronizing"}, read
// under the trading lock.
[[nodiscard]] nlohmann::json dhan_positions_reply(const lib::DhanState& state);

// The session generation when trading may go ahead; else the session's text, kGateWaitText or
// kGateUnknownText.
[[nodiscard]] foundation::runtime::Task<std::expected<std::uint64_t, std::string>>
dhan_trading_gate(lib::SharedDhanState state);

// What a reconciliation the order feed asked for ended with.
using DhanReconcileSink = std::function<void(std::expected<void, std::string>)>;

// Reconciliations on request, at most one at a time, requests during one leaving a single
// follow-up (broker core's coalesced runs, tasks "dhan reconciliation requests" of the back end's
// group). Each result goes to `sink`, except the fills-changed refusal while a follow-up is
// already due: the follow-up's result counts instead.
[[nodiscard]] std::shared_ptr<broker_core::runtime::CoalescedRuns> dhan_reconcile_requests(
    lib::SharedDhanState state, foundation::runtime::Executor ex, DhanReconcileSink sink);

}  // namespace dhan_backend::state
