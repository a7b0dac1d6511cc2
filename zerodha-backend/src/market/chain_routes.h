// zerodha_backend::market chain routes: reading and changing the followed option chains and the
// pins that steer the streamed token set.
//
//   GET  /api/market/option-chain          option_chain_context
//   POST /api/market/option-chain/select   one chain of an underlying (nearest expiry unless
//                                          given); answers option_chain_context afterwards
//   GET  /api/market/subscriptions         {"success":true,"subscriptions":[...]}
//   POST /api/market/subscriptions         replace_chain_subscriptions
//   POST /api/market/pins                  {"success":true,"count":n}
//
// A change of the followed chains or the pins is computed and committed under the subscription
// set's mutex in one step from the set as it is then, so two concurrent changes never lose one
// another; pins requests are serialised besides by the master-generation lock, which they hold
// from their instrument lookup to their reply. A committed change raises the subscription signal
// and publishes the chain events; a refused one changes nothing.
//
// Thread safety: handlers run as tasks, any number at once; every blocking lock is released
// before an await.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/lib/router.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <vector>

namespace zerodha_backend::market {

// {"success", "underlyings", "spot", "selection", "expiries"} of the current selections.
[[nodiscard]] nlohmann::json option_chain_context(const app::ZerodhaState& state);

// The listing entries of GET /api/market/subscriptions, one per followed chain.
[[nodiscard]] nlohmann::json subscription_list_json(const app::ZerodhaState& state);

// Replaces the followed chains (centring new ones on the cached index spots). Errors, with the
// set unchanged: Unauthorized without a Kite login, the selection and desired-set errors.
[[nodiscard]] std::expected<nlohmann::json, error::ApiError> replace_chain_subscriptions(
    const app::ZerodhaState& state, std::vector<app::SubscriptionSelection> selections);

// Strikes in ascending order, every NaN after the numbers and equal to every other NaN (so that
// a NaN strike has a row of its own).
struct StrikeOrder {
  bool operator()(double a, double b) const {
    if (a != a) return false;
    if (b != b) return true;
    return a < b;
  }
};
using StrikeRows = std::map<double, nlohmann::json, StrikeOrder>;

// The row of `rows` for `strike`, created as {"strike": strike (null when not finite)} when
// absent; an existing row is returned as it is. The reference lives as long as the map's entry.
nlohmann::json& option_chain_row_for_strike(StrikeRows& rows, double strike);

// Empties every owner's pins, recomputes the desired set and raises the subscription signal.
void reset_pins(const app::ZerodhaState& state);

foundation::runtime::Task<foundation::net::Response> zerodha_option_chain_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_option_chain_select_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_get_subscriptions_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_replace_subscriptions_handler(
    app::ZerodhaState state, foundation::net::Request request);
foundation::runtime::Task<foundation::net::Response> zerodha_pins_handler(
    app::ZerodhaState state, foundation::net::Request request);

// Sets the handlers above under their route-table names.
void add_chain_handlers(lib::RouteHandlers& handlers);

}  // namespace zerodha_backend::market
