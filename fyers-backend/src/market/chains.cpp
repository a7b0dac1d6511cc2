/*
 * Turns the state's chain subscriptions and pins into option-chain snapshots, analytics and query
 * replies, leaving the chain arithmetic to broker core. State is copied out under short locks
 * first: the catalog as a shared pointer, subscriptions and pins by value. Building envelopes and
 * publishing analytics start from the same private snapshot step, so both select chains alike.
 * Functions that are handed a quote cache lock nothing and leave that to their caller.
 */
#include "fyers-backend/src/market/chains.h"

#include "broker-core/src/events/envelope.h"
#include "broker-core/src/feed/chains.h"
#include "foundation/src/time/time.h"

#include <mutex>
#include <utility>
#include <vector>

namespace fyers_backend::market {

namespace {

namespace bf = broker_core::feed;
using nlohmann::json;

bool is_option_contract(std::string_view option) {
  return option == "CE" || option == "PE";
}

// Every owner's pinned tokens, one after another (a token two owners pin is listed twice).
std::vector<std::uint32_t> pinned_tokens(const state::FyersState& state) {
  std::vector<std::uint32_t> pinned;
  std::lock_guard pins_lock(state.pins_mu);
  for (const auto& [owner, tokens] : state.pins)
    pinned.insert(pinned.end(), tokens.begin(), tokens.end());
  return pinned;
}

}  // namespace

bool fyers_instrument_in_selections(const Instrument& in, std::span<const json> selections) {
  if (in.segment == "IDX_I") return true;
  for (const json& selection : selections) {
    if (!selection.is_object()) continue;
    const auto u = selection.find("underlying");
    // The type test has to come before get_ref, which throws on a value that is not text.
    if (u == selection.end() || !u->is_string() ||
        u->get_ref<const std::string&>() != in.underlying) {
      continue;
    }
    const auto e = selection.find("expiry");
    const bool expiry_text = e != selection.end() && e->is_string();
    // A null or numeric expiry counts as no expiry text, so such a selection takes the
    // underlying's records without an expiry and none of its dated contracts.
    if (in.expiry ? expiry_text && e->get_ref<const std::string&>() == *in.expiry : !expiry_text) {
      return true;
    }
  }
  return false;
}

json fyers_chain_snapshot(const json& selection, const state::FyersCatalog& catalog,
                          const broker_core::market::QuoteCache& quotes,
                          const foundation::runtime::Clock& clock) {
  return broker_core::events::event_envelope(
      "option_chain_snapshot",
      bf::chain_snapshot_data(state::fyers_market_index(catalog), quotes, selection, clock.now(),
                              bf::ChainLegQuotes::PricedTick),
      clock);
}

namespace {

// The chains' snapshots with what the analytics read beside them.
std::vector<bf::ChainSnapshot> chain_snapshots(const state::FyersState& state) {
  // This local pointer keeps the catalog alive, so the index read from it stays usable even if
  // another catalog is installed during the build.
  const std::shared_ptr<const state::FyersCatalog> catalog = state::fyers_catalog_snapshot(state);
  std::vector<json> subscriptions;
  {
    std::lock_guard subscriptions_lock(state.chain_subscriptions_mu);
    subscriptions = state.chain_subscriptions;
  }
  const std::vector<json> selections = bf::chain_selections(
      state::fyers_market_index(*catalog), std::move(subscriptions), pinned_tokens(state));
  const auto& index = state::fyers_market_index(*catalog);
  // The mutex goes along with the cache because no quote lock is held here, whereas
  // fyers_chain_snapshot expects its caller to hold it.
  return bf::chain_snapshots(index, state.quotes, state.quotes_mu, state.clock, selections,
                             bf::ChainLegQuotes::PricedTick);
}

}  // namespace

std::vector<json> fyers_build_chain_snapshots(const state::FyersState& state) {
  return bf::snapshot_envelopes(chain_snapshots(state));
}

void fyers_publish_chain_analytics(const state::FyersState& state) {
  bf::publish_chain_analytics(chain_snapshots(state), state.market_events, state.chart_recorder,
                              *state.clock);
}

std::vector<std::string> fyers_option_expiries(const state::FyersState& state,
                                               std::string_view underlying) {
  // The day is India's, not the host's: at 20:00 UTC it is already 01:30 of the next day there,
  // and expiries of the day just ended drop out.
  const std::string today =
      foundation::time::format_date(foundation::time::ist_date(state.clock->now()));
  const std::shared_ptr<const state::FyersCatalog> catalog = state::fyers_catalog_snapshot(state);
  return bf::chain_option_expiries(catalog->rows, underlying, today);
}

void fyers_subscribe_default_chain(state::FyersState& state) {
  {
    // This scope must end before the second lock of the same mutex below, which would otherwise
    // deadlock; it also leaves the list free while the catalog is searched.
    std::lock_guard lk(state.chain_subscriptions_mu);
    if (!state.chain_subscriptions.empty()) return;
  }
  const std::vector<std::string> expiries = fyers_option_expiries(state, "NIFTY");
  std::lock_guard lk(state.chain_subscriptions_mu);
  // Tested again because another task may have subscribed while the lock was free, and its choice
  // must not be overwritten.
  if (!expiries.empty() && state.chain_subscriptions.empty()) {
    // Expiries come ascending, so the front one is the nearest. With no strike bounds stored,
    // fyers_collect_feed_tokens works out a window around the spot.
    state.chain_subscriptions = {json{{"expiry", expiries.front()}, {"underlying", "NIFTY"}}};
  }
}

json fyers_describe_chain_selection(const state::FyersState& state, const json& subscription) {
  const std::shared_ptr<const state::FyersCatalog> catalog = state::fyers_catalog_snapshot(state);
  return bf::describe_chain_selection(state::fyers_market_index(*catalog), subscription);
}

json fyers_index_spots(const state::FyersCatalog& catalog,
                       const broker_core::market::QuoteCache& quotes) {
  return bf::chain_index_spots(state::fyers_market_index(catalog), quotes);
}

json fyers_option_chain_overview(const state::FyersState& state) {
  std::optional<json> first;
  {
    std::lock_guard subscriptions_lock(state.chain_subscriptions_mu);
    if (!state.chain_subscriptions.empty()) first = state.chain_subscriptions.front();
  }
  json selection = first ? fyers_describe_chain_selection(state, *first) : json();
  // NIFTY also stands in when the first subscription is not an object or names no underlying as
  // text.
  std::string expiries_of = "NIFTY";
  if (first && first->is_object()) {
    const auto it = first->find("underlying");
    if (it != first->end() && it->is_string()) expiries_of = it->get<std::string>();
  }
  json spots;
  {
    const std::shared_ptr<const state::FyersCatalog> catalog = state::fyers_catalog_snapshot(state);
    std::lock_guard quotes_lock(state.quotes_mu);
    spots = fyers_index_spots(*catalog, state.quotes);
  }
  json underlyings = json::array();
  for (std::string_view name : bf::kChainUnderlyings) underlyings.push_back(name);
  return json{{"expiries", fyers_option_expiries(state, expiries_of)},
              {"selection", std::move(selection)},
              {"spots", std::move(spots)},
              {"success", true},
              {"underlyings", std::move(underlyings)}};
}

std::optional<std::size_t> fyers_next_chain_contract(
    std::span<const Instrument> catalog, std::size_t from,
    const std::map<std::string, std::string>& query) {
  const auto param = [&](const std::string& key) -> std::string_view {
    const auto it = query.find(key);
    return it == query.end() ? std::string_view() : std::string_view(it->second);
  };
  const std::string_view underlying = param("underlying");
  const std::string_view expiry = param("expiry");
  // The search includes `from` itself, so a caller stepping through matches passes the last result
  // plus one: after a hit at 7 it goes on from 8.
  for (std::size_t i = from; i < catalog.size(); ++i) {
    const Instrument& in = catalog[i];
    if (in.underlying == underlying && in.expiry && *in.expiry == expiry &&
        is_option_contract(in.option)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace fyers_backend::market
