/*
 * Builds the shared client and state and guards their replaceable parts: the session, the catalog
 * and the positions probe. Session and probe sit behind awaitable locks on the client, while the
 * catalog is an immutable object swapped by pointer under a mutex, so readers keep the one they
 * took. The probe lets the client ask about the trading book without owning the state, which
 * itself owns the client.
 */
#include "fyers-backend/src/state/state.h"

namespace fyers_backend::state {

namespace rt = foundation::runtime;

// `token` is copied into `stop` and then moved into `limits`, so the class must declare `stop`
// before `limits`; members are initialised in declaration order.
FyersClient::FyersClient(lib::FyersSettings s, foundation::net::HttpClient transport,
                         rt::CancellationToken token, broker_core::limiter::RateLimiter limiter,
                         std::shared_ptr<const rt::MonotonicClock> clock)
    : settings(std::move(s)),
      http(std::move(transport)),
      stop(token),
      limits(std::make_shared<limits::FyersLimits>(std::move(limiter), std::move(token),
                                                   std::move(clock))) {}

std::expected<std::shared_ptr<FyersClient>, std::string> build_fyers_client(
    lib::FyersSettings settings, broker_core::limiter::RateLimiter order_limiter,
    rt::CancellationToken stop, std::shared_ptr<const rt::MonotonicClock> clock) {
  foundation::net::HttpClientOptions options;
  options.connect_timeout = settings.timeouts.connect;
  options.timeout = settings.timeouts.request;
  // Room for a batch's ten orders a second besides the reads, so a burst's connections stay open
  // for the next one and no order waits for a connect.
  options.max_cached_connections = kFyersKeptConnections;
  auto http = foundation::net::HttpClient::create(options);
  if (!http) return std::unexpected(std::string("Unable to create Fyers HTTP transport"));
  return std::make_shared<FyersClient>(std::move(settings), std::move(*http), std::move(stop),
                                       std::move(order_limiter), std::move(clock));
}

// Numbers start at 1 and are shared by the whole process, so 0 is never handed out for a sign-in.
std::uint64_t fyers_next_session_generation() {
  static std::atomic<std::uint64_t> sign_ins{0};
  return sign_ins.fetch_add(1) + 1;
}

rt::Task<void> fyers_store_session(std::shared_ptr<FyersClient> client, FyersSession session) {
  {
    auto writing = co_await client->session.lock.write();
    client->session.value = std::move(session);
  }
  // Notified after the write lock is released, so a woken waiter can read the new session at once.
  client->session_changes.notify_all();
}

rt::Task<void> fyers_clear_session(std::shared_ptr<FyersClient> client) {
  {
    auto writing = co_await client->session.lock.write();
    client->session.value.reset();
  }
  client->session_changes.notify_all();
}

rt::Task<void> fyers_discard_session(std::shared_ptr<FyersClient> client,
                                     std::uint64_t generation) {
  {
    auto writing = co_await client->session.lock.write();
    auto& slot = client->session.value;
    // A late failure from sign-in 4 must not remove the session of sign-in 5, so only a matching
    // generation is cleared. The notification goes out either way.
    if (slot && slot->session_generation == generation) slot.reset();
  }
  client->session_changes.notify_all();
}

std::shared_ptr<const FyersCatalog> fyers_build_catalog(std::vector<market::Instrument> records) {
  auto catalog = std::make_shared<FyersCatalog>();
  catalog->records = std::move(records);
  catalog->token_index.reserve(catalog->records.size());
  for (std::size_t i = 0; i < catalog->records.size(); ++i) {
    // The index holds positions in `records`, which must not be reordered afterwards. For a
    // duplicate token the later record wins.
    catalog->token_index.insert_or_assign(catalog->records[i].token, i);
  }
  catalog->symbols = normalize::FyersSymbolIndex(catalog->records);
  return catalog;
}

std::uint64_t fyers_next_positions_revision() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1) + 1;
}

// Starts with an empty catalog, not a null one, so a snapshot can be dereferenced before the first
// install. `quotes` copies the clock that `clock` later moves from, so `quotes` must be declared
// first.
FyersState::FyersState(FyersStateParts parts)
    : chart_store(std::move(parts.chart_store)),
      client(std::move(parts.client)),
      market_events(std::move(parts.market_events)),
      trading_events(std::move(parts.trading_events)),
      catalog(fyers_build_catalog({})),
      quotes(parts.clock),
      catalog_progress(
          nlohmann::json{{"message", ""}, {"percent", 0}, {"running", false}, {"stage", "idle"}}),
      tasks(std::move(parts.tasks)),
      clock(std::move(parts.clock)) {}

std::shared_ptr<FyersState> new_fyers_state(FyersStateParts parts) {
  return std::make_shared<FyersState>(std::move(parts));
}

std::shared_ptr<const FyersCatalog> fyers_catalog_snapshot(const FyersState& state) {
  std::lock_guard lk(state.catalog_mu);
  return state.catalog;
}

void fyers_install_catalog(FyersState& state, std::shared_ptr<const FyersCatalog> catalog) {
  std::shared_ptr<const FyersCatalog> old;
  {
    std::lock_guard lk(state.catalog_mu);
    old = std::exchange(state.catalog, std::move(catalog));
  }
  // `old` goes here, outside the lock: a large catalog takes a while to free.
}

// Holds the state weakly: the state owns the client and the client stores this probe, so a strong
// pointer would form a cycle and neither would be freed. Once the state is gone, the reading is
// the default one.
FyersPositionsProbe fyers_positions_probe(std::weak_ptr<const FyersState> weak) {
  return [weak = std::move(weak)]() -> FyersPositionsReading {
    auto state = weak.lock();
    if (!state) return {};
    // `synced` and the fill generation are read under one lock, so they describe the same moment
    // of the book.
    std::lock_guard lk(state->trading_mu);
    const bool ready = state->market_feed_live.load() && state->catalog_ready.load() &&
                       state->order_feed_live.load() && state->trading.synced;
    if (!ready) return {};
    return {true, state->trading.fill_generation};
  };
}

rt::Task<void> fyers_install_positions_probe(std::shared_ptr<FyersState> state) {
  auto probe = fyers_positions_probe(state);
  auto client = state->client;
  // Drops this task's own reference before waiting for the lock, so a suspended install does not
  // keep the state alive.
  state.reset();
  auto writing = co_await client->positions_probe.lock.write();
  client->positions_probe.value = std::move(probe);
}

rt::Task<FyersPositionsReading> fyers_read_positions_probe(std::shared_ptr<FyersClient> client) {
  FyersPositionsProbe probe;
  {
    auto reading = co_await client->positions_probe.lock.read();
    // Copied out so that the probe, which takes the trading lock, runs after the read lock is
    // released.
    probe = client->positions_probe.value;
  }
  if (!probe) co_return FyersPositionsReading{};
  co_return probe();
}

}  // namespace fyers_backend::state
