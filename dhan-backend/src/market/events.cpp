#include "dhan-backend/src/market/events.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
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

// The per-tick events are reused records, shared by every tick of the feed.
broker_core::feed::TickEvents& tick_events() {
  static broker_core::feed::TickEvents events;
  return events;
}

// The contract of the catalog record at `position`, as the per-tick events read it.
broker_core::feed::TickContract contract_at(const lib::DhanInstalledCatalog& installed,
                                            std::size_t position) {
  const catalog::Instrument& in = installed.instruments[position];
  broker_core::feed::TickContract contract;
  contract.row = &installed.rows[position];
  contract.underlying = in.underlying;
  if (in.expiry) contract.expiry = *in.expiry;
  contract.strike = in.strike;
  contract.option = in.option;
  contract.index = in.segment == "IDX_I";
  return contract;
}

}  // namespace

void dhan_publish_ticks(const lib::DhanState& state, Tick tick) {
  dhan_publish_ticks(state, std::span<const Tick>(&tick, 1));
}

void dhan_publish_ticks(const lib::DhanState& state, std::span<const Tick> ticks) {
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(state);
  const broker_core::feed::TickSinks sinks{&state.market_events, &state.chart_recorder,
                                           state.clock.get()};
  const auto merge = [&](const Tick& received, std::vector<broker_core::feed::MergedTick>& merged) {
    const auto position = installed_position(*installed, received.instrument_token);
    if (!position) return;
    Tick tick = received;
    // A previous-close packet's open interest is the previous day's: never used.
    if (tick.mode == TickMode::DhanPreviousClose) tick.oi.reset();
    if (!merge_into_cache(state.quotes, tick)) return;
    merged.push_back({std::move(tick), contract_at(*installed, *position)});
  };
  tick_events().publish_frame(sinks, state.market_mutex, ticks, merge);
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
  // Only the always-streamed index rows and, of the contract group a subscription names, the
  // legs within its strike bounds (every contract when it has none) can be selected: a Dhan
  // strike is never NaN, so each contract is in its group's legs, by strike, or its strikeless
  // rows. The installed catalog's index gives those candidates in place of a walk over the whole
  // catalog; the selection test still decides each one, and the set makes the order irrelevant.
  const lib::DhanInstalledCatalog& installed = *state.catalog;
  const broker_core::market::MarketIndex& index = installed.market;
  std::set<std::uint32_t> tokens;
  const auto consider = [&](std::uint32_t row) {
    const catalog::Instrument& in = installed.instruments[row];
    if (chain_selects_instrument(in, state.subscriptions)) tokens.insert(in.token);
  };
  for (const std::uint32_t row : index.index_rows()) consider(row);
  const auto bound = [](const json& sub, const char* key) -> std::optional<double> {
    const auto found = sub.find(key);
    if (found == sub.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  for (const json& sub : state.subscriptions) {
    if (!sub.is_object()) continue;
    const auto underlying = sub.find("underlying");
    if (underlying == sub.end() || !underlying->is_string()) continue;
    const auto expiry = sub.find("expiry");
    const auto* group =
        index.group(underlying->get_ref<const std::string&>(),
                    expiry != sub.end() && expiry->is_string()
                        ? std::optional<std::string_view>(expiry->get_ref<const std::string&>())
                        : std::nullopt);
    if (group == nullptr) continue;
    const auto low = bound(sub, "strike_min");
    const auto high = bound(sub, "strike_max");
    auto leg = group->legs.begin();
    if (low) {
      leg = std::ranges::lower_bound(group->legs, *low, {},
                                     [](const auto& strike_rows) { return strike_rows.first; });
    }
    for (; leg != group->legs.end() && !(high && leg->first > *high); ++leg) {
      for (const std::uint32_t row : leg->second) consider(row);
    }
    if (!low && !high) {
      for (const std::uint32_t row : group->strikeless) consider(row);
    }
  }
  for (const auto& [owner, pinned] : state.pins) tokens.insert(pinned.begin(), pinned.end());
  if (tokens.size() > kFeedTokenLimit) {
    return std::unexpected(std::string(
        "Dhan supports at most 5,000 active instruments in this connection. Reduce subscription "
        "ranges or chart pins."));
  }
  return tokens;
}

}  // namespace dhan_backend::market
