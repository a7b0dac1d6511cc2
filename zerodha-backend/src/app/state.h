// zerodha_backend::app: the shared state of a running Zerodha back end.
//
// `ZerodhaState` is one value cloned into every route handler and background task: every part is
// either small and copied or shared by reference count, so a copy is cheap and all copies see the
// same parts. Each shared part carries its own lock. Plain locks are held only for short sections
// that never await; the asynchronous locks may be held across awaits.
//
// Lock order whenever several are held: master-generation lock, Kite session store, instrument
// list, subscription state, market-data state, instrument cache. The trading state comes before
// the Kite session store and the instrument cache (trading/state.h); the placement ledger is
// taken inside the trading state or the Kite session store, never with both.
//
// Parts that arrive with their own services and are not held here yet: the trading subsystem's
// async slot and shared list. Each is added beside the parts below, built by the start, when its
// service is built.
//
// Thread safety: copy freely; lock each part as its comment says.
#pragma once

#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/instrument_cache.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/single_flight.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/runtime/task_group.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/records.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zerodha_backend::auth {
class KiteSessionStore;
}
namespace zerodha_backend::kite {
class KiteClient;
}
namespace broker_core::charts {
class ChartStore;
struct ChartRecorder;
}  // namespace broker_core::charts
namespace zerodha_backend::market {
struct MarketDataState;
struct ChainState;
using broker_core::charts::ChartRecorder;
using broker_core::charts::ChartStore;
struct HistoryState;
}  // namespace zerodha_backend::market
namespace zerodha_backend::trading {
struct OrderServices;
}

namespace zerodha_backend::app {

// An IP address and a port. The text form is "ip:port", with an IPv6 address in brackets.
struct SocketAddress {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 0;
  [[nodiscard]] std::string to_string() const;
};

// What the adapter hands the start, filled by the desktop shell for the active profile.
struct ZerodhaSettings {
  // Annual continuously compounded rate for the derived option prices (the adapter gives 0.06).
  std::optional<double> interest_rate;
  // The login-callback listener's address: http://127.0.0.1:3000/api/auth/kite/callback.
  std::string login_redirect_url;
  std::filesystem::path data_dir;
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;
  SocketAddress bind_address;
  // The saved-session folder; the shell creates it before the start.
  std::filesystem::path session_dir;
  // How long a stop waits for the back end's tasks before it aborts them.
  foundation::runtime::Duration stop_deadline = std::chrono::seconds(5);
};

// One row of the instrument master (broker-core/src/market/instrument.h).
using broker_core::market::MasterInstrument;

// One followed option chain.
struct SubscriptionSelection {
  std::string underlying;
  std::string expiry;
  std::string exchange;
  std::optional<double> strike_min;
  std::optional<double> strike_max;
  friend bool operator==(const SubscriptionSelection&, const SubscriptionSelection&) = default;
};

// The followed chains, their pins and the tokens streamed in full mode.
struct SubscriptionSet {
  std::vector<SubscriptionSelection> selections;
  std::set<std::uint32_t> desired_tokens;
  std::set<std::uint32_t> position_tokens;
  std::map<std::string, std::set<std::uint32_t>> pins;
  // Keyed by (underlying, expiry, exchange): the spot each chain's strike window is centred on.
  std::map<std::tuple<std::string, std::string, std::string>, double> reference_spots;
  // Changes with every committed change (market/pins.h), so caches of what the set implies know
  // when to recompute.
  std::uint64_t revision = 0;
};

// The order and position books with their sync flags (trading/state.h keeps them). The frame
// touches the flags and the connection epoch.
struct TradingState {
  // Order updates held back while the books are not in step with Kite; at most 4,096.
  std::vector<trading::KiteOrder> pending_updates;
  bool pending_overflowed = false;
  std::optional<std::string> last_error;
  std::uint64_t book_generation = 0;
  std::uint64_t connection_epoch = 0;
  bool synchronizing = false;
  bool synced = false;
  trading::PositionBook positions;
  // Per order, the cumulative fill already counted in `positions`.
  trading::FillBaselines fill_baselines;
  trading::OrderBook orders;
};

// A value behind a plain mutex.
template <class T>
struct Locked {
  mutable std::mutex mu;
  T value{};
};

// A value behind a reader-writer lock.
template <class T>
struct Shared {
  mutable std::shared_mutex mu;
  T value{};
};

struct ZerodhaState {
  ZerodhaSettings settings;

  // The in-memory master as loaded at start (read-write lock).
  std::shared_ptr<Shared<std::vector<MasterInstrument>>> instruments;
  // Instrument token -> row, filled from the master and on demand (read-write lock).
  std::shared_ptr<Shared<broker_core::market::InstrumentCache>> instrument_cache;
  // Held while a master generation runs (async).
  foundation::runtime::AsyncMutex master_generation_lock;
  // {"message","percent","running","stage"} of the running generation.
  std::shared_ptr<Locked<nlohmann::json>> master_progress;
  std::shared_ptr<Locked<SubscriptionSet>> subscriptions;
  // Raised whenever the desired token set changes; the market worker resubscribes.
  foundation::runtime::watch::Sender<std::uint64_t> subscription_signal;

  // Module-event channels; see module_events/channel.h for which carries what.
  module_events::EventSender market_events;
  module_events::EventSender trading_events;

  // The executor below every strand, for the back end's own background tasks (the master
  // refresh); set by the start, empty in a state made by new_zerodha_state alone.
  foundation::runtime::Executor executor;

  // Cancelled when the back end stops; every task of the back end watches it.
  foundation::runtime::CancellationToken token;
  // The back end's task group: every task that may outlive the request or the caller that
  // started it is spawned through it, so that the stop can wait for it, with a bound. A state
  // made by new_zerodha_state alone has a group of its own that nobody stops.
  foundation::runtime::TaskGroup tasks;

  // The Kite link, built by the start (auth/session.h, kite/client.h): the session store with its
  // generation and watch, the REST client (a cheap handle: copy it for a call), and the ticker
  // socket's endpoint. Null, and empty, in a state made by new_zerodha_state alone.
  std::shared_ptr<auth::KiteSessionStore> kite_session;
  std::shared_ptr<const kite::KiteClient> kite_client;
  std::string kite_ticker_url;

  std::shared_ptr<Locked<TradingState>> trading;
  // Raised after every change of the position book by a fill and after every completed
  // synchronisation; the market worker refreshes the streamed position tokens.
  foundation::runtime::watch::Sender<std::uint64_t> positions_revision;
  // The placements of this login session (plain lock, taken inside the trading-state lock or the
  // Kite session lock).
  std::shared_ptr<Locked<trading::PlacementLedger>> placement_ledger;
  std::shared_ptr<std::atomic<bool>> market_connected;
  std::shared_ptr<std::atomic<bool>> trading_connected;
  // instruments.sqlite in the data folder; empty when the state has no data folder.
  std::filesystem::path instruments_path;
  // The quote cache, shared by the ticker sessions and master activation (which empties it).
  std::shared_ptr<market::MarketDataState> market_data;
  // The option-chain side of the tick path: the master's lookup indexes, the tracked chains, the
  // sink of the ATM straddle chart records (market/index.h).
  std::shared_ptr<market::ChainState> chain;
  // The wall clock of dated work (the master's fingerprint time, the refresh's age rule).
  std::shared_ptr<const foundation::runtime::Clock> clock;

  // charts.sqlite in the data folder and its recorder (market/charts.h), set by the start; null in
  // a state made by new_zerodha_state alone. Producers queue chart records with
  // `market::record_chart_event(state.chart_recorder, record)`, which never blocks (and drops the
  // record when there is no recorder).
  std::shared_ptr<const market::ChartStore> chart_store;
  std::shared_ptr<const market::ChartRecorder> chart_recorder;
  // The history lock and the 60 s candle cache of the OHLC and CPR routes (market/history.h).
  std::shared_ptr<market::HistoryState> history;
  // The monotonic time of the order batch's waits (the pause between its sides, the wait for
  // confirmed cancellations) and of the margin-rejection watch; tests replace it.
  std::shared_ptr<const foundation::runtime::MonotonicClock> order_clock;
  // The order-execution operations the trading routes call (trading/order_services.h); null
  // until the start installs them.
  std::shared_ptr<const trading::OrderServices> order_services;

  // Two data-less order locks used by the trading services (async).
  foundation::runtime::AsyncMutex order_lock;
  foundation::runtime::AsyncMutex order_sync_lock;
  // The positions synchronisation in flight, by (connection epoch, login generation): every
  // reader of the positions that arrives while one runs waits for that one (trading/state.h).
  foundation::runtime::SingleFlight<std::expected<void, error::ApiError>,
                                    std::pair<std::uint64_t, std::uint64_t>>
      position_sync_flight;
};

// The master-progress object before any generation.
[[nodiscard]] nlohmann::json idle_master_progress();

// A state with every part at its initial value: the given settings, master and subscriptions,
// fresh module-event channels without receivers, a fresh token, empty trading state, both
// connected flags false, positions revision 0, an empty placement ledger, free locks.
[[nodiscard]] ZerodhaState new_zerodha_state(ZerodhaSettings settings,
                                             std::vector<MasterInstrument> master,
                                             SubscriptionSet subscriptions,
                                             foundation::runtime::CancellationToken token);

// The state's wall clock, or the system clock for a state built without one.
[[nodiscard]] foundation::runtime::SystemTime now_of(const ZerodhaState& state);

// Tells the subscription watchers that the selections changed.
void bump_subscriptions(const ZerodhaState& state);

}  // namespace zerodha_backend::app
