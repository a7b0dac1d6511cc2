/*
 * Answers the market screen's requests out of the shared Fyers state. The status, master,
 * subscription list and contract routes read a catalog snapshot or a locked field and shape the
 * reply through broker core. The routes that change what is streamed hand broker core the list,
 * its mutex, the feed-wide locks and `check_feed`, so the swap and its check are done there. Chain
 * selection and quotes are coroutines: they settle their local checks first and then wait on
 * Fyers, with the state kept alive by the shared pointer in their frame.
 */
#include "fyers-backend/src/routes/market.h"

#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/market/chain_fetch.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/feed_tokens.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/publish.h"

#include "broker-core/src/routes/market_routes.h"
#include "foundation/src/json/members.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace fyers_backend::routes {

namespace rt = foundation::runtime;
namespace br = broker_core::routes;
using nlohmann::json;

namespace {

using FeedTokens = std::expected<std::vector<std::uint32_t>, std::string>;

br::FeedSetLocks feed_set(state::FyersState& state) {
  return {state.feed_change_mu, state.feed_generation};
}

// Run by broker core as the check on a changed list. It takes the whole state, not just that list,
// because chains and pins together decide the streamed tokens; an error here refuses the change.
FeedTokens check_feed(const state::FyersState& state) {
  return market::fyers_collect_feed_tokens(state);
}

FeedTokens replace_subscriptions(state::FyersState& state, std::vector<json> list) {
  return br::replace_chain_subscriptions(feed_set(state), state.chain_subscriptions_mu,
                                         state.chain_subscriptions, std::move(list),
                                         [&] { return check_feed(state); });
}

// The two query texts the chain queries read, an absent one as "".
std::map<std::string, std::string> chain_query(const br::QueryMap& query) {
  // Both keys are present whatever the query held, which is what lets the contracts route read
  // them with `at()` without a throw.
  return {{"expiry", br::query_text(query, "expiry")},
          {"underlying", br::query_text(query, "underlying")}};
}

// One group's Fyers reply into `data`; `wanted` is symbol -> requested token.
std::expected<void, std::string> read_quotes(const json& reply,
                                             const std::map<std::string, std::uint32_t>& wanted,
                                             json& data) {
  const json* d = foundation::json::find_member(reply, "d");
  // An empty array passes and adds nothing; only a missing or non-array `d` is an error.
  if (!d || !d->is_array()) return std::unexpected(std::string(kQuotesMissingText));
  for (const json& element : *d) {
    const std::string* status = foundation::json::string_member(element, "s");
    // Tested before the symbol is read, so an element without "ok" fails the request even if it
    // names no symbol or one that was not asked for.
    if (!status || *status != "ok") return std::unexpected(std::string(kQuoteUnavailableText));
    const std::string* symbol = foundation::json::string_member(element, "n");
    if (!symbol) continue;
    const auto token = wanted.find(*symbol);
    // The reply's symbol must match the requested text exactly, since `wanted` is the only way
    // back to the token.
    if (token == wanted.end()) continue;
    const json* v = foundation::json::find_member(element, "v");
    // A quote that is neither an object nor null cannot carry the two keys: left out, as a
    // symbol Fyers did not answer.
    if (v && !v->is_object() && !v->is_null()) continue;
    // An absent or null `v` becomes an empty object, so the symbol still appears, with its token
    // and a null `last_price`.
    json quote = v && v->is_object() ? *v : json(json::value_t::object);
    const json* lp = foundation::json::find_member(quote, "lp");
    // Copied, so Fyers' own `lp` stays in the quote: {"lp": 101.5} for token 7 becomes {"lp":
    // 101.5, "instrument_token": 7, "last_price": 101.5}.
    json last_price = lp ? *lp : json(nullptr);
    quote["instrument_token"] = token->second;
    quote["last_price"] = std::move(last_price);
    data[*symbol] = std::move(quote);
  }
  return {};
}

}  // namespace

json fyers_market_status(const state::FyersState& state) {
  const std::size_t count = state::fyers_catalog_snapshot(state)->records.size();
  br::MarketReadiness readiness;
  {
    std::lock_guard lock(state.chain_subscriptions_mu);
    readiness.has_subscriptions = !state.chain_subscriptions.empty();
  }
  // Loaded once for both fields below, so `data_active` and `ws_connected` cannot disagree within
  // one reply.
  const bool live = state.market_feed_live.load();
  readiness.data_active = live;
  readiness.instrument_count = count;
  // The ready flag alone is not enough: with the flag set and 0 records this is still false.
  readiness.ready = count > 0 && state.catalog_ready.load();
  readiness.user_id = state.client->settings.client_id;
  readiness.ws_connected = live;
  return br::market_status_reply(readiness);
}

json fyers_master_status(const state::FyersState& state) {
  return br::master_status_reply(state::fyers_catalog_snapshot(state)->records.size());
}

json fyers_master_progress(const state::FyersState& state) {
  std::lock_guard lock(state.catalog_progress_mu);
  // The returned copy is made before the guard is destroyed, so the record is read whole under the
  // lock.
  return state.catalog_progress;
}

json fyers_master_expiries(const state::FyersState& state, const br::QueryMap& query) {
  std::string underlying = br::query_text(query, "underlying");
  // Looked up in a statement of its own because the reply call moves `underlying` away, and the
  // order in which one call's arguments are evaluated is not fixed.
  auto expiries = market::fyers_option_expiries(state, underlying);
  return br::master_expiries_reply(std::move(underlying), std::move(expiries));
}

json fyers_master_strikes(const state::FyersState& state, const br::QueryMap& query) {
  // Held in a local so that the records stay alive while the strikes are worked out.
  const auto catalog = state::fyers_catalog_snapshot(state);
  const std::vector<double> strikes =
      state::fyers_chain_strikes(catalog->records, chain_query(query));
  return br::master_strikes_reply(strikes);
}

json fyers_subscriptions(const state::FyersState& state) {
  return br::subscriptions_reply(state.chain_subscriptions_mu, state.chain_subscriptions);
}

MarketOutcome fyers_replace_subscriptions(state::FyersState& state, const json& body) {
  auto changed = br::change_chain_subscriptions(
      body, "Fyers",
      [&](std::string_view underlying) { return market::fyers_option_expiries(state, underlying); },
      feed_set(state), state.chain_subscriptions_mu, state.chain_subscriptions,
      [&] { return check_feed(state); });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Reached only when the change stood; a refused list returns above and publishes nothing.
  market::fyers_publish_chain_analytics(state);
  return br::success_reply();
}

// Pins have their own mutex but go through the same `feed_set` as the chain list. Both kinds of
// change count against one token set, so they must not overlap.
MarketOutcome fyers_pins(state::FyersState& state, const json& body) {
  return br::change_owner_pins(
      body, "Fyers", state.client->settings.client_id,
      [&](std::uint32_t token) { return state::fyers_catalog_instrument(state, token); },
      feed_set(state), state.pins_mu, state.pins, [&] { return check_feed(state); });
}

rt::Task<MarketOutcome> fyers_option_chain_select(std::shared_ptr<state::FyersState> state,
                                                  json body) {
  auto underlying = br::chain_select_underlying(body);
  if (!underlying) co_return std::unexpected(std::move(underlying.error()));
  // The live expiries are read once and the choice is made from that list, whether the body names
  // an expiry or not.
  const std::vector<std::string> expiries = market::fyers_option_expiries(*state, *underlying);
  auto expiry = br::chain_select_expiry(body, expiries, "Fyers");
  if (!expiry) co_return std::unexpected(std::move(expiry.error()));
  json selection = br::chain_selection(*underlying, *expiry);
  std::vector<json> list;
  list.push_back(selection);
  // The subscription is changed before the fetch, so a refused change ends the route with nothing
  // asked of Fyers. `selection` was copied into the list because the fetch below still needs it.
  auto changed = replace_subscriptions(*state, std::move(list));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  auto fetched = co_await market::fyers_fetch_option_chain(state, std::move(selection));
  // The new subscription is not rolled back here: the chosen chain stays in the list although its
  // fetch failed.
  if (!fetched) state::fyers_report_error(*state, std::move(fetched.error()));
  co_return market::fyers_option_chain_overview(*state);
}

json fyers_option_chain_contracts(const state::FyersState& state, const br::QueryMap& query) {
  const auto wanted = chain_query(query);
  const auto catalog = state::fyers_catalog_snapshot(state);
  const auto& records = catalog->records;
  br::ContractRows rows;
  // Each search resumes one past the last match: a hit at index 4 continues from 5. Without the +1
  // the same contract would be found forever. An empty result ends the loop.
  for (auto at = market::fyers_next_chain_contract(records, 0, wanted); at;
       at = market::fyers_next_chain_contract(records, *at + 1, wanted)) {
    const market::Instrument& in = records[*at];
    // Rows are keyed by strike, so a contract without one has no row to go into.
    if (!in.strike) continue;
    rows.add(*in.strike, in.option == "CE", in.token, in.lot);
  }
  return br::contracts_reply(wanted.at("underlying"), wanted.at("expiry"), rows.take_rows());
}

rt::Task<MarketOutcome> fyers_quotes(std::shared_ptr<state::FyersState> state, br::QueryMap query) {
  auto tokens = br::parse_quote_tokens(br::query_text(query, "tokens"));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  // Checked on the parsed list before the first group, so a bad count sends nothing.
  if (tokens->empty() || tokens->size() > br::kMaxQuoteTokens) {
    co_return std::unexpected(std::string(kQuoteCountText));
  }
  json data(json::value_t::object);
  // With 120 tokens the groups are [0, 50), [50, 100) and [100, 120), sent one after another.
  for (std::size_t start = 0; start < tokens->size(); start += kQuoteGroup) {
    const std::size_t end = std::min(tokens->size(), start + kQuoteGroup);
    std::map<std::string, std::uint32_t> wanted;
    std::string symbols;
    {
      // Scoped so that the snapshot is let go before the request is awaited. Each group takes a
      // new one, so a catalog replaced meanwhile is used from the next group on.
      const auto catalog = state::fyers_catalog_snapshot(*state);
      for (std::size_t i = start; i < end; ++i) {
        auto found = state::fyers_find_instrument(*catalog, (*tokens)[i]);
        // A token missing from the catalog in a later group ends the route after earlier groups
        // were already asked; their quotes are dropped with `data`.
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!symbols.empty()) symbols += ',';
        symbols += found->symbol;
        wanted[found->symbol] = (*tokens)[i];
      }
    }
    json params(json::value_t::object);
    params["symbols"] = std::move(symbols);
    auto reply = co_await client::fyers_send_request(
        std::nullopt, "GET", state, std::string(kQuotesPath), std::move(params), false);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // `data` gathers the quotes of all groups and is answered only if none fails, so the caller
    // gets no partial result.
    if (auto read = read_quotes(*reply, wanted, data); !read) {
      co_return std::unexpected(std::move(read.error()));
    }
  }
  json out = br::success_reply();
  out["data"] = std::move(data);
  co_return out;
}

}  // namespace fyers_backend::routes
