/*
 * Builds the state that the back end's handlers and tasks copy, and holds the small helpers that
 * read or signal through it. `new_zerodha_state` allocates the shared parts once, so later copies
 * point at the same locks and values. Parts that need a running back end, such as the executor and
 * the Kite link, stay empty here.
 */
#include "zerodha-backend/src/app/state.h"

#include "zerodha-backend/src/market/history.h"
#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/ticker_session.h"

namespace zerodha_backend::app {

namespace rt = foundation::runtime;

std::string SocketAddress::to_string() const {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

nlohmann::json idle_master_progress() {
  return {{"message", ""}, {"percent", 0}, {"running", false}, {"stage", "idle"}};
}

ZerodhaState new_zerodha_state(ZerodhaSettings settings, std::vector<MasterInstrument> master,
                               SubscriptionSet subscriptions, rt::CancellationToken token) {
  ZerodhaState s;
  s.settings = std::move(settings);

  s.instrument_cache = std::make_shared<Shared<broker_core::market::InstrumentCache>>();
  s.instrument_cache->value.reserve(master.size());
  // The cache copies its rows before `master` is moved into the list below; the other way round
  // the loop would read a moved-from vector.
  for (const auto& row : master) s.instrument_cache->value.emplace(row.instrument_token, row);
  s.instruments = std::make_shared<Shared<std::vector<MasterInstrument>>>();
  s.instruments->value = std::move(master);

  s.master_progress = std::make_shared<Locked<nlohmann::json>>();
  s.master_progress->value = idle_master_progress();
  s.subscriptions = std::make_shared<Locked<SubscriptionSet>>();
  s.subscriptions->value = std::move(subscriptions);
  // Readers subscribe; the first receiver is not kept.
  s.subscription_signal = rt::watch::channel<std::uint64_t>(0).first;

  s.market_events = module_events::new_event_channel();
  s.trading_events = module_events::new_trading_stream_channel();
  s.token = std::move(token);

  // Without the check an empty folder would yield the relative path "instruments.sqlite", resolved
  // against the working directory.
  if (!s.settings.data_dir.empty()) s.instruments_path = s.settings.data_dir / "instruments.sqlite";
  s.clock = rt::system_clock();
  s.market_data = std::make_shared<market::MarketDataState>(s.clock);
  s.chain = market::new_chain_state(s.settings.interest_rate);
  s.history = std::make_shared<market::HistoryState>(foundation::runtime::steady_monotonic_clock());

  s.trading = std::make_shared<Locked<TradingState>>();
  s.positions_revision = rt::watch::channel<std::uint64_t>(0).first;
  s.placement_ledger = std::make_shared<Locked<trading::PlacementLedger>>();
  s.market_connected = std::make_shared<std::atomic<bool>>(false);
  s.trading_connected = std::make_shared<std::atomic<bool>>(false);
  s.order_clock = rt::steady_monotonic_clock();
  return s;
}

rt::SystemTime now_of(const ZerodhaState& state) {
  return state.clock ? state.clock->now() : rt::system_clock()->now();
}

void bump_subscriptions(const ZerodhaState& state) {
  // Returning true wakes the watchers on each call; the counter only has to differ from its last
  // value.
  state.subscription_signal.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

}  // namespace zerodha_backend::app
