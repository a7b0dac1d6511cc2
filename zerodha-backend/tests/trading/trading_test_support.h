// Helpers for the trading state's tests: a back-end state wired to a fake Kite (REST) through a
// session store and client of ours, a recorder of the trading events, and order builders.
#pragma once

#include "foundation/src/json/json.h"
#include "testing/fakes/kite/fake_kite.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/records.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"
#include "zerodha-backend/tests/market/stream_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zerodha_backend::trading_testing {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using error::ApiError;
using kite_testing::eventually;
using stream_testing::EventLog;
using trading::KiteOrder;

// A fake Kite with a logged-in session, and a back-end state whose session store and Kite client
// point at it.
struct TradingRig {
  TradingRig() : state(make_state()), events(state.trading_events) {
    state.kite_session = kite.store;
    state.kite_client = std::make_shared<const kite::KiteClient>(kite.client());
  }

  static app::ZerodhaState make_state() {
    app::ZerodhaSettings settings;
    settings.api_key = "fake_kite_api_key";
    settings.api_secret = "fake_kite_api_secret";
    return app::new_zerodha_state(settings, {}, {}, rt::CancellationToken{});
  }

  // Logs in; yields the session generation.
  std::uint64_t log_in() { return kite.log_in(); }

  // The trading stream's connect: raises the epoch and starts holding updates back. Yields the
  // new epoch.
  std::uint64_t connect() {
    std::lock_guard lk(state.trading->mu);
    auto& t = state.trading->value;
    ++t.connection_epoch;
    t.synced = false;
    t.synchronizing = true;
    t.pending_updates.clear();
    t.pending_overflowed = false;
    return t.connection_epoch;
  }

  // A copy of the trading state, read under its lock.
  app::TradingState trading() const {
    std::lock_guard lk(state.trading->mu);
    return state.trading->value;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events.events()) names.push_back(e.event);
    return names;
  }

  kite_testing::KiteRig kite;
  app::ZerodhaState state;
  EventLog events;
};

// An NFO order of the NIFTY 26000 call, MIS, with its cumulative fill.
inline KiteOrder nfo_order(std::string id, std::string side, std::int64_t quantity,
                           std::int64_t filled, double average, std::string status = "OPEN") {
  KiteOrder o;
  o.order_id = std::move(id);
  o.exchange = "NFO";
  o.tradingsymbol = "NIFTY25DEC26000CE";
  o.instrument_token = 9604354;
  o.product = "MIS";
  o.transaction_type = std::move(side);
  o.order_type = "LIMIT";
  o.validity = "DAY";
  o.status = std::move(status);
  o.quantity = quantity;
  o.filled_quantity = filled;
  o.pending_quantity = quantity - filled;
  o.average_price = average;
  o.price = average;
  o.exchange_update_timestamp = "2026-12-16 09:15:00";
  return o;
}

// The order as Kite's REST and stream show it (with keys our record does not hold).
inline std::string kite_json(const KiteOrder& o) {
  nlohmann::json j = trading::kite_order_to_json(o);
  j["guid"] = "abc";
  j["meta"] = nlohmann::json::object();
  j["exchange_order_id"] = "1300000001887410";
  return foundation::json::write(j);
}

}  // namespace zerodha_backend::trading_testing
