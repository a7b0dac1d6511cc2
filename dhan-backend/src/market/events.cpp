#include "dhan-backend/src/market/events.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

namespace dhan_backend::market {

namespace {

using broker_core::market::DepthSide;
using broker_core::market::TickMode;
using foundation::json::assign_text;
using foundation::json::finite_or_null;
using nlohmann::json;

// The record of `token` in the installed catalog, as dhan_catalog_instrument finds it. The
// installed token index is built from these very records, so a token it lacks is in none of them
// and the front-to-back search never finds more.
std::optional<std::size_t> installed_position(const lib::DhanInstalledCatalog& installed,
                                              std::uint32_t token) {
  const std::uint32_t* row = installed.index.find(token);
  if (row == nullptr || *row >= installed.instruments.size() ||
      installed.instruments[*row].token != token) {
    return std::nullopt;
  }
  return *row;
}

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

// Writes the members of an object in ascending name order, each over the member of that name
// where the object has one (its storage kept): a reused object written in the same order is
// walked once instead of searched per member.
class SortedMembers {
 public:
  explicit SortedMembers(json& out) {
    if (!out.is_object()) out = json::object();
    members_ = &out.get_ref<json::object_t&>();
    at_ = members_->begin();
  }
  json& operator[](std::string_view name) {
    if (at_ != members_->end() && at_->first == name) return (at_++)->second;
    auto found = members_->find(name);
    if (found == members_->end()) found = members_->emplace(std::string(name), json()).first;
    at_ = std::next(found);
    return found->second;
  }

 private:
  json::object_t* members_ = nullptr;
  json::object_t::iterator at_;
};

void write_depth_into(json& out, const DepthSide& side) {
  if (!out.is_array()) out = json::array();
  auto& levels = out.get_ref<json::array_t&>();
  // Levels already there are written over; only a change of depth adds or drops some.
  if (levels.size() > side.size()) levels.resize(side.size());
  while (levels.size() < side.size()) levels.emplace_back(json::object());
  for (std::size_t i = 0; i < side.size(); ++i) {
    SortedMembers level(levels[i]);
    level["orders"] = side[i].orders;
    level["price"] = finite_or_null(side[i].price);
    level["quantity"] = side[i].quantity;
  }
}

bool positive(double price) {
  return price > 0;  // false for NaN
}

// Completes `tick` from the cached tick of its token and stores it. True when it is to be
// published (it carried a price of its own).
bool merge_into_cache(broker_core::market::QuoteCache& quotes, Tick& tick) {
  const bool priced = positive(tick.last_price);
  if (const Tick* cached = quotes.tick(tick.instrument_token)) {
    if (!priced) {
      tick.last_price = cached->last_price;
      tick.last_trade_time = cached->last_trade_time;
    }
    if (!tick.oi) tick.oi = cached->oi;
    if (!tick.close) tick.close = cached->close;
    if (!tick.volume) tick.volume = cached->volume;
    if (tick.buy.empty()) {
      tick.buy = cached->buy;
      tick.sell = cached->sell;
    }
  }
  if (!priced) {
    if (positive(tick.last_price)) quotes.replace_tick(tick);
    return false;
  }
  quotes.store_tick(tick);
  return true;
}

// The events of every tick come from recyclers, one per event, so a steady feed rewrites their
// data in place.
struct TickEvents {
  broker_core::events::EventRecycler market_data;
  broker_core::events::EventRecycler spot_update;
  broker_core::events::EventRecycler option_chain_delta;
  broker_core::events::EventRecycler oi_update;
};
TickEvents& tick_events() {
  static TickEvents events;
  return events;
}

void write_contract_head(json& data, const catalog::Instrument& in) {
  assign_text(data["index"], in.underlying);
  if (in.expiry) {
    assign_text(data["expiry"], *in.expiry);
  } else {
    data["expiry"] = nullptr;
  }
  data["strike"] = in.strike ? finite_or_null(*in.strike) : json();
  assign_text(data["option_type"], in.option);
  data["instrument_id"] = in.token;
}

template <std::integral T>
void append_integer(std::string& out, T v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}
void append_optional(std::string& out, const std::optional<std::uint32_t>& v) {
  if (v) {
    append_integer(out, *v);
  } else {
    out += "null";
  }
}

// The text the house writer makes of the tick chart record's payload {average_traded_price, oi,
// price, qty, timestamp, total_traded_quantity}, written straight into this thread's buffer: the
// object of six members costs seven allocations a tick.
const std::string& tick_payload_text(const Tick& tick, std::int64_t now_ms) {
  thread_local std::string out;
  out.assign(R"({"average_traded_price":)");
  if (tick.average_price) {
    foundation::json::write_float_to(out, *tick.average_price);
  } else {
    out += "null";
  }
  out += R"(,"oi":)";
  append_optional(out, tick.oi);
  out += R"(,"price":)";
  foundation::json::write_float_to(out, tick.last_price);
  out += R"(,"qty":)";
  append_optional(out, tick.last_quantity);
  out += R"(,"timestamp":)";
  append_integer(out, now_ms);
  out += R"(,"total_traded_quantity":)";
  append_optional(out, tick.volume);
  out += '}';
  return out;
}

// Everything after the merge: the events and the chart record of one stored tick.
void publish_stored(const lib::DhanState& state, const lib::DhanInstalledCatalog& installed,
                    std::size_t position, const Tick& tick) {
  const catalog::Instrument& in = installed.instruments[position];
  TickEvents& events = tick_events();
  const auto& clock = *state.clock;
  events.market_data.publish(
      state.market_events, "market_data",
      [&](json& data) {
        SortedMembers m(data);
        m["instrument_id"] = tick.instrument_token;
        m["price"] = finite_or_null(tick.last_price);
        write_tick_quote_into(m["tick"], tick);
      },
      clock);

  const std::int64_t now_ms = foundation::time::unix_millis(clock.now());
  broker_core::charts::ChartRecord record;
  record.kind = broker_core::charts::kChartKindTick;
  record.record_key = broker_core::charts::chart_record_key(installed.rows[position]);
  record.ts = now_ms;
  record.payload = foundation::json::embed_record_text(tick_payload_text(tick, now_ms));
  broker_core::charts::record_chart_event(state.chart_recorder, std::move(record));

  if (in.segment == "IDX_I") {
    events.spot_update.publish(
        state.market_events, "spot_update",
        [&](json& data) {
          assign_text(data["index"], in.underlying);
          data["spot"] = finite_or_null(tick.last_price);
        },
        clock);
    return;
  }
  if (!is_option_contract(in.option)) return;
  events.option_chain_delta.publish(
      state.market_events, "option_chain_delta",
      [&](json& data) {
        write_contract_head(data, in);
        data["price"] = finite_or_null(tick.last_price);
        data["straddle"] = nullptr;
      },
      clock);
  if (tick.oi) {
    events.oi_update.publish(
        state.market_events, "oi_update",
        [&](json& data) {
          write_contract_head(data, in);
          data["open_interest"] = *tick.oi;
        },
        clock);
  }
}

// A merged tick waiting for its events, with its catalog position.
struct Stored {
  std::size_t position = 0;
  Tick tick;
};

}  // namespace

void write_tick_quote_into(json& out, const Tick& t) {
  SortedMembers m(out);
  assign_optional(m["average_price"], t.average_price);
  write_depth_into(m["buy"], t.buy);
  assign_optional(m["close"], t.close);
  assign_optional(m["exchange_timestamp"], t.exchange_timestamp);
  assign_optional(m["high"], t.high);
  m["instrument_token"] = t.instrument_token;
  m["last_price"] = finite_or_null(t.last_price);
  assign_optional(m["last_quantity"], t.last_quantity);
  assign_optional(m["last_trade_time"], t.last_trade_time);
  assign_optional(m["low"], t.low);
  assign_text(m["mode"], broker_core::market::tick_mode_text(t.mode));
  assign_optional(m["oi"], t.oi);
  assign_optional(m["oi_high"], t.oi_high);
  assign_optional(m["oi_low"], t.oi_low);
  assign_optional(m["open"], t.open);
  assign_optional(m["price_change"], t.price_change);
  write_depth_into(m["sell"], t.sell);
  assign_optional(m["total_buy"], t.total_buy);
  assign_optional(m["total_sell"], t.total_sell);
  m["tradable"] = t.tradable;
  assign_optional(m["volume"], t.volume);
}

json tick_quote_json(const Tick& tick) {
  json out = json::object();
  write_tick_quote_into(out, tick);
  return out;
}

void dhan_publish_ticks(const lib::DhanState& state, Tick tick) {
  dhan_publish_ticks(state, std::span<const Tick>(&tick, 1));
}

void dhan_publish_ticks(const lib::DhanState& state, std::span<const Tick> ticks) {
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(state);
  // This thread's list of merged ticks keeps its capacity from frame to frame.
  thread_local std::vector<Stored> stored;
  stored.clear();
  {
    std::lock_guard market_lock(state.market_mutex);
    for (const Tick& received : ticks) {
      const auto position = installed_position(*installed, received.instrument_token);
      if (!position) continue;
      Tick tick = received;
      // A previous-close packet's open interest is the previous day's: never used.
      if (tick.mode == TickMode::DhanPreviousClose) tick.oi.reset();
      if (merge_into_cache(state.quotes, tick)) stored.push_back({*position, tick});
    }
  }
  // Sending only queues the events for their receivers, so nothing here comes back to this list.
  for (const Stored& s : stored) publish_stored(state, *installed, s.position, s.tick);
}

bool chain_selects_instrument(const catalog::Instrument& in,
                              std::span<const nlohmann::json> subscriptions) {
  static constexpr std::string_view kAlwaysStreamed[] = {"VIX",       "NIFTY",      "SENSEX",
                                                         "BANKEX",    "FINNIFTY",   "INDIAVIX",
                                                         "BANKNIFTY", "MIDCPNIFTY", "NIFTYNEXT50"};
  if (in.segment == "IDX_I") {
    for (std::string_view name : kAlwaysStreamed) {
      if (in.underlying == name) return true;
    }
  }
  if (!is_option_contract(in.option)) return false;
  for (const json& sub : subscriptions) {
    if (!sub.is_object()) continue;
    const auto underlying = sub.find("underlying");
    if (underlying == sub.end() || !underlying->is_string() ||
        underlying->get_ref<const std::string&>() != in.underlying) {
      continue;
    }
    const auto expiry = sub.find("expiry");
    if (expiry != sub.end() && expiry->is_string()) {
      if (!in.expiry || *in.expiry != expiry->get_ref<const std::string&>()) continue;
    } else if (in.expiry) {
      continue;
    }
    const auto low = sub.find("strike_min");
    if (low != sub.end() && low->is_number() && !(in.strike && *in.strike >= low->get<double>())) {
      continue;
    }
    const auto high = sub.find("strike_max");
    if (high != sub.end() && high->is_number() &&
        !(in.strike && *in.strike <= high->get<double>())) {
      continue;
    }
    return true;
  }
  return false;
}

std::expected<std::set<std::uint32_t>, std::string> dhan_collect_feed_tokens(
    const lib::DhanState& state) {
  std::lock_guard catalog_lock(state.catalog_mutex);
  std::lock_guard subscriptions_lock(state.subscriptions_mutex);
  std::lock_guard pins_lock(state.pins_mutex);
  std::set<std::uint32_t> tokens;
  for (const catalog::Instrument& in : state.catalog->instruments) {
    if (chain_selects_instrument(in, state.subscriptions)) tokens.insert(in.token);
  }
  for (const auto& [owner, pinned] : state.pins) tokens.insert(pinned.begin(), pinned.end());
  if (tokens.size() > kFeedTokenLimit) {
    return std::unexpected(std::string(
        "Dhan supports at most 5,000 active instruments in this connection. Reduce subscription "
        "ranges or chart pins."));
  }
  return tokens;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_quote_tokens(std::string_view text) {
  std::vector<std::uint32_t> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t value = 0;
    const bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == piece.npos;
    const auto [end, ec] = digits
                               ? std::from_chars(piece.data(), piece.data() + piece.size(), value)
                               : std::from_chars_result{piece.data(), std::errc::invalid_argument};
    if (!digits || ec != std::errc() || end != piece.data() + piece.size()) {
      return std::unexpected(std::string("Invalid quote token"));
    }
    tokens.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tokens;
}

}  // namespace dhan_backend::market
