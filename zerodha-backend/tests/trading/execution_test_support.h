// Helpers for the order batch's tests: the trading rig made ready to place (logged in, trading
// feed up, books synchronised), a stored master of a few instruments, placement limits without
// the per-second wait, a hand-driven clock for the batch's own waits, and leg builders.
#pragma once

#include "foundation/src/json/decode.h"
#include "zerodha-backend/src/kite/limits.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/trading/execution/batch.h"
#include "zerodha-backend/src/trading/ledger.h"
#include "zerodha-backend/src/trading/state.h"
#include "zerodha-backend/tests/trading/trading_test_support.h"

#include <map>
#include <string>
#include <vector>

namespace zerodha_backend::execution_testing {

using namespace trading_testing;
using trading::OrderIntent;
using trading::PlaceOrders;
using trading::ValidatedLeg;

inline constexpr std::uint32_t kNiftyCall = 9604354;  // NFO NIFTY25DEC26000CE, lot 75
inline constexpr std::uint32_t kNiftyPut = 9604610;   // NFO NIFTY25DEC26000PE, lot 75
inline constexpr std::uint32_t kSbin = 779521;        // NSE SBIN, lot 1
inline constexpr std::uint32_t kGold = 53505799;      // MCX GOLDM26JANFUT, lot 1

inline app::MasterInstrument row(std::uint32_t token, std::string symbol, std::string name,
                                 std::string exchange, std::uint32_t lot, double tick = 0.05) {
  app::MasterInstrument r;
  r.instrument_token = token;
  r.exchange_token = token >> 8;
  r.tradingsymbol = std::move(symbol);
  r.name = std::move(name);
  r.tick_size = tick;
  r.lot_size = lot;
  r.exchange = std::move(exchange);
  if (r.exchange == "NFO") {
    r.expiry = "2026-12-30";
    r.strike = 26000.0;
    r.instrument_type = r.tradingsymbol.ends_with("CE") ? "CE" : "PE";
    r.segment = "NFO-OPT";
  } else if (r.exchange == "MCX") {
    r.expiry = "2026-01-30";
    r.instrument_type = "FUT";
    r.segment = "MCX-FUT";
  } else {
    r.instrument_type = "EQ";
    r.segment = r.exchange;
  }
  return r;
}

inline std::vector<app::MasterInstrument> test_master() {
  return {row(kNiftyCall, "NIFTY25DEC26000CE", "NIFTY", "NFO", 75),
          row(kNiftyPut, "NIFTY25DEC26000PE", "NIFTY", "NFO", 75),
          row(kSbin, "SBIN", "SBIN", "NSE", 1),
          row(kGold, "GOLDM26JANFUT", "GOLDM", "MCX", 1, 1.0)};
}

// A NIFTY call leg: LIMIT at 100.0, MIS, DAY, regular.
inline OrderIntent leg(std::string side, std::int64_t quantity, std::uint32_t token = kNiftyCall) {
  OrderIntent o;
  o.instrument_token = token;
  o.exchange = token == kSbin ? "NSE" : (token == kGold ? "MCX" : "NFO");
  o.product = "MIS";
  o.transaction_type = std::move(side);
  o.order_type = "LIMIT";
  o.quantity = quantity;
  o.price = 100.0;
  return o;
}

inline PlaceOrders batch(std::vector<OrderIntent> legs, bool cancel_first = false) {
  PlaceOrders p;
  p.orders = std::move(legs);
  p.cancel_all_orders_first = cancel_first;
  return p;
}

struct BatchRig : TradingRig {
  BatchRig() {
    clock = std::make_shared<kite::ManualMonotonicClock>();
    state.order_clock = clock;
    state.executor = kite.runtime.executor();
    // Placements pass the budget and window at once; the per-second pacing is the limiter's
    // own business and is tested with it.
    kite::OrderPlacementLimits::Options o;
    o.per_second = []() -> rt::Task<bool> { co_return true; };
    kite::KiteClient client = kite.client();
    client.install_order_placement_limits(
        kite::OrderPlacementLimits(broker_core::limiter::RateLimiter(state.token), std::move(o)));
    state.kite_client = std::make_shared<const kite::KiteClient>(std::move(client));
    state.instruments_path = dir.path() / "instruments.sqlite";
    auto store = market::open_instrument_store(state.instruments_path);
    EXPECT_TRUE(store.has_value());
    const auto rows = test_master();
    EXPECT_TRUE(market::replace_master(
        *store, rows,
        market::MasterGeneration{"2026-12-16T03:00:00+00:00", std::string(64, 'a'), rows.size()}));
    generation = log_in();
    make_ready();
  }

  // The back end stops: a margin watch still inside its window ends on the token, as it does
  // when a back end stops, before the runtime goes. A batch that outlived its request may still be
  // about to start its watch, so every task of the group is waited for, not only the sleepers.
  ~BatchRig() {
    state.token.cancel();
    (void)eventually([this] { return clock->sleepers() == 0 && state.tasks.size() == 0; },
                     std::chrono::milliseconds(5000));
  }
  BatchRig(const BatchRig&) = delete;
  BatchRig& operator=(const BatchRig&) = delete;

  // Trading feed up and books synchronised for the current login.
  void make_ready() {
    state.trading_connected->store(true);
    std::lock_guard lk(state.trading->mu);
    state.trading->value.synced = true;
    state.trading->value.book_generation = kite.store->generation();
  }

  void set_position(std::int64_t net, std::uint32_t token = kNiftyCall) {
    const auto rows = test_master();
    for (const auto& r : rows) {
      if (r.instrument_token != token) continue;
      trading::KitePosition p;
      p.exchange = r.exchange;
      p.tradingsymbol = r.tradingsymbol;
      p.product = "MIS";
      p.instrument_token = token;
      p.quantity = net;
      std::lock_guard lk(state.trading->mu);
      state.trading->value.positions[trading::position_key_of_position(p)] = p;
    }
  }

  void set_ltp(std::uint32_t token, double price) {
    state.market_connected->store(true);
    market::Tick t;
    t.instrument_token = token;
    t.last_price = price;
    std::lock_guard lk(state.market_data->mu);
    state.market_data->quotes.store_tick(t);
  }

  std::expected<trading::execution::BatchOutcome, ApiError> run(PlaceOrders request) {
    return kite.run(trading::execution::run_order_batch(state, std::move(request)));
  }
  rt::JoinHandle<std::expected<trading::execution::BatchOutcome, ApiError>> spawn(
      PlaceOrders request) {
    return rt::spawn(kite.runtime.executor(),
                     trading::execution::run_order_batch(state, std::move(request)));
  }

  // The placements Kite received, in order: their form fields.
  std::vector<foundation::net::QueryPairs> placements() const {
    std::vector<foundation::net::QueryPairs> out;
    for (const auto& r : kite.fake.requests_to("POST", "/orders/regular")) {
      out.push_back(foundation::net::parse_query(r.body));
    }
    return out;
  }
  static std::string field(const foundation::net::QueryPairs& form, std::string_view key) {
    for (const auto& [k, v] : form) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  std::vector<std::string> placed_quantities() const {
    std::vector<std::string> out;
    for (const auto& f : placements()) out.push_back(field(f, "quantity"));
    return out;
  }

  // Kite moves an order on and the trading stream brings the update to the books.
  void kite_update(const std::string& id, std::string status, std::int64_t filled,
                   std::string message = {}) {
    kite.fake.set_order_status(id, std::move(status), filled, filled > 0 ? 100.0 : 0.0,
                               std::move(message));
    auto record = foundation::json::decode<KiteOrder>(kite.fake.order_record(id));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(trading::apply_order_update(state, *record).has_value());
  }

  std::shared_ptr<kite::ManualMonotonicClock> clock;
  zerodha_backend::testing::TempDir dir;
  std::uint64_t generation = 0;
};

}  // namespace zerodha_backend::execution_testing
