/*
 * Selects an option chain, reports the current choice, and lists one chain's contracts strike by
 * strike. The select handler parses the body and leaves the work to select_option_chain, which
 * subscribes, publishes a snapshot event and builds the reply. The other two handlers read the
 * shared state and change nothing in it. Each request takes one registry snapshot and uses it to
 * the end, so the names, expiries and lot sizes in a reply agree with each other.
 */
#include "revud-iri-diradad/src/market/routes/chain.h"

#include "foundation/src/net/extract.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/market/routes/router.h"
#include "revud-iri-diradad/src/market/subscription/subscription.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

// Compared with the start of the subscription's error text, so the wording there and here must
// stay the same; otherwise a pending selection would be answered as an error.
constexpr std::string_view kWaitingPrefix = "waiting for";

json lot_json(std::optional<std::int64_t> lot) {
  return lot ? json(*lot) : json(nullptr);
}

}  // namespace

// The registry is checked before the subscription is touched, so a request made without one leaves
// the current subscription as it was. A pending selection is returned as a value, not an error,
// which lets the handler answer it with status 200.
rt::Task<std::expected<json, KotakError>> select_option_chain(lib::SharedKotakAppState state,
                                                              ChainSelectRequest request) {
  const auto reg = state->market->kotak_registry_snapshot();
  if (!reg) co_return std::unexpected(KotakError::not_found());
  auto outcome = co_await subscription::kotak_subscribe_option_chain(
      state->subscriptions, request.underlying, request.expiry);
  if (!outcome) {
    const auto& e = outcome.error();
    // Both tests are needed: other feed errors, such as an unknown underlying, share the kind but
    // not the prefix and go on to the error reply.
    if (e.kind() == KotakError::Kind::Feed && e.text().starts_with(kWaitingPrefix)) {
      json pending = json::object();
      pending["success"] = false;
      pending["retryable"] = true;
      pending["error"] = std::string(e.text());
      co_return pending;
    }
    co_return std::unexpected(std::move(outcome.error()));
  }
  const auto& sel = *outcome;
  const std::string name =
      registry::kotak_registry_underlying_name(*reg, sel.underlying).value_or(sel.underlying);
  auto expiries = registry::kotak_registry_expiries(*reg, name, sel.segment);
  if (auto event = broadcast::kotak_chain_snapshot_event(*state->market)) {
    // Nobody listening drops it.
    (void)state->market_events.send(std::move(event));
  }
  json selection = json::object();
  selection["underlying"] = sel.underlying;
  selection["master_name"] = sel.underlying;
  selection["expiry"] = sel.expiry;
  selection["exchange"] = sel.segment;
  selection["lot_size"] =
      lot_json(registry::kotak_chain_lot_size(*reg, sel.underlying, sel.expiry, sel.segment));
  selection["lower_strike"] = sel.lower_strike;
  selection["upper_strike"] = sel.upper_strike;
  selection["reference_spot"] = sel.spot;
  json body = json::object();
  body["success"] = true;
  body["selection"] = std::move(selection);
  body["expiries"] = std::move(expiries);
  co_return body;
}

rt::Task<net::Response> kotak_option_chain_select_handler(lib::SharedKotakAppState state,
                                                          net::Request request) {
  auto body = net::json_body<ChainSelectRequest>(request);
  if (!body) co_return std::move(body.error());
  auto reply = co_await select_option_chain(std::move(state), std::move(*body));
  if (!reply) co_return error::kotak_error_response(std::move(reply.error()));
  co_return net::Response::json(200, *reply);
}

rt::Task<net::Response> kotak_option_chain_handler(lib::SharedKotakAppState state) {
  // All the keys are set up front, so a caller still gets the full shape, with empty lists and a
  // null selection, when there is no registry.
  json body = json::object();
  body["success"] = true;
  body["underlyings"] = json::array();
  body["spots"] = json::object();
  body["selection"] = nullptr;
  body["expiries"] = json::array();
  const auto reg = state->market->kotak_registry_snapshot();
  if (!reg) co_return net::Response::json(200, body);

  // Many contracts share a name, so the set folds repeats and sorts: rows for NIFTY CE, NIFTY PE
  // and BANKNIFTY CE give BANKNIFTY, NIFTY.
  std::set<std::string> names;
  for (const auto& row : reg->rows) {
    if (row.instrument_name && (row.option_type == "CE" || row.option_type == "PE")) {
      names.insert(*row.instrument_name);
    }
  }
  for (const auto& name : names) {
    json entry = json::object();
    entry["key"] = std::string(registry::kotak_canonical_index_symbol(name).value_or(name));
    entry["label"] = name;
    body["underlyings"].push_back(std::move(entry));
  }

  for (const auto& [segment, feed_name] : registry::kotak_index_feed_keys()) {
    if (auto price = state->market->kotak_last_price(segment, feed_name)) {
      const auto key = registry::kotak_canonical_index_symbol(feed_name).value_or(feed_name);
      body["spots"][std::string(key)] = *price;
    }
  }

  if (const auto sel = state->market->kotak_chain_selection()) {
    const std::string name =
        registry::kotak_registry_underlying_name(*reg, sel->underlying).value_or(sel->underlying);
    // Stays 0 when the underlying has no feed key or no price yet, which makes both ends of the
    // band below 0 as well.
    double spot = 0.0;
    if (const auto key = registry::kotak_index_feed_key(sel->underlying)) {
      spot = state->market->kotak_last_price(key->first, key->second).value_or(0.0);
    }
    json selection = json::object();
    selection["underlying"] = sel->underlying;
    selection["master_name"] = name;
    selection["expiry"] = sel->expiry;
    selection["exchange"] = sel->segment;
    selection["lot_size"] =
        lot_json(registry::kotak_chain_lot_size(*reg, sel->underlying, sel->expiry, sel->segment));
    // Ten percent either side of the spot: 24000 gives about 21600 to 26400. It is worked out anew
    // from the last price, so it moves between requests.
    selection["lower_strike"] = spot * 0.9;
    selection["upper_strike"] = spot * 1.1;
    selection["reference_spot"] = spot;
    body["selection"] = std::move(selection);
    body["expiries"] = registry::kotak_registry_expiries(*reg, name, sel->segment);
  }
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_option_chain_contracts_handler(lib::SharedKotakAppState state,
                                                             net::Request request) {
  auto query = kotak_read_query<ContractsQuery>(request);
  if (!query) co_return std::move(query.error());
  bool signed_in = false;
  {
    // The inner block lets go of the session before the registry work starts; just the yes or no
    // outlives it.
    auto session = co_await state->session->read();
    signed_in = !session->token.empty();
  }
  if (!signed_in) {
    co_return error::kotak_error_response(KotakError::auth("Broker sign-in required"));
  }
  const auto reg = state->market->kotak_registry_snapshot();
  if (!reg) co_return error::kotak_error_response(KotakError::not_found());
  const std::string index = foundation::text::upper_ascii(query->underlying);
  const auto name = registry::kotak_registry_underlying_name(*reg, index);
  const auto segment = registry::kotak_index_fo_segment(index);
  if (!name || !segment) co_return error::kotak_error_response(KotakError::not_found());

  // Keyed by the integer strike key, so a call and a put of one strike meet in one row, and the
  // rows come out in ascending order without comparing floating-point strikes.
  std::map<std::int64_t, json> rows;
  for (const auto* c : registry::kotak_chain_rows(*reg, *name, query->expiry, *segment)) {
    if (!c->strike_price) continue;
    const bool call = c->option_type == "CE";
    if (!call && c->option_type != "PE") continue;
    // A new key starts with a null value, which is turned into an object holding the strike; the
    // next contract of that strike finds it there and adds its own two fields. A strike with just
    // a call has no pe_id or pe_lot.
    auto [it, fresh] = rows.try_emplace(registry::kotak_strike_key(*c->strike_price));
    if (fresh) {
      it->second = json::object();
      it->second["strike"] = *c->strike_price;
    }
    it->second[call ? "ce_id" : "pe_id"] = c->instrument_token;
    it->second[call ? "ce_lot" : "pe_lot"] = lot_json(c->lot_size);
  }
  json list = json::array();
  for (auto& [key, row] : rows) list.push_back(std::move(row));
  json body = json::object();
  body["success"] = true;
  body["index"] = index;
  body["expiry"] = query->expiry;
  body["rows"] = std::move(list);
  co_return net::Response::json(200, body);
}

}  // namespace revud_iri_diradad::market::routes
