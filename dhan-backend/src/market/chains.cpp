/*
 * Gathers the back end's catalog, subscriptions, pins and quotes and hands them to broker core,
 * which builds the chain snapshots, analytics and descriptions. Building and publishing share one
 * gathering step, so both see chains selected in the same way. The option-chain view instead reads
 * its parts under separate short locks, so they may come from slightly different moments.
 */
#include "dhan-backend/src/market/chains.h"

#include "dhan-backend/src/market/events.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/envelope.h"
#include "broker-core/src/market/derived.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace dhan_backend::market {

namespace bf = broker_core::feed;
namespace bm = broker_core::market;
using nlohmann::json;

json dhan_chain_snapshot(const json& chain, const lib::DhanInstalledCatalog& installed,
                         const bm::QuoteCache& quotes, foundation::runtime::SystemTime now) {
  return bf::chain_snapshot_data(installed.market, quotes, chain, now);
}

namespace {

// The chains' snapshots with what the analytics read beside them.
std::vector<bf::ChainSnapshot> chain_snapshots(const lib::DhanState& state) {
  // Kept until the return because the installed catalog is used by reference throughout; callers
  // must not already hold this lock.
  std::lock_guard catalog_lock(state.catalog_mutex);
  const lib::DhanInstalledCatalog& installed = *state.catalog;
  std::vector<json> chains;
  {
    std::lock_guard subscriptions_lock(state.subscriptions_mutex);
    chains = state.subscriptions;
  }
  // A set, so a token pinned by several owners is considered once.
  std::set<std::uint32_t> pinned;
  {
    std::lock_guard pins_lock(state.pins_mutex);
    for (const auto& [owner, tokens] : state.pins) pinned.insert(tokens.begin(), tokens.end());
  }
  chains = bf::chain_selections(installed.market, std::move(chains), pinned);

  // The market mutex is passed unlocked, for the callee to take while it copies quotes.
  return bf::chain_snapshots(installed.market, state.quotes, state.market_mutex, state.clock,
                             chains);
}

}  // namespace

std::vector<json> dhan_build_chain_snapshots(const lib::DhanState& state) {
  return bf::snapshot_envelopes(chain_snapshots(state));
}

void dhan_publish_chain_analytics(const lib::DhanState& state) {
  // The snapshots are complete before publishing begins, and the gathering step's locks end with
  // its return.
  bf::publish_chain_analytics(chain_snapshots(state), state.market_events, state.chart_recorder,
                              *state.clock);
}

std::vector<double> chain_strike_filter(const lib::DhanInstalledCatalog& installed,
                                        std::string_view underlying, std::string_view expiry) {
  std::vector<double> strikes;
  for (const catalog::Instrument& in : installed.instruments) {
    // Adds one entry per matching record, so a strike listed as both call and put appears twice;
    // records lacking a strike or an expiry are skipped.
    if (in.strike && in.underlying == underlying && in.expiry && *in.expiry == expiry) {
      strikes.push_back(*in.strike);
    }
  }
  return strikes;
}

json dhan_index_spots(const lib::DhanInstalledCatalog& installed, const bm::QuoteCache& quotes) {
  return bf::chain_index_spots(installed.market, quotes);
}

json dhan_describe_chain_selection(const lib::DhanState& state, const json& subscription) {
  // The snapshot handle keeps this catalog alive during the lookup, even if another is installed
  // meanwhile.
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(state);
  return bf::describe_chain_selection(installed->market, subscription);
}

json dhan_option_chain_view(const lib::DhanState& state) {
  std::optional<json> first;
  {
    std::lock_guard subscriptions_lock(state.subscriptions_mutex);
    // Copied so that the subscriptions lock is gone before any catalog work starts.
    if (!state.subscriptions.empty()) first = state.subscriptions.front();
  }
  json selection = first ? dhan_describe_chain_selection(state, *first) : json();
  json spots;
  {
    // Catalog before market, the same order as in the snapshot build; reversing it here could
    // deadlock.
    std::lock_guard catalog_lock(state.catalog_mutex);
    std::lock_guard market_lock(state.market_mutex);
    spots = dhan_index_spots(*state.catalog, state.quotes);
  }
  // Stays in force when there is no subscription, or when the first one is not an object or has no
  // text underlying.
  std::string expiry_of = "NIFTY";
  if (first && first->is_object()) {
    const auto it = first->find("underlying");
    if (it != first->end() && it->is_string()) expiry_of = it->get<std::string>();
  }
  json underlyings = json::array();
  for (std::string_view name : bf::kChainUnderlyings) {
    underlyings.push_back(json{{"key", name}, {"label", name}});
  }
  return json{{"expiries", lib::dhan_option_expiries(state, expiry_of)},
              {"selection", std::move(selection)},
              {"spots", std::move(spots)},
              {"success", true},
              {"underlyings", std::move(underlyings)}};
}

}  // namespace dhan_backend::market
