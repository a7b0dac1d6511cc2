// fyers_backend::state: the one shared record of a running Fyers back end, `FyersState`, with the
// connection record `FyersClient` inside it, and the trading book behind its lock.
//
// The start builds both once per run; the REST client, the limits and the market protection work
// on `FyersClient`; the feed tasks, the relays, the chart history and the local API's routes work
// on `FyersState`. Each member that several tasks change has its own lock:
//   - short locks (std::mutex, never held across an await or a request), taken in this order when
//     more than one is held: `feed_change_mu`, `trading`, `catalog`, then the chain
//     subscriptions, the pins and the quote cache; `last_error` and `catalog_progress` alone;
//   - asynchronous locks held across awaits: `execution_lock`, then `journal_lock`, then the
//     trading book for order mutations; `catalog_load_lock`, `reconcile_lock` and the history
//     cache's lock on their own;
//   - the three feed flags are atomics that their owners write without a lock.
//
// The installed catalog is one immutable value (its records in file order and the token index
// built from them), replaced whole under `catalog` and read by copying the pointer under it, so a
// tick's lookup never waits for a catalog load and never sees half of one.
//
// The session slot is an asynchronous read-write lock: a request holds its read side from the
// session check to the answer, and sign-in and logout take the write side for the swap, ahead of
// readers that come later. `session_changes` is raised on every replacement or discard.
//
// The two hooks the start installs in `FyersClient` hold only weak references to the state, so
// the client (which the state holds) never keeps the state alive.
//
// Thread safety: a `FyersState` is shared by every task of the run; see each member's lock.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/market/index.h"
#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/quotes.h"
#include "broker-core/src/orders/journal.h"
#include "broker-core/src/orders/order_cache.h"
#include "broker-core/src/orders/report_memo.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/crypto/wiped_string.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "fyers-backend/src/history/history.h"
#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/limits/limits.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/normalize/symbol_index.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fyers_backend::state {

// One sign-in. Not an aggregate: it is handed to coroutines by value (GCC 12 copies an aggregate
// temporary inside a co_await bit by bit).
class FyersSession {
 public:
  FyersSession() = default;
  FyersSession(foundation::crypto::WipedString access, foundation::crypto::WipedString market_key,
               nlohmann::json user_profile, std::uint64_t generation,
               foundation::runtime::SystemTime expires)
      : access_token(std::move(access)),
        hsm_key(std::move(market_key)),
        profile(std::move(user_profile)),
        session_generation(generation),
        expiry(expires) {}

  foundation::crypto::WipedString access_token;  // wiped when a copy goes
  foundation::crypto::WipedString hsm_key;       // the market socket's login key, likewise
  nlohmann::json profile;
  // Which sign-in this is: the process-wide sign-in counter after it, never 0.
  std::uint64_t session_generation = 0;
  foundation::runtime::SystemTime expiry;
};

// A browser sign-in under way: the state text sent to Fyers and when it was made.
struct FyersPendingLogin {
  std::string state;
  foundation::runtime::TimePoint created;
};

// (ready, positions version): what the REST client asks before it sends an order mutation.
struct FyersPositionsReading {
  bool ready = false;
  std::uint64_t version = 0;
  friend bool operator==(const FyersPositionsReading&, const FyersPositionsReading&) = default;
};
using FyersPositionsProbe = std::function<FyersPositionsReading()>;

// Maps an order body to a new body, to nothing (the body goes out unchanged), or to an error text
// (nothing is sent).
using FyersProtectionHook =
    std::function<std::expected<std::optional<nlohmann::json>, std::string>(const nlohmann::json&)>;

// The connection record: one per run, shared, changed only through its inner locks.
struct FyersClient {
  FyersClient(lib::FyersSettings s, foundation::net::HttpClient transport,
              foundation::runtime::CancellationToken token,
              broker_core::limiter::RateLimiter limiter,
              std::shared_ptr<const foundation::runtime::MonotonicClock> clock);
  FyersClient(const FyersClient&) = delete;
  FyersClient& operator=(const FyersClient&) = delete;

  lib::FyersSettings settings;  // its app secret is wiped with the record
  foundation::net::HttpClient http;
  // The symbol masters' own client: public files, no session, bounded at kFyersMasterBytes.
  foundation::net::HttpClient masters_http;
  foundation::runtime::CancellationToken stop;  // the back end's own token
  std::shared_ptr<limits::FyersLimits> limits;
  // Raised on every replacement or discard of the session.
  foundation::runtime::Notify session_changes;
  foundation::runtime::AsyncRwLocked<std::optional<FyersSession>> session;
  foundation::runtime::AsyncRwLocked<std::optional<FyersPendingLogin>> pending_login;
  // Held by one sign-in at a time from the callback to the stored session.
  foundation::runtime::AsyncRwLock sign_in_gate;
  foundation::runtime::AsyncRwLocked<FyersPositionsProbe> positions_probe;
  foundation::runtime::AsyncRwLocked<FyersProtectionHook> protection_hook;
};

// Connections the REST client keeps open for reuse.
inline constexpr std::size_t kFyersKeptConnections = 16;
// The largest symbol-master body accepted; the masters' client stops reading past it.
inline constexpr std::size_t kFyersMasterBytes = 256'000'000;

// The connection record with an HTTP client of the settings' time-outs (10 s to connect and 30 s
// for the whole request unless changed) keeping kFyersKeptConnections, a second one of the same
// time-outs bounded at kFyersMasterBytes for the symbol masters, the back end's token
// `stop`, and empty limits over `order_limiter` (the front door's limiter) timed by `clock`.
// Error: "Unable to create Fyers HTTP transport".
[[nodiscard]] std::expected<std::shared_ptr<FyersClient>, std::string> build_fyers_client(
    lib::FyersSettings settings, broker_core::limiter::RateLimiter order_limiter,
    foundation::runtime::CancellationToken stop,
    std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
        foundation::runtime::steady_monotonic_clock());

// The next session generation: one process-wide sign-in counter, so that a generation never
// repeats within the process, across back-end restarts too (never 0).
[[nodiscard]] std::uint64_t fyers_next_session_generation();

// Sign-in: replaces the session under the write side and raises `session_changes`.
[[nodiscard]] foundation::runtime::Task<void> fyers_store_session(
    std::shared_ptr<FyersClient> client, FyersSession session);
// Logout: empties the slot under the write side and raises `session_changes`.
[[nodiscard]] foundation::runtime::Task<void> fyers_clear_session(
    std::shared_ptr<FyersClient> client);
// The client's own discard after Fyers refused the session: empties the slot when it still holds
// the sign-in `generation` (a newer sign-in stays) and raises `session_changes` either way.
[[nodiscard]] foundation::runtime::Task<void> fyers_discard_session(
    std::shared_ptr<FyersClient> client, std::uint64_t generation);

// The installed catalog: records in file order, their token index (a later record with the
// same token replaces an earlier one's entry), their symbol index (the first record of each
// symbol, which the order and position converters match by), and their Kite-style rows (one per
// record, in file order) with broker core's market index over them, which the tick path and the
// option chains read. Never changed once installed. The symbol index views `records` and the
// market index `rows`, so a catalog is built in place and never copied or moved.
struct FyersCatalog {
  FyersCatalog() = default;
  FyersCatalog(const FyersCatalog&) = delete;
  FyersCatalog& operator=(const FyersCatalog&) = delete;

  std::vector<market::Instrument> records;
  std::unordered_map<std::uint32_t, std::size_t> token_index;
  normalize::FyersSymbolIndex symbols;
  std::vector<broker_core::market::MasterInstrument> rows;
  // Over `rows`; none only in a catalog not made by fyers_build_catalog.
  std::optional<broker_core::market::MarketIndex> market;
};

// The catalog's market index (an empty one for a catalog without).
[[nodiscard]] const broker_core::market::MarketIndex& fyers_market_index(
    const FyersCatalog& catalog);

// The catalog of `records` with its token, symbol and market indexes.
[[nodiscard]] std::shared_ptr<const FyersCatalog> fyers_build_catalog(
    std::vector<market::Instrument> records);

// The order and position book behind `trading`.
struct FyersTradingBook {
  std::vector<nlohmann::json> positions;  // committed position rows
  std::string trading_day;                // Indian date of the last reconciliation
  // Order id -> canonical order, ascending; shared immutable records, so a reader takes them out
  // under the lock by copying pointers.
  broker_core::orders::OrderCache orders;
  std::uint64_t positions_revision = 0;
  // Raised only by an order update that brings new fills and by a positions replacement whose
  // fingerprint differs: the version the positions probe reports, which a queued mutation
  // compares. An order update without new fills leaves it as it is.
  std::uint64_t fill_generation = 0;
  std::uint64_t reconciled_generation = 0;
  broker_core::orders::PendingIntentJournal pending_intents;
  // Correlation ids of the mutations being dispatched now.
  std::set<std::string> in_flight;
  bool synced = false;
};

// The reconciliation's memo of the last order-book report (broker core's report memo, over the
// converter's reads, the catalog and the account). Used by that step alone, under `mu`.
struct FyersOrderBookMemo {
  std::mutex mu;
  broker_core::orders::OrderReportMemo rows;
};

// The next value of the Fyers back end's process-wide positions revision (1 for the first).
[[nodiscard]] std::uint64_t fyers_next_positions_revision();

// Which internal stream an event goes on.
enum class FyersStream { Market = 0, Trading = 1 };

// What a state is built from; the start fills it from its frame, the test rig from its own.
// Not an aggregate (handed to coroutines by value).
struct FyersStateParts {
  FyersStateParts(std::shared_ptr<FyersClient> c, broker_core::charts::ChartStore store,
                  broker_core::events::EventSender market, broker_core::events::EventSender trading,
                  broker_core::orders::MutationTasks mutation_tasks,
                  std::shared_ptr<const foundation::runtime::Clock> wall)
      : client(std::move(c)),
        chart_store(std::move(store)),
        market_events(std::move(market)),
        trading_events(std::move(trading)),
        tasks(std::move(mutation_tasks)),
        clock(std::move(wall)) {}

  std::shared_ptr<FyersClient> client;
  broker_core::charts::ChartStore chart_store;
  broker_core::events::EventSender market_events;
  broker_core::events::EventSender trading_events;
  broker_core::orders::MutationTasks tasks;
  std::shared_ptr<const foundation::runtime::Clock> clock;
};

struct FyersState {
  explicit FyersState(FyersStateParts parts);
  FyersState(const FyersState&) = delete;
  FyersState& operator=(const FyersState&) = delete;

  broker_core::charts::ChartStore chart_store;
  std::shared_ptr<FyersClient> client;
  // Raised by one whenever the instruments to stream change; the market socket and the chain
  // refresh wait on it.
  foundation::runtime::Notify feed_generation;
  broker_core::events::EventSender market_events;
  broker_core::events::EventSender trading_events;
  // The records of the reconciliation's "orders_snapshot", reused; each holds a whole book, so
  // few are kept.
  broker_core::events::EventRecycler orders_snapshot_events{2};
  // Writes them; under `trading`.
  broker_core::orders::OrderRecordsWriter orders_snapshot_writer;
  FyersOrderBookMemo order_book_memo;
  // None until the start spawns it (a state of the test rig may have none).
  std::shared_ptr<const broker_core::charts::ChartRecorder> chart_recorder;

  mutable std::mutex catalog_mu;
  std::shared_ptr<const FyersCatalog> catalog;  // never null; replaced whole

  mutable std::mutex quotes_mu;
  broker_core::market::QuoteCache quotes;

  // Held across every change of the streamed set (the swap of the subscriptions or of an
  // owner's pins, the feed-limit check, the restore on its failure), before every other lock.
  mutable std::mutex feed_change_mu;

  mutable std::mutex chain_subscriptions_mu;
  std::vector<nlohmann::json> chain_subscriptions;

  mutable std::mutex pins_mu;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> pins;  // owner -> pinned tokens

  mutable std::mutex trading_mu;
  FyersTradingBook trading;

  // The orders whose cancellation a cancel-first sweep waits to see confirmed (none while no
  // sweep waits), and the signal the order socket raises when it applies a report of one of them
  // (order_update.h).
  mutable std::mutex cancel_watch_mu;
  std::set<std::string, std::less<>> cancel_watch;
  foundation::runtime::Notify cancel_watch_reports;

  foundation::runtime::AsyncMutex execution_lock;
  foundation::runtime::AsyncMutex catalog_load_lock;
  foundation::runtime::AsyncMutex reconcile_lock;
  foundation::runtime::AsyncMutex journal_lock;
  // The chart history's answers, behind its own lock.
  history::FyersHistoryCache history;

  mutable std::mutex last_error_mu;
  std::string last_error;

  mutable std::mutex catalog_progress_mu;
  nlohmann::json catalog_progress;

  std::atomic<bool> market_feed_live{false};
  std::atomic<bool> catalog_ready{false};
  std::atomic<bool> order_feed_live{false};

  // The back end's task group and token: the REST client's mutations, the detached routes and
  // the reconciliations run in it.
  broker_core::orders::MutationTasks tasks;
  // The wall clock of event stamps, quote freshness and expiries.
  std::shared_ptr<const foundation::runtime::Clock> clock;
};

// The state over `parts`: an empty catalog, book, quotes, subscriptions and pins, free locks,
// flags clear, progress {"message": "", "percent": 0, "running": false, "stage": "idle"}.
[[nodiscard]] std::shared_ptr<FyersState> new_fyers_state(FyersStateParts parts);

// The installed catalog (one pointer copy under `catalog`).
[[nodiscard]] std::shared_ptr<const FyersCatalog> fyers_catalog_snapshot(const FyersState& state);
// Installs `catalog` whole.
void fyers_install_catalog(FyersState& state, std::shared_ptr<const FyersCatalog> catalog);
// Installs `catalog` whole and hands back the one it replaced, so that the caller frees it off
// the lock (and off the asynchronous threads when it is large).
[[nodiscard]] std::shared_ptr<const FyersCatalog> fyers_swap_catalog(
    FyersState& state, std::shared_ptr<const FyersCatalog> catalog);

// The probe over a weak reference to `state`: (false, 0) once the state is gone; else, under the
// `trading` lock, (true, fill_generation) when the market feed, the catalog and the order feed
// are live and the book is synced, otherwise (false, 0).
[[nodiscard]] FyersPositionsProbe fyers_positions_probe(std::weak_ptr<const FyersState> state);

// Installs fyers_positions_probe(state) in the client's slot, replacing any earlier one.
[[nodiscard]] foundation::runtime::Task<void> fyers_install_positions_probe(
    std::shared_ptr<FyersState> state);

// The installed probe's reading, (false, 0) when none is installed.
[[nodiscard]] foundation::runtime::Task<FyersPositionsReading> fyers_read_positions_probe(
    std::shared_ptr<FyersClient> client);

}  // namespace fyers_backend::state
