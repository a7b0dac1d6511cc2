// zerodha_backend::trading state: the order and position books of the Zerodha back end, kept in
// step with Kite.
//
// The books live in `TradingState` (app/state.h) behind the trading-state lock. Kite's trading
// stream moves them one order update at a time (`apply_order_update`); a synchronisation after
// every trading-stream connect, and on request, rebuilds both from Kite's order and position
// lists (`run_position_sync`), trusting a positions reply only when it agrees with the day's
// fills; ticks mark positions to the market (fills.h). While the books are not in step with
// Kite (after a connect, a new login or a failed synchronisation), updates are held back and
// replayed by the next synchronisation, so none is lost or counted twice. A synchronisation of
// books already in step leaves them in step: updates keep moving them, and are also kept for the
// new books, which replace the old ones in one step when the reads end.
//
// Events (trading channel): `order` (one order object plus `instrument`), `position` (every
// position row), `orders_snapshot` (every order object), `sync_status` and `notification`. The
// events of one change are sent while the trading-state lock is held, so the channel carries
// them in change order and never inside a synchronisation's snapshot.
//
// Lock order: trading operations lock (async), sync lock (async), trading-state lock, Kite
// session lock, instrument cache; the placement ledger's lock inside the trading-state lock.
// Plain locks are held only for in-memory work, never across an await.
//
// Thread safety: every function may be called from any task; those taking a `TradingState&`
// require the caller to hold the trading-state lock.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/trading/records.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

namespace zerodha_backend::trading {

using error::ApiError;

inline constexpr std::string_view kStateTarget = "zerodha_backend::trading::state";
inline constexpr std::size_t kMaxPendingUpdates = 4096;
inline constexpr int kSyncReadAttempts = 3;
inline constexpr std::chrono::milliseconds kSyncRetryPause{300};

// The master rows of the tokens it knows (blocking; run on the blocking pool). The instrument
// store provides it; without one, unknown instruments show null details.
using InstrumentLookup = std::function<std::expected<std::vector<app::MasterInstrument>, ApiError>(
    const std::vector<std::uint32_t>& tokens)>;

// --- the books

// Inserts or replaces the book's record of the order's id when the newer record wins: more
// fills win; fewer never; with equal fills a final status (COMPLETE, REJECTED, CANCELLED) is
// replaced only by the same status, a record without an exchange timestamp by any, and
// otherwise the greater or equal exchange timestamp text. Yields whether it was applied.
bool upsert_order(OrderBook& book, KiteOrder order);

// The instrument details of a token from the instrument cache: {expiry, instrumentType,
// lot_size, optionType, strike, tick_size, underlying}, or null for an unknown token.
[[nodiscard]] nlohmann::json instrument_json(const app::ZerodhaState& state, std::uint32_t token);
// The order object of an order plus its `instrument`.
[[nodiscard]] nlohmann::json order_json(const app::ZerodhaState& state, const KiteOrder& order);
// One order JSON per order, in list order (duplicates kept).
[[nodiscard]] std::vector<nlohmann::json> orders_json_list(const app::ZerodhaState& state,
                                                           const std::vector<KiteOrder>& orders);
// The order book as one array, in order-id order (the `orders_snapshot` data).
[[nodiscard]] nlohmann::json orders_snapshot_json(const app::ZerodhaState& state,
                                                  const app::TradingState& trading);
// The position book as one array of rows in key order (the `position` data): account_id,
// trading_symbol, exchange_segment, exchange_instrument_id, product_type, market_lot,
// instrument, multiplier, buy/sell qty, avg and amount, net_qty, net_amount, bep, last_price,
// entry_price, realized_mtm, unrealized_mtm, mtm, last_updated (now, RFC 3339 UTC). A float
// that is not finite (a zero multiplier's averages included) is null.
[[nodiscard]] nlohmann::json positions_snapshot_json(const app::ZerodhaState& state,
                                                     const app::TradingState& trading);
// Copies of every position in key order.
[[nodiscard]] std::vector<KitePosition> positions_list(const PositionBook& book);

// Loads into the instrument cache every token of the list it does not hold yet (no lookup when
// none is missing). Errors: Storage "Instrument lookup failed" when the lookup task dies; the
// lookup's own error. The cache keeps what it held on failure.
[[nodiscard]] foundation::runtime::Task<std::expected<void, ApiError>> ensure_instruments_cached(
    app::ZerodhaState state, std::vector<std::uint32_t> tokens, InstrumentLookup lookup);

// Raises the positions revision and the subscription signal (open positions are streamed, so
// a position change may change the streamed token set).
void bump_positions_revision(const app::ZerodhaState& state);

// --- order updates

// Applies one order update from Kite's trading stream (never concurrently with itself): held
// back while the books are not in step; otherwise its fill moves the position book, the order
// replaces the book's record when newer, an acknowledged placement of the books' login takes
// its quantity, and `order` and then `position` (only when a position moved) are published.
// Errors (Sync): "Order buffer overflow; manual resynchronization required" when 4,096 updates
// are already held (the update is dropped, publishes nothing); a fill that cannot be applied
// (fills.h texts): the books stay, `synced` becomes false, `last_error` is set, `sync_status`
// {synced: false, error} and `notification` are published, and later updates are held back.
[[nodiscard]] std::expected<void, ApiError> apply_order_update(const app::ZerodhaState& state,
                                                               KiteOrder order);
// The same; `reported` tells whether the failure was already published to the clients.
[[nodiscard]] std::expected<void, ApiError> apply_order_update(const app::ZerodhaState& state,
                                                               KiteOrder order, bool& reported);

// `orders_snapshot`, `position`, then `sync_status` {error, synced, synchronizing} from the state.
void publish_trading_snapshot(const app::ZerodhaState& state, const app::TradingState& trading);

// --- synchronisation

// Rebuilds both books from Kite for trading connection `epoch` and login `generation`: reads
// orders, net positions and orders again until the two order reads agree and the positions
// match their fills (at most three reads, 300 ms apart), loads the instruments, replays the
// updates held back meanwhile and installs everything at once, or keeps the previous books.
// Runs hold the sync lock, so they never overlap. Publishes `sync_status` at the start
// ({synced: whether the books stay in step meanwhile, synchronizing: true}); on
// success `orders_snapshot`, `position`, `sync_status` {synced: true}; on failure
// `notification` and `sync_status` with the error. Errors: Unauthorized (nothing published,
// nothing changed) when the epoch or the login is gone; Sync "Positions and fills did not
// reconcile after three reads. Prior positions retained; refresh manually."; Sync "Order buffer
// overflow; refresh positions for a fresh baseline"; the Kite client's, the fill arithmetic's and
// the instrument lookup's errors.
[[nodiscard]] foundation::runtime::Task<std::expected<void, ApiError>> run_position_sync(
    app::ZerodhaState state, std::uint64_t epoch, std::uint64_t generation,
    InstrumentLookup lookup);

// The synchronisation of `epoch` and `generation` shared by every caller: one in flight for
// that key is joined, never followed by another; otherwise a run starts in the back end's task
// group, so that a caller who stops waiting never ends it for the others. `fresh`: only a run
// that starts after this call counts (one in flight is waited out first). A book already in
// step for the login stays in step while it runs. Errors: the run's; Unauthorized when the run
// ended without a result (the back end stopping).
[[nodiscard]] foundation::runtime::Task<std::expected<void, ApiError>> run_shared_position_sync(
    app::ZerodhaState state, std::uint64_t epoch, std::uint64_t generation, InstrumentLookup lookup,
    bool fresh = false);

}  // namespace zerodha_backend::trading
