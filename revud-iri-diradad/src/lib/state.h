// revud_iri_diradad::lib state: the one shared record of a running Kotak back end.
//
// `KotakAppState` is built once per start and never replaced; the router's handlers, the
// snapshot provider and the spawned tasks share it through a `std::shared_ptr`. Its members are
// themselves shared handles or locked cells, so nothing in it is changed without its own lock:
// the session cell (asynchronous read-write lock), each feed client (its own asynchronous mutex,
// held across connect and shutdown), the market state's short-held cells, the trading state's
// asynchronous locks.
//
// The feed clients' connected flags are read for the snapshot and the health answers by
// `kotak_market_feed_connected` and `kotak_order_feed_connected`: they try the client's mutex
// once without waiting, and a client busy in a connect or a shutdown counts as not connected.
//
// The order limiter is the front door's limiter itself (same request log, same stop token): the
// service shutdown cancels that token, which refuses every order still waiting for a slot.
//
// Thread safety: every member may be used from any task; see each member's own lock.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/coalesced_runs.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/single_flight.h"
#include "foundation/src/runtime/sync.h"
#include "foundation/src/runtime/task_group.h"
#include "revud-iri-diradad/src/auth/client.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/feed/client.h"
#include "revud-iri-diradad/src/market/master/download.h"
#include "revud-iri-diradad/src/market/routes/position.h"
#include "revud-iri-diradad/src/market/storage/recorder.h"
#include "revud-iri-diradad/src/market/storage/store.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/trading/feed/client.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace revud_iri_diradad::lib {

using market::broadcast::MarketState;
using market::feed::client::SFeedClient;
using trading::feed::client::OrderFeedClient;

// --- trading state

// What ties an exit leg to earlier exits: segment, instrument token, product, side ("B"/"S").
struct KotakExitLegKey {
  std::string segment;
  std::string instrument_token;
  std::string product;
  std::string side;
  friend auto operator<=>(const KotakExitLegKey&, const KotakExitLegKey&) = default;
};

struct KotakExitPlacement {
  KotakExitLegKey key;
  std::optional<std::string> order_id;
  std::uint64_t quantity = 0;
  // When it was recorded: the registry's `recorded` count just after (1 for the first). Only
  // orders placements in time; two placements are the same exit without it.
  std::uint64_t sequence = 0;
  friend bool operator==(const KotakExitPlacement& a, const KotakExitPlacement& b) {
    return a.key == b.key && a.order_id == b.order_id && a.quantity == b.quantity;
  }
};

// The exit orders placed by the place-orders route and the square-off; readers and writers
// hold the mutex for their whole operation.
struct KotakExitRegistry {
  std::vector<KotakExitPlacement> placements;
  std::set<std::string> order_ids;
  // Every order number a book read under the mutex has listed: an exit recorded without a
  // number is only ever taken to be an order that appeared after them.
  std::set<std::string> listed;
  // Placements recorded so far.
  std::uint64_t recorded = 0;
};

// (exchange segment, product type, exchange instrument id): one position.
struct KotakPositionKey {
  std::string exchange_segment;
  std::string product_type;
  std::int64_t exchange_instrument_id = 0;
  friend auto operator<=>(const KotakPositionKey&, const KotakPositionKey&) = default;
};

// The back end's copy of the account's positions, replaced whole; empty at start.
struct KotakPositionContext {
  // Serialises every fetch-and-replace.
  foundation::runtime::AsyncMutex sync;
  // Rows with their entry quantity, which their JSON form leaves out.
  foundation::runtime::AsyncRwLocked<std::map<KotakPositionKey, market::routes::PositionRow>>
      positions;
  // Grows with every replacement; numbers come from `kotak_next_position_revision`.
  std::atomic<std::uint64_t> revision{0};
};

// The next number of the process-wide counter (the first call yields 1).
[[nodiscard]] std::uint64_t kotak_next_position_revision();

struct KotakTradingState {
  kotak::KotakRestClient rest;
  std::shared_ptr<MarketState> market;
  foundation::runtime::AsyncLocked<KotakExitRegistry> exit_registry;
  // The session's client code once signed in; empty before.
  foundation::runtime::AsyncRwLocked<std::string> account_id;
  KotakPositionContext positions;
  // This state's number from the process-wide counter, also the context's first revision.
  std::uint64_t instance = 0;
};

// An empty trading state over `rest` and `market`, numbered from the process-wide counter.
[[nodiscard]] std::shared_ptr<KotakTradingState> new_kotak_trading_state(
    kotak::KotakRestClient rest, std::shared_ptr<MarketState> market);

// --- the shared record

// The rows (JSON, ordered by trading symbol) and the revision one refresh of the positions
// published (trading/positions).
struct KotakPublishedPositions {
  nlohmann::json rows;
  std::uint64_t revision = 0;
};
using KotakPositionsRefresh = std::expected<KotakPublishedPositions, KotakError>;

struct KotakOrderSubmitter {
  kotak::KotakRestClient rest;
  broker_core::limiter::RateLimiter limiter;
};

// What the chain subscription and the subscription routes share.
struct KotakSubscriptionContext {
  std::shared_ptr<MarketState> market;
  foundation::runtime::mpsc::Sender<market::feed::client::SFeedCommand> commands;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<KotakTradingState> trading;
  // A chain selection waiting for its underlying's spot price.
  std::shared_ptr<
      foundation::runtime::AsyncRwLocked<std::optional<market::broadcast::KotakChainSelection>>>
      pending_chain;
};

using SharedSFeedClient = std::shared_ptr<foundation::runtime::AsyncLocked<SFeedClient>>;
using SharedOrderFeedClient = std::shared_ptr<foundation::runtime::AsyncLocked<OrderFeedClient>>;

struct KotakAppState {
  KotakConfig config;
  auth::KotakLoginClient login_client;
  SharedKotakSession session;
  module_events::ModuleChannel market_events;
  module_events::ModuleChannel trading_events;
  kotak::KotakRestClient rest;
  KotakOrderSubmitter order_submitter;
  kotak::KotakRestClient positions_rest;
  std::shared_ptr<KotakTradingState> trading;
  SharedSFeedClient market_feed;
  std::shared_ptr<MarketState> market;
  KotakSubscriptionContext subscriptions;
  SharedOrderFeedClient order_feed;
  market::storage::KotakTickStore storage;
  broker_core::limiter::RateLimiter order_limiter;
  // The one lock of every scrip-master download (generate route, sign-in load, scheduler).
  std::shared_ptr<market::master::KotakMasterGate> master_gate;
  // The feed's ticks and straddle samples on their way into `storage`; none in a state built
  // without a start.
  std::shared_ptr<const market::storage::KotakTickRecorder> tick_recorder;
  // The position context's re-seeds asked for by the order feed (its reports and connects).
  std::shared_ptr<broker_core::runtime::CoalescedRuns> position_refresh;
  // The back end's task group: every task that may outlive the request or the caller that
  // started it (order batches, margin watches and retries, feed consumers, the scheduler) is
  // spawned through it, so that the stop can wait for it, with a bound. A state built without a
  // start has a group of its own that nobody stops.
  foundation::runtime::TaskGroup tasks;
  // The refresh of the positions from Kotak in flight: a read that arrives meanwhile waits for
  // it and answers what it published, never starting another behind it.
  foundation::runtime::SingleFlight<KotakPositionsRefresh, std::monostate> positions_read;
};

using SharedKotakAppState = std::shared_ptr<const KotakAppState>;

// Where the scrip masters are kept and how they are fetched.
struct KotakMasterAccess {
  std::filesystem::path data_dir;
  kotak::KotakRestClient rest;
  // The same gate as KotakAppState's.
  std::shared_ptr<market::master::KotakMasterGate> gate;
};

// What the scheduler's jobs work on; `token` is the scheduler's own root token, not tied to the
// back end's.
struct SchedulerContext {
  KotakMasterAccess master;
  KotakConfig config;
  market::storage::KotakTickStore storage;
  std::shared_ptr<MarketState> market;
  foundation::runtime::CancellationToken token;
  // The back end's task group; the scheduler and its jobs are its tasks.
  foundation::runtime::TaskGroup tasks;
};

// The feed's connected flag, read under one try of the client's mutex; false when it is held.
[[nodiscard]] bool kotak_market_feed_connected(const KotakAppState& state);
[[nodiscard]] bool kotak_order_feed_connected(const KotakAppState& state);

}  // namespace revud_iri_diradad::lib
