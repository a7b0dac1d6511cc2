#include "broker-core/src/feed/tick_events.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

namespace broker_core::feed {

namespace {

using foundation::json::assign_text;
using foundation::json::finite_or_null;
using market::DepthSide;
using nlohmann::json;

template <class T>
void assign_optional(json& out, const std::optional<T>& v) {
  if (!v) {
    out = nullptr;
  } else if constexpr (std::is_floating_point_v<T>) {
    out = finite_or_null(*v);
  } else {
    out = *v;
  }
}

// The members of `out` in key order when it holds exactly `keys` (an object this file wrote
// before), so that a rewrite walks the object once instead of looking every key up.
template <std::size_t N>
bool same_keys(json& out, const std::array<std::string_view, N>& keys,
               std::array<json*, N>& members) {
  if (!out.is_object() || out.size() != N) return false;
  std::size_t i = 0;
  for (auto it = out.begin(); it != out.end(); ++it, ++i) {
    if (it.key() != keys[i]) return false;
    members[i] = &it.value();
  }
  return true;
}

constexpr std::array<std::string_view, 3> kLevelKeys = {"orders", "price", "quantity"};

void write_depth_into(json& out, const DepthSide& side) {
  if (!out.is_array() || out.size() != side.size()) {
    out = json::array();
    for (std::size_t i = 0; i < side.size(); ++i) out.push_back(json::object());
  }
  for (std::size_t i = 0; i < side.size(); ++i) {
    json& level = out[i];
    std::array<json*, 3> m{};
    if (!same_keys(level, kLevelKeys, m)) {
      level = json::object();
      for (std::size_t k = 0; k < kLevelKeys.size(); ++k) {
        m[k] = &level[std::string(kLevelKeys[k])];
      }
    }
    *m[0] = side[i].orders;
    *m[1] = finite_or_null(side[i].price);
    *m[2] = side[i].quantity;
  }
}

json optional_json(const std::optional<std::uint32_t>& v) {
  return v ? json(*v) : json();
}

void write_contract_head(json& data, const TickContract& contract, std::uint32_t token) {
  assign_text(data["index"], contract.underlying);
  if (contract.expiry) {
    assign_text(data["expiry"], *contract.expiry);
  } else {
    data["expiry"] = nullptr;
  }
  data["strike"] = contract.strike ? finite_or_null(*contract.strike) : json();
  assign_text(data["option_type"], contract.option);
  data["instrument_id"] = token;
}

}  // namespace

namespace {

// The keys of a tick's quote record, in the object's (ascending) order.
constexpr std::array<std::string_view, 21> kQuoteKeys = {"average_price",
                                                         "buy",
                                                         "close",
                                                         "exchange_timestamp",
                                                         "high",
                                                         "instrument_token",
                                                         "last_price",
                                                         "last_quantity",
                                                         "last_trade_time",
                                                         "low",
                                                         "mode",
                                                         "oi",
                                                         "oi_high",
                                                         "oi_low",
                                                         "open",
                                                         "price_change",
                                                         "sell",
                                                         "total_buy",
                                                         "total_sell",
                                                         "tradable",
                                                         "volume"};

}  // namespace

void write_tick_quote_into(json& out, const Tick& t) {
  std::array<json*, kQuoteKeys.size()> m{};
  if (!same_keys(out, kQuoteKeys, m)) {
    out = json::object();
    for (std::size_t k = 0; k < kQuoteKeys.size(); ++k) m[k] = &out[std::string(kQuoteKeys[k])];
  }
  assign_optional(*m[0], t.average_price);
  write_depth_into(*m[1], t.buy);
  assign_optional(*m[2], t.close);
  assign_optional(*m[3], t.exchange_timestamp);
  assign_optional(*m[4], t.high);
  *m[5] = t.instrument_token;
  *m[6] = finite_or_null(t.last_price);
  assign_optional(*m[7], t.last_quantity);
  assign_optional(*m[8], t.last_trade_time);
  assign_optional(*m[9], t.low);
  assign_text(*m[10], market::tick_mode_text(t.mode));
  assign_optional(*m[11], t.oi);
  assign_optional(*m[12], t.oi_high);
  assign_optional(*m[13], t.oi_low);
  assign_optional(*m[14], t.open);
  assign_optional(*m[15], t.price_change);
  write_depth_into(*m[16], t.sell);
  assign_optional(*m[17], t.total_buy);
  assign_optional(*m[18], t.total_sell);
  *m[19] = t.tradable;
  assign_optional(*m[20], t.volume);
}

json tick_quote_json(const Tick& tick) {
  json out = json::object();
  write_tick_quote_into(out, tick);
  return out;
}

charts::ChartRecord tick_chart_record(const MasterInstrument& row, const Tick& tick,
                                      std::int64_t now_ms) {
  charts::ChartRecord record;
  record.kind = charts::kChartKindTick;
  record.record_key = charts::chart_record_key(row);
  record.ts = now_ms;
  // Member by member: a braced list builds a temporary array for every pair.
  json& payload = record.payload;
  payload = json::object();
  payload["average_traded_price"] = finite_or_null(tick.average_price);
  payload["oi"] = optional_json(tick.oi);
  payload["price"] = finite_or_null(tick.last_price);
  payload["qty"] = optional_json(tick.last_quantity);
  payload["timestamp"] = now_ms;
  payload["total_traded_quantity"] = optional_json(tick.volume);
  return record;
}

void TickEvents::publish_priced(const TickSinks& sinks, const TickContract& contract,
                                const Tick& tick) {
  const auto& clock = *sinks.clock;
  const auto& channel = *sinks.market;
  market_data_.publish(
      channel, "market_data",
      [&](json& data) {
        data["instrument_id"] = tick.instrument_token;
        data["price"] = finite_or_null(tick.last_price);
        write_tick_quote_into(data["tick"], tick);
      },
      clock);

  if (sinks.recorder != nullptr && *sinks.recorder && contract.row != nullptr) {
    const std::int64_t now_ms = foundation::time::unix_millis(clock.now());
    charts::record_chart_event(*sinks.recorder, tick_chart_record(*contract.row, tick, now_ms));
  }

  if (contract.index) {
    spot_update_.publish(
        channel, "spot_update",
        [&](json& data) {
          assign_text(data["index"], contract.underlying);
          data["spot"] = finite_or_null(tick.last_price);
        },
        clock);
    return;
  }
  if (contract.option != "CE" && contract.option != "PE") return;
  option_chain_delta_.publish(
      channel, "option_chain_delta",
      [&](json& data) {
        write_contract_head(data, contract, tick.instrument_token);
        data["price"] = finite_or_null(tick.last_price);
        data["straddle"] = nullptr;
      },
      clock);
  if (tick.oi) {
    oi_update_.publish(
        channel, "oi_update",
        [&](json& data) {
          write_contract_head(data, contract, tick.instrument_token);
          data["open_interest"] = *tick.oi;
        },
        clock);
  }
}

void TickEvents::publish_depth(const TickSinks& sinks, const Tick& tick) {
  depth_update_.publish(
      *sinks.market, "depth_update",
      [&](json& data) {
        data["instrument_id"] = tick.instrument_token;
        write_tick_quote_into(data["tick"], tick);
      },
      *sinks.clock);
}

}  // namespace broker_core::feed
