/*
 * Works out the sorted list of instrument tokens to stream from the main indices, the chain
 * subscriptions and the pins. Subscriptions are copied, and those without strike bounds get a
 * window around the cached spot written into the copy; the chain walk then reads given and
 * computed bounds in the same way. Windows therefore have to be filled in before chains are added.
 * Duplicates are removed at the end, and the limit applies to what remains.
 */
#include "fyers-backend/src/market/feed_tokens.h"

#include "broker-core/src/market/index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace fyers_backend::market {

namespace bm = broker_core::market;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 9> kMainIndices = {"NIFTY",      "BANKNIFTY",   "FINNIFTY",
                                                          "MIDCPNIFTY", "NIFTYNEXT50", "SENSEX",
                                                          "BANKEX",     "INDIAVIX",    "VIX"};

bool is_main_index(std::string_view underlying) {
  return std::find(kMainIndices.begin(), kMainIndices.end(), underlying) != kMainIndices.end();
}

// The chain a subscription names: its underlying's group of the subscription's expiry text, or
// of no expiry when it has no text expiry; nullptr when it names none.
const bm::LegGroup* chain_of(const bm::MarketIndex& index, const json& subscription) {
  if (!subscription.is_object()) return nullptr;
  const auto underlying = subscription.find("underlying");
  if (underlying == subscription.end() || !underlying->is_string()) return nullptr;
  const auto expiry = subscription.find("expiry");
  std::optional<std::string_view> wanted;
  if (expiry != subscription.end() && expiry->is_string()) {
    wanted = expiry->get_ref<const std::string&>();
  }
  return index.group(underlying->get_ref<const std::string&>(), wanted);
}

// Null counts as absent, but a bound of another type, such as text, counts as given and so
// prevents a window.
bool bound_absent(const json& subscription, const char* key) {
  const auto it = subscription.find(key);
  return it == subscription.end() || it->is_null();
}

std::optional<double> bound(const json& subscription, const char* key) {
  const auto it = subscription.find(key);
  if (it == subscription.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

json number_or_null(double v) {
  // A null bound is read back by bound() as none, which leaves that side of the window open.
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// The window of a subscription without bounds, written into `subscription`; the caller holds the
// quote cache's lock.
void give_window(json& subscription, const bm::MarketIndex& index, const bm::QuoteCache& quotes) {
  const auto& underlying = subscription.find("underlying");
  std::optional<double> spot;
  if (underlying != subscription.end() && underlying->is_string()) {
    const std::string& name = underlying->get_ref<const std::string&>();
    for (const std::uint32_t row : index.index_rows()) {
      if (index.row(row).name != name) continue;
      if (const bm::Tick* tick = quotes.tick(index.row(row).instrument_token)) {
        spot = tick->last_price;
      }
      // Only the first index record of the name counts; if it has no cached tick, later ones are
      // not tried.
      break;
    }
  }
  if (!spot) {
    // A lower bound above every ordinary strike makes add_chain select nothing, and being set it
    // also keeps the strikeless contracts out.
    subscription["strike_min"] = std::numeric_limits<double>::max();
    return;
  }
  const bm::LegGroup* chain = chain_of(index, subscription);
  // Without strikes no bound is written, so add_chain goes on to take the chain's strikeless
  // contracts.
  if (!chain || chain->legs.empty()) return;
  // Distinct strikes by distance from the spot, ties (and NaN, last) in order of their first
  // record in the catalog.
  struct Strike {
    double distance;
    std::uint32_t first_row;
    double strike;
  };
  std::vector<Strike> strikes;
  strikes.reserve(chain->legs.size());
  for (const auto& [strike, rows] : chain->legs) {
    strikes.push_back({std::abs(strike - *spot), rows.front(), strike});
  }
  const auto nearer = [](const Strike& a, const Strike& b) {
    // strong_order also ranks NaN, which a plain < cannot do consistently and partial_sort relies
    // on; after abs a NaN sorts behind infinity.
    if (const auto order = std::strong_order(a.distance, b.distance); order != 0) return order < 0;
    return a.first_row < b.first_row;
  };
  // With strikes every 50 and the spot at 24,010, the 21 nearest run from 23,500 (510 away) to
  // 24,500 (490 away). A shorter chain keeps all its strikes.
  const std::size_t kept = std::min(strikes.size(), kFyersWindowStrikes);
  std::partial_sort(strikes.begin(), strikes.begin() + static_cast<std::ptrdiff_t>(kept),
                    strikes.end(), nearer);
  double low = strikes.front().strike;
  double high = low;
  for (std::size_t i = 1; i < kept; ++i) {
    low = std::min(low, strikes[i].strike);
    high = std::max(high, strikes[i].strike);
  }
  subscription["strike_min"] = number_or_null(low);
  subscription["strike_max"] = number_or_null(high);
}

// Appends the calls and puts of the subscription's chain inside its bounds.
void add_chain(std::vector<std::uint32_t>& out, const bm::MarketIndex& index,
               const json& subscription) {
  const bm::LegGroup* chain = chain_of(index, subscription);
  if (!chain) return;
  const std::optional<double> low = bound(subscription, "strike_min");
  const std::optional<double> high = bound(subscription, "strike_max");
  // A contract without a strike cannot be placed in a range, so a single bound is enough to leave
  // these out.
  if (!low && !high) {
    for (const std::uint32_t row : chain->strikeless) {
      out.push_back(index.row(row).instrument_token);
    }
  }
  auto it = chain->legs.begin();
  if (low) {
    // Relies on legs being in ascending strike order, as does the break below. Both bounds are
    // inclusive: 100 to 200 over strikes 50, 100, 150, 200 and 250 takes the middle three.
    it = std::lower_bound(chain->legs.begin(), chain->legs.end(), *low,
                          [](const auto& leg, double v) { return leg.first < v; });
  }
  for (; it != chain->legs.end(); ++it) {
    if (high && it->first > *high) break;
    for (const std::uint32_t row : it->second) out.push_back(index.row(row).instrument_token);
  }
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> fyers_collect_feed_tokens(
    const state::FyersState& state) {
  const std::shared_ptr<const state::FyersCatalog> catalog = state::fyers_catalog_snapshot(state);
  const bm::MarketIndex& index = state::fyers_market_index(*catalog);
  std::vector<std::uint32_t> out;
  {
    std::lock_guard subscriptions_lock(state.chain_subscriptions_mu);
    std::lock_guard pins_lock(state.pins_mu);
    // Windows go into this copy alone, so the stored subscriptions stay without bounds and the
    // next call centres them on the spot of that time.
    std::vector<json> subscriptions = state.chain_subscriptions;
    {
      std::lock_guard quotes_lock(state.quotes_mu);
      for (json& subscription : subscriptions) {
        if (!subscription.is_object()) continue;
        // One given bound is enough to skip the window; the chain is then open on the other side.
        if (bound_absent(subscription, "strike_min") && bound_absent(subscription, "strike_max")) {
          give_window(subscription, index, state.quotes);
        }
      }
    }
    for (const std::uint32_t row : index.index_rows()) {
      if (is_main_index(index.row(row).name)) out.push_back(index.row(row).instrument_token);
    }
    for (const json& subscription : subscriptions) add_chain(out, index, subscription);
    for (const auto& [owner, tokens] : state.pins)
      out.insert(out.end(), tokens.begin(), tokens.end());
  }
  // unique removes only neighbouring duplicates, so the sort must come first: 7, 3, 7 becomes 3,
  // 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Counted after duplicates are gone: 5,000 tokens pass and 5,001 fail the whole call, with no
  // shortened list.
  if (out.size() > kFyersFeedLimit) return std::unexpected(std::string(kFeedLimitText));
  return out;
}

}  // namespace fyers_backend::market
