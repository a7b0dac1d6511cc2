/*
 * Turns one live tick into the events it causes. A tick is first stored in the quote cache, either
 * here or earlier by the ticker session. Its token is then resolved to a self-contained
 * description of the instrument, and that description's kind picks the events that follow the
 * general price event. An index tick may also re-centre waiting option chains, while a tick of a
 * dated instrument has its Greeks computed from the cached quotes. Locks are taken in short scopes
 * that end before publishing. The event records and the text buffer are reused, so ticks must be
 * handled one at a time.
 */
#include "zerodha-backend/src/market/fanout.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/market/atm.h"
#include "zerodha-backend/src/market/chain_rows.h"
#include "zerodha-backend/src/market/derived.h"
#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <mutex>
#include <shared_mutex>

namespace zerodha_backend::market {

namespace payoff = broker_core::payoff;
using module_events::publish_event;

namespace {

// What step one found of the tick's instrument.
struct Found {
  // None means the token was found nowhere, Other that its row has no expiry and is no index.
  // Neither gets an event beyond market_data.
  enum class Kind { None, Index, Dated, Other } kind = Kind::None;
  std::optional<std::string_view> underlying;  // index rows: a static text
  // Dated rows: the members the delta and the open-interest events share.
  std::string name;
  std::string expiry;
  std::optional<double> strike;
  std::string option_type;
  std::uint32_t token = 0;
};

// Copies the row's texts rather than viewing them, because the caller's lock on the row ends when
// this returns. The segment is tested before the expiry, so an index row is an Index whatever its
// expiry holds.
Found describe(const MasterInstrument& r, std::optional<std::string_view> underlying) {
  Found f;
  if (r.segment == "INDICES") {
    f.kind = Found::Kind::Index;
    f.underlying = underlying;
    return f;
  }
  if (!r.expiry) {
    f.kind = Found::Kind::Other;
    return f;
  }
  f.kind = Found::Kind::Dated;
  f.name = r.name;
  f.expiry = *r.expiry;
  f.strike = r.strike;
  f.option_type = r.instrument_type;
  f.token = r.instrument_token;
  return f;
}

// {index, expiry, strike, option_type, instrument_id}, the head of the delta and of the
// open-interest event, written over the members of a reused event's data.
void write_dated_head(nlohmann::json& data, const Found& f) {
  // Both dated events share this head, and every member is written each time because the data
  // still holds those of the previous event. That is why a missing strike is set to null instead
  // of being left out.
  foundation::json::assign_text(data["index"], f.name);
  foundation::json::assign_text(data["expiry"], f.expiry);
  data["strike"] = f.strike ? foundation::json::finite_or_null(*f.strike) : nlohmann::json();
  foundation::json::assign_text(data["option_type"], f.option_type);
  data["instrument_id"] = f.token;
}

// The events of every tick come from recyclers, one per event, so each data is rewritten in place
// and a steady feed allocates nothing for them.
struct TickEvents {
  broker_core::events::EventRecycler market_data;
  broker_core::events::EventRecycler spot_update;
  broker_core::events::EventRecycler option_chain_delta;
  broker_core::events::EventRecycler oi_update;
};
// One set for the whole process, with no lock of its own: two ticks published at the same time
// would write over the same records.
TickEvents& tick_events() {
  static TickEvents events;
  return events;
}

// The master's chain index is asked first and the instrument cache only when that has no row or no
// chain is configured. Each lookup runs under its own shared lock, and the two locks are never
// held together. A token in neither place gives a Found of kind None.
Found find_instrument(const app::ZerodhaState& state, std::uint32_t token) {
  {
    std::shared_lock master(state.instruments->mu);
    if (state.chain) {
      const auto index = state.chain->index_for(state.instruments->value);
      const std::uint32_t i = index->first_row_of_token(token);
      // The description is built in the return statement, while the master lock is still held,
      // since it reads the row.
      if (i != kNoRow) return describe(index->row(i), index->underlying(i));
    }
  }
  if (state.instrument_cache) {
    // One reused record: a tick of a token outside the chains reads its row without allocating.
    thread_local MasterInstrument row;
    std::shared_lock cache(state.instrument_cache->mu);
    if (state.instrument_cache->value.read_into(token, row)) {
      return describe(row, underlying_of_instrument(row));
    }
  }
  return {};
}

void append_number(std::string& out, double v) {
  foundation::json::write_float_to(out, v);
}
// Absent values become the word null, so each key of the record stays present. Floating-point
// values avoid std::to_string, which prints six fixed decimals: 0.05 would come out as 0.050000.
template <class T>
void append_optional(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
  } else if constexpr (std::is_floating_point_v<T>) {
    append_number(out, *v);
  } else {
    out += std::to_string(*v);
  }
}
void append_depth(std::string& out, const DepthSide& side) {
  out += '[';
  bool first = true;
  for (const DepthLevel& level : side) {
    // The comma goes before each level but the first, so one level gives [{...}], two give
    // [{...},{...}] and an empty side gives [].
    if (!first) out += ',';
    first = false;
    out += "{\"quantity\":";
    out += std::to_string(level.quantity);
    out += ",\"price\":";
    append_number(out, level.price);
    out += ",\"orders\":";
    out += std::to_string(level.orders);
    out += '}';
  }
  out += ']';
}

// The text the house writer makes of tick_json(t), written straight from the record over `out`:
// building the ordered object first costs a hundred allocations per tick.
void write_tick_record_text(std::string& out, const Tick& t) {
  // clear keeps the capacity, so the reserve matters only until the buffer has first grown to 1024
  // bytes. The keys below must stay in the same order as those of tick_json, since both are meant
  // to give the same text.
  out.clear();
  out.reserve(1024);
  out += "{\"instrument_token\":";
  out += std::to_string(t.instrument_token);
  out += ",\"last_price\":";
  append_number(out, t.last_price);
  out += ",\"tradable\":";
  out += t.tradable ? "true" : "false";
  out += ",\"mode\":\"";
  out += tick_mode_text(t.mode);
  out += "\",\"last_quantity\":";
  append_optional(out, t.last_quantity);
  out += ",\"average_price\":";
  append_optional(out, t.average_price);
  out += ",\"volume\":";
  append_optional(out, t.volume);
  out += ",\"total_buy\":";
  append_optional(out, t.total_buy);
  out += ",\"total_sell\":";
  append_optional(out, t.total_sell);
  out += ",\"open\":";
  append_optional(out, t.open);
  out += ",\"high\":";
  append_optional(out, t.high);
  out += ",\"low\":";
  append_optional(out, t.low);
  out += ",\"close\":";
  append_optional(out, t.close);
  out += ",\"price_change\":";
  append_optional(out, t.price_change);
  out += ",\"last_trade_time\":";
  append_optional(out, t.last_trade_time);
  out += ",\"exchange_timestamp\":";
  append_optional(out, t.exchange_timestamp);
  out += ",\"oi\":";
  append_optional(out, t.oi);
  out += ",\"oi_high\":";
  append_optional(out, t.oi_high);
  out += ",\"oi_low\":";
  append_optional(out, t.oi_low);
  out += ",\"buy\":";
  append_depth(out, t.buy);
  out += ",\"sell\":";
  append_depth(out, t.sell);
  out += '}';
}

// This thread's buffer for a tick's text, which keeps its capacity from tick to tick.
std::string& tick_text_buffer() {
  // Each user starts by overwriting it, so a text is good only until the next tick is written on
  // this thread and must be embedded before then.
  thread_local std::string out;
  return out;
}

}  // namespace

nlohmann::json tick_record(const Tick& t) {
  std::string& out = tick_text_buffer();
  write_tick_record_text(out, t);
  return foundation::json::embed_record_text(out);
}

namespace {

// Offers the index price as the reference spot for chains of this underlying. An error becomes a
// notification, false means nothing moved and ends quietly, and only true bumps the subscriptions
// and publishes rebuilt chain rows.
void recentre(const app::ZerodhaState& state, std::string_view underlying, double price) {
  std::expected<bool, ApiError> changed = false;
  {
    // The master is locked before the subscriptions. The block ends both locks before the result
    // is looked at, so the publishing and the row building below run without them.
    std::shared_lock master(state.instruments->mu);
    std::lock_guard subs(state.subscriptions->mu);
    changed = capture_reference_spot(state.subscriptions->value, underlying, price,
                                     state.instruments->value);
  }
  if (!changed) {
    publish_event(state.market_events, "notification",
                  {{"message", error::api_error_text(changed.error())}, {"type", "error"}});
    return;
  }
  if (!*changed) return;
  app::bump_subscriptions(state);
  publish_chain_events(state, build_option_chain_rows(state));
}

// Prices one leg from the quotes already in the cache, so the tick must have been stored before
// this runs. An empty result at any step is no error: the delta event is still published, with
// null Greeks.
std::optional<payoff::Greeks> leg_greeks(const app::ZerodhaState& state,
                                         MarketDataState& market_data, const Found& found,
                                         std::uint32_t token) {
  if (!state.chain) return std::nullopt;
  std::shared_lock master(state.instruments->mu);
  std::lock_guard quotes_lock(market_data.mu);
  const auto index = state.chain->index_for(state.instruments->value);
  const QuoteCache& quotes = market_data.quotes;
  const SystemTime now = app::now_of(state);
  // A group in the index's chain tables supplies the context directly. Without one, the context is
  // worked out from the underlying's name and expiry.
  const LegGroup* group = index->group(found.name, std::string_view(found.expiry));
  std::optional<PricingContext> context =
      group ? pricing_context_of_group(*index, quotes, *group, state.chain->rate, now)
            : underlying_pricing_context(*index, quotes, found.name, found.expiry,
                                         state.chain->rate, now);
  if (!context) return std::nullopt;
  // Looked up again because the master lock was released after find_instrument, and because the
  // description may have come from the instrument cache, whose token need not be in the master.
  const std::uint32_t row = index->first_row_of_token(token);
  if (row == kNoRow) return std::nullopt;
  auto greeks = option_leg_greeks(*context, row);
  if (!greeks) return std::nullopt;
  return *greeks;
}

}  // namespace

void publish_market_updates(const app::ZerodhaState& state, MarketDataState& market_data,
                            const Tick& tick) {
  {
    // This scope must close before the call below: for a dated instrument that call reaches
    // leg_greeks, which locks the same mutex again.
    std::lock_guard lk(market_data.mu);
    market_data.quotes.store_tick(tick);
  }
  publish_stored_market_updates(state, market_data, tick);
}

void publish_stored_market_updates(const app::ZerodhaState& state, MarketDataState& market_data,
                                   const Tick& tick) {
  const std::uint32_t token = tick.instrument_token;
  Found found = find_instrument(state, token);
  const SystemTime now = app::now_of(state);
  // The observation time comes from the state's clock, not from the tick's exchange timestamp, and
  // is cut to whole milliseconds for the ATM tracking.
  const std::int64_t observed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  TickEvents& events = tick_events();
  // The tick is embedded as a record, so it keeps its declared member order inside the data.
  events.market_data.publish(state.market_events, "market_data", [&](nlohmann::json& data) {
    data["instrument_id"] = token;
    data["price"] = foundation::json::finite_or_null(tick.last_price);
    std::string& text = tick_text_buffer();
    write_tick_record_text(text, tick);
    foundation::json::embed_record_text_into(data["tick"], text);
  });

  switch (found.kind) {
    case Found::Kind::Index: {
      events.spot_update.publish(state.market_events, "spot_update", [&](nlohmann::json& data) {
        // The data still carries the previous spot event, so an unknown underlying has to be
        // written as null or the last index's name would remain.
        if (found.underlying) {
          foundation::json::assign_text(data["index"], *found.underlying);
        } else {
          data["index"] = nullptr;
        }
        data["spot"] = foundation::json::finite_or_null(tick.last_price);
      });
      // Without an underlying there is no chain to centre, so only the spot event goes out.
      // Re-centring comes after that event, so listeners get the spot before the chain rows it
      // leads to.
      if (found.underlying) recentre(state, *found.underlying, tick.last_price);
      break;
    }
    case Found::Kind::Dated: {
      // Computed before the publish call, so the master and market-data locks are already released
      // when the event is written.
      const std::optional<payoff::Greeks> greeks = leg_greeks(state, market_data, found, token);
      events.option_chain_delta.publish(
          state.market_events, "option_chain_delta", [&](nlohmann::json& data) {
            write_dated_head(data, found);
            data["price"] = foundation::json::finite_or_null(tick.last_price);
            data["straddle"] = nullptr;
            if (greeks) {
              payoff::write_greeks_into(data["greeks"], *greeks);
            } else {
              data["greeks"] = nullptr;
            }
          });
      // Tests presence, not value: an open interest of 0 is published, while a tick without the
      // field gives no event.
      if (tick.oi) {
        events.oi_update.publish(state.market_events, "oi_update", [&](nlohmann::json& data) {
          write_dated_head(data, found);
          data["open_interest"] = *tick.oi;
        });
      }
      break;
    }
    case Found::Kind::Other:
    case Found::Kind::None:
      break;
  }
  // Runs for every kind, also for a token that was not found, and last, after the tick's own
  // events.
  track_atm_updates(state, market_data, token, observed_ms);
}

void publish_market_updates(const app::ZerodhaState& state, const Tick& tick) {
  if (!state.market_data) return;
  publish_market_updates(state, *state.market_data, tick);
}

// Replaces two hooks and hands the other services back as they came.
StreamServices with_chain_services(StreamServices services) {
  services.publish_market_update = [](const app::ZerodhaState& state, const StreamContext& context,
                                      const Tick& tick) {
    // With a context that has market data the quote is already stored, so storing is skipped.
    // Otherwise the tick goes through the overload that stores it in the state's own market data,
    // which does nothing when the state has none.
    if (context.market_data) {
      publish_stored_market_updates(state, *context.market_data, tick);  // stored by the session
    } else {
      publish_market_updates(state, tick);
    }
  };
  services.desired_subscription_tokens =
      [](app::SubscriptionSet& working,
         const std::vector<app::MasterInstrument>& rows) -> std::expected<void, ApiError> {
    // Works on the caller's set by reference with that set's own selections. The returned changes
    // are dropped, and only a failure is passed on.
    auto changes = desired_subscription_tokens(working, working.selections, rows);
    if (!changes) return std::unexpected(std::move(changes.error()));
    return {};
  };
  return services;
}

}  // namespace zerodha_backend::market
