#include "broker-core/src/feed/tick_events.h"

#include "foundation/src/json/fixed_members.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <charconv>
#include <concepts>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace broker_core::feed {

namespace {

using namespace std::string_view_literals;
using foundation::json::assign_text;
using foundation::json::finite_or_null;
using foundation::json::FixedMembers;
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

// Writes the members of an object in strictly ascending name order, each over the member of that
// name where the object has one (its storage kept); members not written this time are dropped, so
// the object ends up holding exactly the written ones. A reused object written in the same order
// is walked once instead of searched per member.
class SortedMembers {
 public:
  explicit SortedMembers(json& out) {
    if (!out.is_object()) out = json::object();
    members_ = &out.get_ref<json::object_t&>();
    at_ = members_->begin();
  }
  SortedMembers(const SortedMembers&) = delete;
  SortedMembers& operator=(const SortedMembers&) = delete;
  ~SortedMembers() { members_->erase(at_, members_->end()); }

  json& operator[](std::string_view name) {
    while (at_ != members_->end() && at_->first < name) at_ = members_->erase(at_);
    if (at_ != members_->end() && at_->first == name) return (at_++)->second;
    const auto added = members_->emplace_hint(at_, std::string(name), json());
    at_ = std::next(added);
    return added->second;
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

// Writes a record's text into room made for it first, without a check per piece (a quote is some
// fifty pieces).
class TextCursor {
 public:
  explicit TextCursor(char* at) : at_(at) {}
  [[nodiscard]] char* end() const { return at_; }

  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  template <std::integral T>
  void integer(T v) {
    at_ = std::to_chars(at_, at_ + 24, v).ptr;
  }
  void number(double v) { at_ = foundation::json::write_float_chars(at_, v); }
  void optional(const std::optional<double>& v) {
    if (v) {
      number(*v);
    } else {
      put("null"sv);
    }
  }
  template <std::integral T>
  void optional(const std::optional<T>& v) {
    if (v) {
      integer(*v);
    } else {
      put("null"sv);
    }
  }

 private:
  char* at_;
};

// Appends to `out` what `write(TextCursor&)` writes, at most `room` characters.
template <class Write>
void append_text(std::string& out, std::size_t room, Write&& write) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    TextCursor text(data + start);
    write(text);
    return static_cast<std::size_t>(text.end() - data);
  });
}

// Any value a record holds: a float's text, a 64-bit integer's (20), or null.
constexpr std::size_t kValueRoom = foundation::json::kFloatTextMax;

void put_depth(TextCursor& out, const DepthSide& side) {
  out.put('[');
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (i != 0) out.put(',');
    out.put(R"({"orders":)"sv);
    out.integer(side[i].orders);
    out.put(R"(,"price":)"sv);
    out.number(side[i].price);
    out.put(R"(,"quantity":)"sv);
    out.integer(side[i].quantity);
    out.put('}');
  }
  out.put(']');
}
// Room for a side's text: its punctuation and names, and three values a level.
constexpr std::size_t kDepthRoom = 2 + DepthSide::kCapacity * (48 + 3 * kValueRoom);

// The text the house writer makes of the tick chart record's payload {average_traded_price, oi,
// price, qty, timestamp, total_traded_quantity}, written straight into this thread's buffer: the
// object of six members costs seven allocations a tick.
const std::string& tick_payload_text(const Tick& tick, std::int64_t now_ms) {
  thread_local std::string out;
  out.clear();
  append_text(out, 128 + 6 * kValueRoom, [&](TextCursor& text) {
    text.put(R"({"average_traded_price":)"sv);
    text.optional(tick.average_price);
    text.put(R"(,"oi":)"sv);
    text.optional(tick.oi);
    text.put(R"(,"price":)"sv);
    text.number(tick.last_price);
    text.put(R"(,"qty":)"sv);
    text.optional(tick.last_quantity);
    text.put(R"(,"timestamp":)"sv);
    text.integer(now_ms);
    text.put(R"(,"total_traded_quantity":)"sv);
    text.optional(tick.volume);
    text.put('}');
  });
  return out;
}

// The members an option contract's events share that sort before their own: expiry, index,
// instrument_id (the caller writes option_type and strike in their places).
void write_contract_head(FixedMembers& data, const TickContract& contract, std::uint32_t token) {
  if (contract.expiry) {
    assign_text(data.next("expiry"), *contract.expiry);
  } else {
    data.put("expiry", nullptr);
  }
  assign_text(data.next("index"), contract.underlying);
  data.put("instrument_id", token);
}

json contract_strike(const TickContract& contract) {
  return contract.strike ? finite_or_null(*contract.strike) : json();
}

// The members of a reused event's data, in their byte order. The recycler of one event hands back
// what its last send wrote (null the first time), so the names are laid in only then and every
// later tick writes the values over in one walk, searching for none.
FixedMembers event_members(json& data, const json& shape) {
  if (!data.is_object() || data.size() != shape.size()) data = shape;
  return FixedMembers(data);
}

const json& market_data_shape() {
  static const json shape =
      foundation::json::fixed_members_shape({"instrument_id", "price", "tick"});
  return shape;
}
const json& spot_update_shape() {
  static const json shape = foundation::json::fixed_members_shape({"index", "spot"});
  return shape;
}
const json& option_chain_delta_shape() {
  static const json shape = foundation::json::fixed_members_shape(
      {"expiry", "index", "instrument_id", "option_type", "price", "straddle", "strike"});
  return shape;
}
const json& oi_update_shape() {
  static const json shape = foundation::json::fixed_members_shape(
      {"expiry", "index", "instrument_id", "open_interest", "option_type", "strike"});
  return shape;
}
const json& depth_update_shape() {
  static const json shape = foundation::json::fixed_members_shape({"instrument_id", "tick"});
  return shape;
}

}  // namespace

namespace {

// The quote record as embedded text, written straight into this thread's buffer: the events'
// readers see the same text the object would be written to, without a node per member here and
// in every copy of the event.
void embed_tick_quote(json& out, const Tick& tick) {
  thread_local std::string text;
  text.clear();
  write_tick_quote_text(text, tick);
  foundation::json::embed_record_text_into(out, text);
}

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
  assign_text(m["mode"], market::tick_mode_text(t.mode));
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

void write_tick_quote_text(std::string& out, const Tick& t) {
  const std::string_view mode = market::tick_mode_text(t.mode);
  // The names and punctuation of the 21 members, 17 values, the mode and both sides.
  const std::size_t room = 512 + 17 * kValueRoom + mode.size() + 2 * kDepthRoom;
  append_text(out, room, [&](TextCursor& text) {
    text.put(R"({"average_price":)"sv);
    text.optional(t.average_price);
    text.put(R"(,"buy":)"sv);
    put_depth(text, t.buy);
    text.put(R"(,"close":)"sv);
    text.optional(t.close);
    text.put(R"(,"exchange_timestamp":)"sv);
    text.optional(t.exchange_timestamp);
    text.put(R"(,"high":)"sv);
    text.optional(t.high);
    text.put(R"(,"instrument_token":)"sv);
    text.integer(t.instrument_token);
    text.put(R"(,"last_price":)"sv);
    text.number(t.last_price);
    text.put(R"(,"last_quantity":)"sv);
    text.optional(t.last_quantity);
    text.put(R"(,"last_trade_time":)"sv);
    text.optional(t.last_trade_time);
    text.put(R"(,"low":)"sv);
    text.optional(t.low);
    text.put(R"(,"mode":")"sv);
    text.put(mode);  // plain words and digits: nothing to escape
    text.put('"');
    text.put(R"(,"oi":)"sv);
    text.optional(t.oi);
    text.put(R"(,"oi_high":)"sv);
    text.optional(t.oi_high);
    text.put(R"(,"oi_low":)"sv);
    text.optional(t.oi_low);
    text.put(R"(,"open":)"sv);
    text.optional(t.open);
    text.put(R"(,"price_change":)"sv);
    text.optional(t.price_change);
    text.put(R"(,"sell":)"sv);
    put_depth(text, t.sell);
    text.put(R"(,"total_buy":)"sv);
    text.optional(t.total_buy);
    text.put(R"(,"total_sell":)"sv);
    text.optional(t.total_sell);
    text.put(R"(,"tradable":)"sv);
    text.put(t.tradable ? "true"sv : "false"sv);
    text.put(R"(,"volume":)"sv);
    text.optional(t.volume);
    text.put('}');
  });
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
  record.payload = foundation::json::embed_record_text(tick_payload_text(tick, now_ms));
  return record;
}

void TickEvents::publish_priced(const TickSinks& sinks, const TickContract& contract,
                                const Tick& tick) {
  const auto& clock = *sinks.clock;
  const auto& channel = *sinks.market;
  market_data_.publish(
      channel, "market_data",
      [&](json& data) {
        FixedMembers m = event_members(data, market_data_shape());
        m.put("instrument_id", tick.instrument_token);
        m.put("price", finite_or_null(tick.last_price));
        embed_tick_quote(m.next("tick"), tick);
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
          FixedMembers m = event_members(data, spot_update_shape());
          assign_text(m.next("index"), contract.underlying);
          m.put("spot", finite_or_null(tick.last_price));
        },
        clock);
    return;
  }
  if (contract.option != "CE" && contract.option != "PE") return;
  option_chain_delta_.publish(
      channel, "option_chain_delta",
      [&](json& data) {
        FixedMembers m = event_members(data, option_chain_delta_shape());
        write_contract_head(m, contract, tick.instrument_token);
        assign_text(m.next("option_type"), contract.option);
        m.put("price", finite_or_null(tick.last_price));
        m.put("straddle", nullptr);
        m.put("strike", contract_strike(contract));
      },
      clock);
  if (tick.oi) {
    oi_update_.publish(
        channel, "oi_update",
        [&](json& data) {
          FixedMembers m = event_members(data, oi_update_shape());
          write_contract_head(m, contract, tick.instrument_token);
          m.put("open_interest", *tick.oi);
          assign_text(m.next("option_type"), contract.option);
          m.put("strike", contract_strike(contract));
        },
        clock);
  }
}

std::vector<MergedTick>& TickEvents::frame_buffer() {
  thread_local std::vector<MergedTick> merged;
  return merged;
}

void TickEvents::publish_merged(const TickSinks& sinks, const std::vector<MergedTick>& merged) {
  for (const MergedTick& m : merged) {
    if (m.depth) {
      publish_depth(sinks, m.tick);
    } else {
      publish_priced(sinks, m.contract, m.tick);
    }
  }
}

void TickEvents::publish_depth(const TickSinks& sinks, const Tick& tick) {
  depth_update_.publish(
      *sinks.market, "depth_update",
      [&](json& data) {
        FixedMembers m = event_members(data, depth_update_shape());
        m.put("instrument_id", tick.instrument_token);
        embed_tick_quote(m.next("tick"), tick);
      },
      *sinks.clock);
}

}  // namespace broker_core::feed
