/*
 * Changes which chains and pins the market feed streams, and fetches prices over REST. Changes go
 * through broker core's helpers, which get the feed's locks, the guarded list or pins and a
 * callback that checks the resulting instrument set. Selecting a chain first replaces the list,
 * then seed_chain asks Dhan for the chain's prices and publishes them as ticks before the
 * analytics. Quotes leave the feed alone: they map tokens to catalog records, send one request and
 * join the reply back to those records.
 */
#include "dhan-backend/src/routes/market.h"

#include "broker-core/src/contracts/names.h"
#include "broker-core/src/routes/market_routes.h"
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;
using Result = std::expected<json, std::string>;
using FeedTokens = std::expected<std::set<std::uint32_t>, std::string>;
namespace br = broker_core::routes;

namespace {

const json* member(const json& object, std::string_view key) {
  return foundation::json::find_member(object, key);
}

// Subscriptions and pins pass this same mutex and signal, so a change of one cannot interleave
// with a change of the other while the combined set is being checked.
br::FeedSetLocks feed_set(const lib::DhanState& state) {
  return {state.feed_change_mutex, state.feed_resubscribe_signal};
}

// Collects from the state as it stands, so it has to run after the new list or pins are in place;
// an error is what makes the change fail.
FeedTokens check_feed(const lib::DhanState& state) {
  return market::dhan_collect_feed_tokens(state);
}

// Replaces the list; on a failed check the old list is back.
FeedTokens replace_subscriptions(const lib::DhanState& state, std::vector<json> list) {
  return br::replace_chain_subscriptions(feed_set(state), state.subscriptions_mutex,
                                         state.subscriptions, std::move(list),
                                         [&] { return check_feed(state); });
}

// A number of Dhan's reply (a JSON number, or a decimal text) clamped to 0-4294967295.
std::uint32_t clamped_u32(const json* value) {
  // The clamp comes before the cast because converting an out-of-range double to an unsigned
  // integer is undefined. -5 becomes 0, 5000000000 becomes 4294967295 and 12.9 is cut to 12; an
  // absent member gives 0.
  const double number = value ? foundation::json::json_finite_number(*value) : 0.0;
  return static_cast<std::uint32_t>(std::clamp(number, 0.0, 4294967295.0));
}

// An absent price reads as 0, which the callers drop with their "greater than 0" tests.
double finite_price(const json* value) {
  return value ? foundation::json::json_finite_number(*value) : 0.0;
}

// The seed's steps after the list is set; the first failure is its text.
rt::Task<std::optional<std::string>> seed_chain(lib::SharedDhanState state, std::string underlying,
                                                std::string expiry) {
  // The record is copied out of the catalog so that the snapshot can be released at the end of the
  // block instead of being held across the request to Dhan.
  std::optional<catalog::Instrument> index;
  {
    const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*state);
    for (const catalog::Instrument& in : installed->instruments) {
      // The first index record of the underlying wins; its security id and segment address the
      // request, and its token labels the spot tick.
      if (in.segment == "IDX_I" && in.underlying == underlying) {
        index = in;
        break;
      }
    }
  }
  if (!index) co_return std::string("Dhan underlying index absent from catalog");
  json body(json::value_t::object);
  body["Expiry"] = expiry;
  body["UnderlyingScrip"] = index->security;
  body["UnderlyingSeg"] = index->segment;
  client::DhanRequest request(std::nullopt, client::DhanMethod::Post, state->client,
                              std::string(kOptionChainPath), std::move(body), std::nullopt, false);
  auto reply = co_await client::dhan_send_request(std::move(request));
  if (!reply) co_return std::move(reply.error());
  const json* data = member(*reply, "data");

  std::vector<market::Tick> ticks;
  const double spot = data ? finite_price(member(*data, "last_price")) : 0.0;
  // A missing or zero spot price publishes no index tick, but the option legs are still read.
  if (spot > 0) {
    market::Tick tick;
    tick.instrument_token = index->token;
    tick.last_price = spot;
    ticks.push_back(tick);
  }
  // A fresh snapshot is taken after the wait, since the catalog may have been replaced while the
  // request was under way. Holding it keeps the records found below valid through the loop.
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*state);
  const json* chain = data ? member(*data, "oc") : nullptr;
  if (chain && chain->is_object()) {
    // The strike key is not used: each leg is tied to the catalog by its security id.
    for (const auto& [strike, entry] : chain->items()) {
      for (const std::string_view side : {"ce", "pe"}) {
        const json* leg = member(entry, side);
        if (!leg) continue;
        const std::uint32_t security = clamped_u32(member(*leg, "security_id"));
        // The id alone does not settle it: underlying, expiry and side must agree as well. The
        // expiry is tested for presence before it is read, and the side ignores case, so a
        // record's "CE" fits the reply's "ce". A leg without such a record is skipped, not treated
        // as an error.
        const auto record = std::ranges::find_if(installed->instruments, [&](const auto& in) {
          return in.security == security && in.underlying == underlying && in.expiry &&
                 *in.expiry == expiry && foundation::text::iequals(in.option, side);
        });
        if (record == installed->instruments.end()) continue;
        const double price = finite_price(member(*leg, "last_price"));
        // Written as a negation so that a NaN would be skipped too, as would zero and negative
        // prices.
        if (!(price > 0)) continue;
        market::Tick tick;
        tick.instrument_token = record->token;
        tick.last_price = price;
        tick.volume = clamped_u32(member(*leg, "volume"));
        tick.oi = clamped_u32(member(*leg, "oi"));
        ticks.push_back(tick);
      }
    }
  }
  // Prices go out before the analytics. With no usable price the tick list is empty, yet the
  // analytics are still published.
  market::dhan_publish_ticks(*state, std::span<const market::Tick>(ticks));
  market::dhan_publish_chain_analytics(*state);
  co_return std::nullopt;
}

}  // namespace

json dhan_subscriptions(const lib::DhanState& state) {
  return br::subscriptions_reply(state.subscriptions_mutex, state.subscriptions);
}

Result dhan_replace_subscriptions(const DhanRouteContext& context) {
  const lib::DhanState& state = *context.state;
  // The callbacks capture by reference, which holds because the call finishes before this function
  // returns. A refused change returns before the analytics are published.
  auto changed = br::change_chain_subscriptions(
      context.body, "Dhan",
      [&](std::string_view underlying) { return lib::dhan_option_expiries(state, underlying); },
      feed_set(state), state.subscriptions_mutex, state.subscriptions,
      [&] { return check_feed(state); });
  if (!changed) return std::unexpected(std::move(changed.error()));
  market::dhan_publish_chain_analytics(state);
  return br::success_reply();
}

rt::Task<Result> dhan_option_chain_select(DhanRouteContext context) {
  // This reference depends on the context's state pointer, so the seed below is given
  // context.state as a copy, never by move.
  const lib::DhanState& state = *context.state;
  auto given = br::chain_select_underlying(context.body);
  if (!given) co_return std::unexpected(std::move(given.error()));
  // Upper-casing comes before the expiry lookup, so "nifty" is looked up and stored as "NIFTY".
  const std::string underlying = broker_core::contracts::upper_full(*given);
  const std::vector<std::string> expiries = lib::dhan_option_expiries(state, underlying);
  auto expiry = br::chain_select_expiry(context.body, expiries, "Dhan");
  if (!expiry) co_return std::unexpected(std::move(expiry.error()));
  std::vector<json> list;
  list.push_back(br::chain_selection(underlying, *expiry));
  // The new list must be accepted before Dhan is asked for anything; a refusal ends the route
  // here, without a seed.
  auto changed = replace_subscriptions(state, std::move(list));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (auto failed = co_await seed_chain(context.state, underlying, *expiry)) {
    client::dhan_report_error(state, *failed);
  }
  co_return market::dhan_option_chain_view(state);
}

Result dhan_pins(const DhanRouteContext& context) {
  const lib::DhanState& state = *context.state;
  // The client id is handed over beside the request's body, and the lookup lets broker core
  // resolve each token against the catalog.
  return br::change_owner_pins(
      context.body, "Dhan", state.settings().client_id,
      [&](std::uint32_t token) { return lib::dhan_catalog_instrument(state, token); },
      feed_set(state), state.pins_mutex, state.pins, [&] { return check_feed(state); });
}

rt::Task<Result> dhan_quotes(DhanRouteContext context) {
  const lib::DhanState& state = *context.state;
  auto tokens = br::parse_quote_tokens(query_text(context.query, "tokens"));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  // Checked before the catalog lookups and the request, so an empty or oversized list costs
  // neither.
  if (tokens->empty() || tokens->size() > br::kMaxQuoteTokens) {
    co_return std::unexpected(std::string("Dhan quotes require 1–1,000 instruments"));
  }
  std::vector<catalog::Instrument> records;
  records.reserve(tokens->size());
  json body(json::value_t::object);
  for (const std::uint32_t token : *tokens) {
    auto found = lib::dhan_catalog_instrument(state, token);
    // One unknown token refuses the whole request; no partial quote is sent.
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Indexing creates a null member the first time a segment appears, and the next line turns it
    // into an array. Two tokens of one segment and one of another give two arrays, of two ids and
    // one.
    json& ids = body[found->segment];
    if (ids.is_null()) ids = json(json::value_t::array);
    ids.push_back(found->security);
    records.push_back(std::move(*found));
  }
  client::DhanRequest request(std::nullopt, client::DhanMethod::Post, state.client,
                              std::string(kQuotePath), std::move(body), std::nullopt, false);
  auto reply = co_await client::dhan_send_request(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json* data = member(*reply, "data");
  json quotes(json::value_t::object);
  for (const catalog::Instrument& in : records) {
    // Dhan's reply is keyed by segment and then by the id as decimal text, not by token, which is
    // why the records were kept.
    const json* segment = data ? member(*data, in.segment) : nullptr;
    const json* entry = segment ? member(*segment, std::to_string(in.security)) : nullptr;
    json quote = entry && entry->is_object() ? *entry : json(json::value_t::object);
    quote["instrument_token"] = in.token;
    // Records with the same exchange and symbol share one key, and the later one replaces the
    // earlier.
    quotes[in.exchange + ":" + in.symbol] = std::move(quote);
  }
  json out = br::success_reply();
  out["data"] = std::move(quotes);
  co_return out;
}

}  // namespace dhan_backend::routes
