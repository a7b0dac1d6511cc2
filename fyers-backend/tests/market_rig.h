// The market data rig: the Fyers state of FyersRig with a small catalog (NIFTY index and options,
// a future), broker core's real chart recorder on the rig's temporary charts.sqlite, and a
// receiver of the market stream.
#pragma once

#include "fyers-backend/src/market/kite.h"
#include "fyers-backend/tests/backend_rig.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/market/tick.h"
#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace fyers_test {

using broker_core::market::DepthLevel;
using broker_core::market::DepthSide;
using broker_core::market::Tick;
using broker_core::market::TickMode;

inline Instrument index_record(std::uint32_t token, std::string underlying) {
  Instrument r;
  r.token = token;
  r.security = token;
  r.segment = "IDX_I";
  r.exchange = "NSE";
  r.symbol = "NSE:" + underlying + "-INDEX";
  r.underlying = std::move(underlying);
  r.kind = "INDEX";
  r.lot = 1;
  r.tick = 0.05;
  r.fy_token = "101000000" + std::to_string(token);
  return r;
}

inline Instrument future_record(std::uint32_t token, std::string underlying, std::string expiry) {
  Instrument r = option_record(token, std::move(underlying), std::move(expiry), 0.0, "");
  r.kind = "FUT";
  r.strike.reset();
  return r;
}

inline DepthSide depth(std::vector<DepthLevel> levels) {
  DepthSide side;
  for (const auto& level : levels) (void)side.push_back(level);
  return side;
}

// A "full" update of `token` at `price`.
inline Tick full_tick(std::uint32_t token, double price) {
  Tick t;
  t.instrument_token = token;
  t.last_price = price;
  t.tradable = true;
  t.mode = TickMode::Full;
  return t;
}

struct Published {
  std::string event;
  nlohmann::json data;
  std::string ts;
};

class FyersMarketRig : public FyersRig {
 protected:
  static constexpr std::uint32_t kNifty = 1;
  static constexpr std::uint32_t kFuture = 50;
  static constexpr const char* kExpiry = "2026-03-10";

  FyersMarketRig() {
    state().chart_recorder =
        broker_core::charts::spawn_chart_recorder(state().chart_store, stop_, rt_.executor());
  }

  // NIFTY index, calls and puts at 21900, 22000, 22100 (tokens 11-13 CE, 21-23 PE), a future.
  static std::vector<Instrument> nifty_catalog() {
    std::vector<Instrument> records = {index_record(kNifty, "NIFTY")};
    for (int i = 0; i < 3; ++i) {
      records.push_back(option_record(11 + i, "NIFTY", kExpiry, 21900 + 100 * i, "CE"));
      records.push_back(option_record(21 + i, "NIFTY", kExpiry, 21900 + 100 * i, "PE"));
    }
    records.push_back(future_record(kFuture, "NIFTY", "2026-03-26"));
    return records;
  }

  // Each event's data as a client reads it (a quote record embedded as text reads as its object).
  std::vector<Published> drain() {
    std::vector<Published> out;
    while (auto event = market_.try_recv()) {
      out.push_back({(*event)->event,
                     foundation::json::parse(foundation::json::write((*event)->data)).value(),
                     (*event)->ts});
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<Published>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }

  // The tick records of `key` on the rig's Indian day, once everything queued is written.
  std::vector<nlohmann::json> tick_records(const std::string& key) {
    EXPECT_TRUE(rt_.block_on(broker_core::charts::flush_chart_recorder(state().chart_recorder)));
    auto read =
        broker_core::charts::read_chart_records(state().chart_store, "tick", key, "2026-03-05");
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text());
    return read ? *read : std::vector<nlohmann::json>{};
  }

  broker_core::events::EventReceiver market_ = state().market_events.subscribe();
};

}  // namespace fyers_test
