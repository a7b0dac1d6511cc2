/*
 * Answers the trading routes: health, account, balance, orders, positions, holdings, trades,
 * cancellation and placement. Data comes either from Kite through `state.kite_client` or from the
 * local trading book, and an `ApiError` on the way becomes the error response. Steps tied to one
 * login note its session generation before suspending and compare it afterwards, so a login change
 * in between ends in an error and not in mixed data. The locks on the book and the placement
 * ledger are held for short sections and released before any `co_await`. Cancel and placement also
 * depend on the functions in `OrderServices`; when one is absent the route answers that the
 * service is unavailable.
 */
#include "zerodha-backend/src/trading/routes.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/extract.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/trading/margin.h"
#include "zerodha-backend/src/trading/modify.h"
#include "zerodha-backend/src/trading/payoff.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace zerodha_backend::trading {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using error::api_error_response;
using foundation::json::text_or_null;

namespace {

net::Response reply_or_error(std::expected<nlohmann::json, ApiError> reply) {
  if (!reply) return api_error_response(std::move(reply.error()));
  return net::Response::json(200, *reply);
}

// The order record a placement of this login stands for before Kite's book shows it.
KiteOrder order_from_placement(const std::string& order_id, const ValidatedLeg& leg) {
  // Fields the leg lacks keep their defaults: `status` is empty and the filled and pending
  // quantities are 0. The record therefore serves to address the order (variety, instrument,
  // prices), not to tell its progress; `is_open_order` would not count it as open.
  KiteOrder o;
  o.order_id = order_id;
  o.variety = leg.variety;
  o.exchange = leg.exchange;
  o.tradingsymbol = leg.tradingsymbol;
  o.product = leg.product;
  o.transaction_type = leg.transaction_type;
  o.order_type = leg.order_type;
  o.validity = leg.validity;
  o.instrument_token = leg.instrument_token;
  o.quantity = leg.quantity;
  o.price = leg.price;
  o.trigger_price = leg.trigger_price.value_or(0.0);
  return o;
}

}  // namespace

InstrumentLookup master_instrument_lookup(const app::ZerodhaState& state) {
  // Captures its own copy of the path and nothing else of `state`, so the callable may outlive the
  // reference it was made from.
  return [path = state.instruments_path](const std::vector<std::uint32_t>& tokens)
             -> std::expected<std::vector<app::MasterInstrument>, ApiError> {
    // Without a master file path the lookup succeeds with no instruments, so callers get an empty
    // list and not an error.
    if (path.empty()) return std::vector<app::MasterInstrument>{};
    return market::lookup_instruments_by_tokens(market::InstrumentStore(path), tokens);
  };
}

// The pointer is borrowed: it stays good only while something holds `order_services`. The handlers
// keep their own copy of `state` for their whole run, which covers their awaits. It may be null,
// so callers test it first.
const OrderServices* order_services_of(const app::ZerodhaState& state) {
  return state.order_services.get();
}

std::expected<nlohmann::json, ApiError> authenticated_data_reply(const app::ZerodhaState& state,
                                                                 std::uint64_t generation,
                                                                 nlohmann::json value) {
  if (!state.kite_session) return std::unexpected(ApiError::unauthorized());
  // The envelope is built inside the generation check, which ties the data to the login it was
  // fetched under. The callback moves `value` out, so it can serve one call only.
  return state.kite_session->check_session_generation(generation, [&value] {
    return nlohmann::json{{"data", std::move(value)}, {"success", true}};
  });
}

// Asks Kite for nothing. The reply is a success even when the book is not synced; `synced`,
// `synchronizing` and `error` tell the reader how far to rely on the positions.
std::expected<nlohmann::json, ApiError> local_positions_reply(const app::ZerodhaState& state) {
  if (!state.kite_session || !state.kite_session->session_identity().logged_in) {
    return std::unexpected(ApiError::unauthorized());
  }
  // One lock spans the whole object, so the flags and the positions describe the same moment. The
  // snapshot function is given the already locked value.
  std::lock_guard lk(state.trading->mu);
  const auto& t = state.trading->value;
  return nlohmann::json{{"error", text_or_null(t.last_error)},
                        {"positions", positions_snapshot_json(state, t)},
                        {"success", true},
                        {"synced", t.synced},
                        {"synchronizing", t.synchronizing}};
}

// Brings the positions up to date and then answers from the local book. The order matters: note
// the login and epoch, pick the unknown placements, sync, reconcile the ledger, reply. With
// `clear_unknown` a successful sync also removes the placements it settled.
rt::Task<std::expected<nlohmann::json, ApiError>> synchronized_positions_reply(
    app::ZerodhaState state, bool clear_unknown) {
  if (!state.kite_session) co_return std::unexpected(ApiError::unauthorized());
  const auto& session = *state.kite_session;
  const auto token = session.session_access_token();
  if (!token) co_return std::unexpected(ApiError::unauthorized());
  // Noted before the first suspension; the sync and the ledger update below are both bound to this
  // login.
  const std::uint64_t generation = token->generation;

  std::uint64_t epoch = 0;
  {
    std::lock_guard lk(state.trading->mu);
    epoch = state.trading->value.connection_epoch;
  }
  // A missing flag counts as disconnected.
  if (!state.trading_connected || !state.trading_connected->load()) {
    co_return std::unexpected(
        ApiError::sync("Trading feed is disconnected; wait for reconnection"));
  }
  // The placements of unknown outcome that a fresh read may settle: those recorded before it
  // starts. Placements go on meanwhile (no lock is held), and one recorded later stays.
  std::vector<PlacementEntry> settled;
  if (clear_unknown) {
    std::lock_guard lk(state.placement_ledger->mu);
    for (const auto& entry : state.placement_ledger->value.unknown_outcome) {
      // Entries of another login are not picked, so this refresh leaves them in the list.
      if (entry.generation == generation) settled.push_back(entry);
    }
  }
  // Bound first: GCC 12 destroys a temporary callable inside a co_await expression twice.
  InstrumentLookup lookup = master_instrument_lookup(state);
  // The last argument is true only if there is something to settle: a refresh that found no
  // unknown placements passes false, just as a plain read does.
  auto synced = co_await run_shared_position_sync(state, epoch, generation, std::move(lookup),
                                                  !settled.empty());
  // Leaving here keeps the ledger untouched, so unknown placements stay recorded until a sync
  // succeeds.
  if (!synced) co_return std::unexpected(std::move(synced.error()));

  // Copied out so that the trading lock is already released when the ledger lock is taken below;
  // the two are not nested here.
  OrderBook orders;
  {
    std::lock_guard lk(state.trading->mu);
    orders = state.trading->value.orders;
  }
  auto updated = session.check_session_generation(generation, [&] {
    std::lock_guard lk(state.placement_ledger->mu);
    auto& ledger = state.placement_ledger->value;
    // Removes one equal entry per settled one. If two identical legs were picked and a third was
    // recorded during the sync, two go and one stays. An entry that another refresh has already
    // removed is skipped.
    for (const auto& entry : settled) {
      auto it = std::find(ledger.unknown_outcome.begin(), ledger.unknown_outcome.end(), entry);
      if (it != ledger.unknown_outcome.end()) ledger.unknown_outcome.erase(it);
    }
    // This clean-up and the quantity update below run on plain reads too, not just when unknown
    // placements are cleared.
    std::erase_if(ledger.acknowledged,
                  [generation](const auto& kv) { return kv.second.generation != generation; });
    for (auto& [id, entry] : ledger.acknowledged) {
      auto it = orders.find(id);
      // The order book's quantity wins: a leg recorded with 50 whose order now shows 75 becomes
      // 75. A placement the book does not list keeps its own quantity.
      if (it != orders.end()) entry.leg.quantity = it->second.quantity;
    }
  });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // Reads the book again under its lock, so the reply can already hold updates that came after the
  // copy above.
  co_return local_positions_reply(state);
}

// Finds the order to change in three places, nearest first: the local book, this login's
// acknowledged placements, then Kite's history. Only the last one suspends and costs a request.
rt::Task<std::expected<KiteOrder, ApiError>> resolve_order_for_mutation(app::ZerodhaState state,
                                                                        std::string order_id,
                                                                        std::uint64_t generation) {
  // Checked first because the id is later joined into the request path.
  auto valid = kite::validate_order_id(order_id);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  {
    std::lock_guard lk(state.trading->mu);
    const auto& book = state.trading->value.orders;
    auto it = book.find(order_id);
    // Returns a copy, made while the lock is still held, so later updates to the book do not reach
    // the caller.
    if (it != book.end()) co_return it->second;
  }
  {
    std::lock_guard lk(state.placement_ledger->mu);
    const auto& acknowledged = state.placement_ledger->value.acknowledged;
    auto it = acknowledged.find(order_id);
    // An acknowledgement from another login is passed over, and the search goes on to Kite.
    if (it != acknowledged.end() && it->second.generation == generation) {
      co_return order_from_placement(order_id, it->second.leg);
    }
  }
  if (!state.kite_client) co_return std::unexpected(ApiError::unauthorized());
  auto history =
      co_await kite::kite_get<std::vector<KiteOrder>>(*state.kite_client, "/orders/" + order_id);
  if (!history) co_return std::unexpected(std::move(history.error()));
  // This test also guards `back()` below, which needs at least one row. The last row is taken as
  // the order's current state.
  if (history->empty()) {
    co_return std::unexpected(ApiError::input("Order ID is not available in the broker history"));
  }
  co_return std::move(history->back());
}

// Answers 200 even when logged out or disconnected; the condition is told by the fields, so a
// caller must read them and not the status.
rt::Task<net::Response> zerodha_trading_health_handler(app::ZerodhaState state, net::Request) {
  // Declared outside the locked block so that the response is built after the lock is released.
  nlohmann::json body;
  {
    std::lock_guard lk(state.trading->mu);
    const auto& t = state.trading->value;
    const bool logged_in = state.kite_session && state.kite_session->session_identity().logged_in;
    body = {{"error", text_or_null(t.last_error)},
            {"logged_in", logged_in},
            {"positions_synced", t.synced},
            {"success", true},
            {"ws_connected", state.trading_connected && state.trading_connected->load()}};
  }
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> zerodha_account_handler(app::ZerodhaState state, net::Request) {
  if (!state.kite_client) co_return api_error_response(ApiError::unauthorized());
  auto profile = co_await kite::kite_get_profile(*state.kite_client);
  if (!profile) co_return api_error_response(std::move(profile.error()));
  co_return net::Response::json(
      200, nlohmann::json{{"account", public_profile_to_json(*profile)}, {"success", true}});
}

rt::Task<net::Response> zerodha_balance_handler(app::ZerodhaState state, net::Request) {
  if (!state.kite_client) co_return api_error_response(ApiError::unauthorized());
  auto margins = co_await kite::kite_get_json(*state.kite_client, "/user/margins");
  if (!margins) co_return api_error_response(std::move(margins.error()));
  // Without a session a default identity stands in, so the balance is still returned.
  const auto identity =
      state.kite_session ? state.kite_session->session_identity() : auth::SessionIdentity{};
  // The same margins go out under both `balance` and `data`, so a change to one key should keep
  // the other in step.
  co_return net::Response::json(200, nlohmann::json{{"account_id", text_or_null(identity.user_id)},
                                                    {"balance", *margins},
                                                    {"data", *margins},
                                                    {"success", true}});
}

rt::Task<net::Response> zerodha_orders_handler(app::ZerodhaState state, net::Request) {
  if (!state.kite_client || !state.kite_session) {
    co_return api_error_response(ApiError::unauthorized());
  }
  // Taken before the requests so that its generation can be compared once they are done.
  const auto token = state.kite_session->session_access_token();
  if (!token) co_return api_error_response(ApiError::unauthorized());
  auto orders = co_await kite::kite_get<std::vector<KiteOrder>>(*state.kite_client, "/orders");
  if (!orders) co_return api_error_response(std::move(orders.error()));
  std::vector<std::uint32_t> tokens;
  tokens.reserve(orders->size());
  // Tokens are not deduplicated: two orders on one instrument pass its token twice.
  for (const auto& o : *orders) tokens.push_back(o.instrument_token);
  // Named before the await for the same compiler reason as in `synchronized_positions_reply`.
  InstrumentLookup lookup = master_instrument_lookup(state);
  auto cached = co_await ensure_instruments_cached(state, std::move(tokens), std::move(lookup));
  if (!cached) co_return api_error_response(std::move(cached.error()));
  // Two awaits lie between the token and this point. If the login changed meanwhile, the fetched
  // orders are dropped and the caller gets unauthorized.
  if (!state.kite_session->check_session_generation(token->generation)) {
    co_return api_error_response(ApiError::unauthorized());
  }
  co_return net::Response::json(
      200, nlohmann::json{{"orders", orders_json_list(state, *orders)}, {"success", true}});
}

rt::Task<net::Response> zerodha_local_positions_handler(app::ZerodhaState state, net::Request) {
  co_return reply_or_error(local_positions_reply(state));
}

rt::Task<net::Response> zerodha_positions_handler(app::ZerodhaState state, net::Request) {
  // Passing false leaves placements of unknown outcome on record; only the refresh route below
  // settles them.
  auto reply = co_await synchronized_positions_reply(state, false);
  co_return reply_or_error(std::move(reply));
}

rt::Task<net::Response> zerodha_refresh_positions_handler(app::ZerodhaState state, net::Request) {
  auto reply = co_await synchronized_positions_reply(state, true);
  co_return reply_or_error(std::move(reply));
}

rt::Task<net::Response> zerodha_order_history_handler(app::ZerodhaState state,
                                                      net::Request request) {
  // A missing parameter becomes an empty text and goes through the same validation as any other
  // id.
  const std::string id(request.param("id").value_or(""));
  auto valid = kite::validate_order_id(id);
  if (!valid) co_return api_error_response(std::move(valid.error()));
  if (!state.kite_client) co_return api_error_response(ApiError::unauthorized());
  auto history =
      co_await kite::kite_get<std::vector<KiteOrder>>(*state.kite_client, "/orders/" + id);
  if (!history) co_return api_error_response(std::move(history.error()));
  // Starts as an array so that an empty history is sent as [] and not null. Unlike
  // `resolve_order_for_mutation`, this route does not treat an empty history as an error.
  nlohmann::json data = nlohmann::json::array();
  for (const auto& o : *history) data.push_back(kite_order_to_json(o));
  co_return net::Response::json(200, nlohmann::json{{"data", std::move(data)}, {"success", true}});
}

// Passes Kite's trades on as received, without reading them into a record, so fields Kite adds
// show up unchanged.
rt::Task<net::Response> zerodha_trades_handler(app::ZerodhaState state, net::Request) {
  if (!state.kite_client) co_return api_error_response(ApiError::unauthorized());
  auto trades = co_await kite::kite_get_json(*state.kite_client, "/trades");
  if (!trades) co_return api_error_response(std::move(trades.error()));
  co_return net::Response::json(200,
                                nlohmann::json{{"data", std::move(*trades)}, {"success", true}});
}

rt::Task<net::Response> zerodha_holdings_handler(app::ZerodhaState state, net::Request) {
  if (!state.kite_client || !state.kite_session) {
    co_return api_error_response(ApiError::unauthorized());
  }
  const auto token = state.kite_session->session_access_token();
  if (!token) co_return api_error_response(ApiError::unauthorized());
  auto holdings = co_await kite::kite_get_json(*state.kite_client, "/portfolio/holdings");
  if (!holdings) co_return api_error_response(std::move(holdings.error()));
  // Goes through the generation check, so holdings fetched under one login are not returned after
  // another has replaced it.
  co_return reply_or_error(
      authenticated_data_reply(state, token->generation, std::move(*holdings)));
}

// Cancels one order in three steps: confirm trading is ready, resolve the order to learn its
// variety, which the cancel request needs, then confirm again and send.
rt::Task<net::Response> zerodha_cancel_order_handler(app::ZerodhaState state,
                                                     net::Request request) {
  const OrderServices* services = order_services_of(state);
  if (!services || !services->require_trading_ready) {
    co_return lib::service_unavailable_response("Order cancellation");
  }
  const std::string id(request.param("id").value_or(""));
  auto ready = services->require_trading_ready(state);
  if (!ready) co_return api_error_response(std::move(ready.error()));
  const std::uint64_t generation = *ready;
  auto order = co_await resolve_order_for_mutation(state, id, generation);
  if (!order) co_return api_error_response(std::move(order.error()));
  // Resolving may have waited on Kite, so readiness is asked anew. Being ready is not enough: if
  // the generation went from 3 to 4 meanwhile, the order was resolved for the earlier login and
  // the cancel is not sent.
  auto again = services->require_trading_ready(state);
  if (!again) co_return api_error_response(std::move(again.error()));
  if (*again != generation) co_return api_error_response(ApiError::unauthorized());
  auto cancelled =
      co_await kite::kite_order_request(*state.kite_client, order->variety, id, generation);
  if (!cancelled) co_return api_error_response(std::move(cancelled.error()));
  // The reply reports that the request was accepted, not that the order is cancelled; its final
  // status has to be read from the order itself. The id is sent under two keys.
  co_return net::Response::json(200, nlohmann::json{{"appOrderID", *cancelled},
                                                    {"message", "Cancellation request accepted"},
                                                    {"order_id", *cancelled},
                                                    {"success", true}});
}

rt::Task<net::Response> zerodha_cancel_all_orders_handler(app::ZerodhaState state, net::Request) {
  const OrderServices* services = order_services_of(state);
  if (!services || !services->cancel_open_orders) {
    co_return lib::service_unavailable_response("Order cancellation");
  }
  // Choosing and cancelling the orders is left to the service, whose JSON outcome is sent
  // unchanged.
  auto outcome = co_await services->cancel_open_orders(state);
  if (!outcome) co_return api_error_response(std::move(outcome.error()));
  co_return net::Response::json(200, *outcome);
}

rt::Task<net::Response> place_order_batch(app::ZerodhaState state, net::Request request) {
  auto body = net::json_body<PlaceOrders>(request);
  // The body is read before the service is looked up, so a malformed body gets its own error even
  // where placement is unavailable. That error is already a complete response.
  if (!body) co_return std::move(body.error());
  const OrderServices* services = order_services_of(state);
  if (!services || !services->place_order_batch)
    co_return lib::service_unavailable_response("Order placement");
  co_return co_await services->place_order_batch(state, std::move(*body));
}

// Pairs each handler with the name it is registered under. A new handler needs an entry here, and
// a renamed one must keep its string in step with whatever looks it up. The margin, payoff and
// modify handlers are registered here too, though they are not defined above.
void add_trading_handlers(lib::RouteHandlers& h) {
  h.set("zerodha_trading_health_handler", zerodha_trading_health_handler);
  h.set("zerodha_account_handler", zerodha_account_handler);
  h.set("zerodha_balance_handler", zerodha_balance_handler);
  h.set("zerodha_orders_handler", zerodha_orders_handler);
  h.set("zerodha_local_positions_handler", zerodha_local_positions_handler);
  h.set("zerodha_positions_handler", zerodha_positions_handler);
  h.set("zerodha_refresh_positions_handler", zerodha_refresh_positions_handler);
  h.set("zerodha_order_history_handler", zerodha_order_history_handler);
  h.set("zerodha_trades_handler", zerodha_trades_handler);
  h.set("zerodha_holdings_handler", zerodha_holdings_handler);
  h.set("zerodha_cancel_order_handler", zerodha_cancel_order_handler);
  h.set("zerodha_cancel_all_orders_handler", zerodha_cancel_all_orders_handler);
  h.set("place_order_batch", place_order_batch);
  h.set("zerodha_margin_handler", zerodha_margin_handler);
  h.set("zerodha_payoff_handler", zerodha_payoff_handler);
  h.set("zerodha_modify_order_handler", zerodha_modify_order_handler);
}

}  // namespace zerodha_backend::trading
