// A Zerodha state over a small in-memory master with a hand-driven clock, for the option-chain
// tests: NIFTY and BANKNIFTY index rows, NIFTY options of two expiries at strikes 21,900 to
// 22,200 (step 50) with a future, and one stock option.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zerodha_backend::chain_testing {

namespace rt = foundation::runtime;
using app::MasterInstrument;
using app::SubscriptionSelection;
using market::Tick;

// 2026-12-16T03:00:00Z = 08:30 IST on Wednesday 16 December 2026.
inline rt::SystemTime test_now() {
  return *foundation::time::parse_rfc3339("2026-12-16T03:00:00Z");
}

// The day after test_now, so the near chain has not yet expired on the rig's clock.
inline constexpr const char* kNear = "2026-12-17";
inline constexpr const char* kNext = "2026-12-24";
inline constexpr std::uint32_t kNiftyIndex = 256265;
inline constexpr std::uint32_t kBankIndex = 260105;
// Outside the option tokens, which run from 1000 to 1013 and from 2000 to 2013.
inline constexpr std::uint32_t kFuture = 5000;
inline constexpr std::uint32_t kStockOption = 6000;

inline MasterInstrument index_row(std::uint32_t token, std::string symbol) {
  MasterInstrument r;
  r.instrument_token = token;
  r.tradingsymbol = symbol;
  r.name = symbol;
  r.segment = "INDICES";
  r.exchange = "NSE";
  r.instrument_type = "EQ";
  return r;
}

inline MasterInstrument option_row(std::uint32_t token, std::string name, std::string expiry,
                                   double strike, std::string type, std::string exchange = "NFO") {
  MasterInstrument r;
  r.instrument_token = token;
  // Must come before name and expiry are moved from below. For a near call at 22,050 it gives
  // "NIFTY2026-12-1722050CE"; the cast drops any fraction of the strike.
  r.tradingsymbol = name + expiry + std::to_string(static_cast<int>(strike)) + type;
  r.name = std::move(name);
  r.expiry = std::move(expiry);
  r.strike = strike;
  r.instrument_type = std::move(type);
  // Reads exchange before the next line moves it away.
  r.segment = exchange == "BFO" ? "BFO-OPT" : "NFO-OPT";
  r.exchange = std::move(exchange);
  r.lot_size = 75;
  r.tick_size = 0.05;
  return r;
}

// The call token of a NIFTY strike: 1000 + (strike - 21900) / 50 * 2 (+1 for the put), and
// 2000 + ... for the next expiry.
inline std::uint32_t leg_token(const char* expiry, double strike, bool put) {
  // Expects a strike of at least 21,900 on the 50-point grid, as the cast truncates. For 22,100
  // the step is 4, so the near call is 1008 and the put 1009.
  const auto step = static_cast<std::uint32_t>((strike - 21900) / 50);
  // Compares the text and not the pointers. Any expiry other than kNear falls in the 2000 range.
  const std::uint32_t base = std::string(expiry) == kNear ? 1000 : 2000;
  return base + step * 2 + (put ? 1 : 0);
}

inline std::vector<MasterInstrument> test_master() {
  std::vector<MasterInstrument> rows;
  rows.push_back(index_row(kNiftyIndex, "NIFTY 50"));
  rows.push_back(index_row(kBankIndex, "NIFTY BANK"));
  for (const char* expiry : {kNear, kNext}) {
    // Multiples of 50 are exact in a double, so the loop does reach 22,200: seven strikes, hence
    // 14 legs per expiry.
    for (double k = 21900; k <= 22200; k += 50) {
      rows.push_back(option_row(leg_token(expiry, k, false), "NIFTY", expiry, k, "CE"));
      rows.push_back(option_row(leg_token(expiry, k, true), "NIFTY", expiry, k, "PE"));
    }
  }
  // Borrows the option builder for the common fields, then clears the placeholder strike and
  // replaces the option segment.
  MasterInstrument future = option_row(kFuture, "NIFTY", kNear, 0, "FUT");
  future.strike.reset();
  future.segment = "NFO-FUT";
  rows.push_back(future);
  return rows;
}

// Leaves both strike bounds unset, so the window around the spot decides the rows.
inline SubscriptionSelection nifty(const char* expiry = kNear) {
  return SubscriptionSelection{"NIFTY", expiry, "NFO", std::nullopt, std::nullopt};
}

struct Event {
  std::string name;
  nlohmann::json data;
};

// Owns the state, its manual clock and a receiver for market events. Nothing moves time except the
// test, so ages and receive times are exact.
struct ChainRig {
  explicit ChainRig(std::vector<MasterInstrument> master = test_master()) {
    app::ZerodhaSettings settings;
    settings.interest_rate = 0.06;
    state = app::new_zerodha_state(settings, std::move(master), {}, rt::CancellationToken{});
    state.clock = clock;
    // Replaces the market data so that quotes are stamped by the same clock as the state;
    // advancing it ages the quotes too.
    state.market_data = std::make_shared<market::MarketDataState>(clock);
    // Subscribed before the test body runs, so that drain can return the events published from its
    // first step on.
    events = state.market_events.subscribe();
  }

  // Takes the market data mutex itself, so call it without holding that mutex.
  void store(std::uint32_t token, double price, std::optional<std::uint32_t> oi = std::nullopt) {
    std::lock_guard lk(state.market_data->mu);
    state.market_data->quotes.store_tick(tick(token, price, oi));
  }

  // Follows the selections, centred on a NIFTY spot when one is given.
  void follow(std::vector<SubscriptionSelection> list, std::optional<double> spot) {
    // Locks the instruments first and the subscriptions second; code that needs both should keep
    // this order to avoid a deadlock.
    std::shared_lock master(state.instruments->mu);
    std::lock_guard lk(state.subscriptions->mu);
    std::map<std::string, double> spots;
    // Without a spot the map stays empty and the chain is left waiting for its first index tick.
    if (spot) spots["NIFTY"] = *spot;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(market::apply_selections(state.subscriptions->value, std::move(list),
                                         state.instruments->value, spots)
                    .has_value());
  }

  // The mode follows from the open interest: a given value, even 0, makes a full tick, and none
  // makes an ltp tick.
  static Tick tick(std::uint32_t token, double price,
                   std::optional<std::uint32_t> oi = std::nullopt) {
    Tick t;
    t.instrument_token = token;
    t.last_price = price;
    t.tradable = token != kNiftyIndex && token != kBankIndex;
    t.mode = oi ? market::TickMode::Full : market::TickMode::Ltp;
    t.oi = oi;
    return t;
  }

  // Every market event published since the last call.
  std::vector<Event> drain() {
    std::vector<Event> out;
    for (;;) {
      // Does not wait: the loop ends as soon as nothing is queued, so publish before draining.
      auto e = events.try_recv();
      if (!e) break;
      out.push_back({(*e)->event, (*e)->data});
    }
    return out;
  }

  static std::vector<std::string> names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  // Returns a copy made under the lock, so a test can inspect it while the state goes on changing.
  app::SubscriptionSet subscriptions() const {
    std::lock_guard lk(state.subscriptions->mu);
    return state.subscriptions->value;
  }

  // Set by its initialiser before the constructor body runs, which hands it to both the state and
  // the market data.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(test_now());
  app::ZerodhaState state;
  module_events::EventReceiver events;
};

}  // namespace zerodha_backend::chain_testing
