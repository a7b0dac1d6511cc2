/*
 * Estimates the margin of a list of order legs. The handler checks the login and the leg count,
 * then build_margin_items fetches the instruments in one lookup, validates the legs and turns them
 * into JSON items that go to Kite in one call. The login generation read at the start links the
 * steps: it is compared again before the call and passed on when the reply is built, so a result
 * is not handed out under another login.
 */
#include "zerodha-backend/src/trading/margin.h"

#include "foundation/src/net/extract.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/trading/routes.h"

#include <utility>
#include <vector>

namespace zerodha_backend::trading {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using error::api_error_response;
using error::ApiError;

namespace {

using Rows = std::expected<std::vector<app::MasterInstrument>, ApiError>;

// Looks the legs' instruments up and validates every leg; the caller holds the master lock.
rt::Task<std::expected<nlohmann::json, ApiError>> build_margin_items(
    app::ZerodhaState state, const OrderServices& services, std::vector<OrderIntent> legs) {
  std::vector<std::uint32_t> tokens;
  tokens.reserve(legs.size());
  for (const auto& leg : legs) tokens.push_back(leg.instrument_token);
  auto lookup = master_instrument_lookup(state);
  // The job runs on the blocking pool, so it owns copies of the lookup and the tokens. Exceptions
  // become an error value here, and the caller handles a failed lookup like any other refusal.
  auto job = [lookup, tokens]() -> Rows {
    try {
      return lookup(tokens);
    } catch (...) {
      return std::unexpected(ApiError::storage("Margin instrument lookup failed"));
    }
  };
  Rows rows = co_await rt::spawn_blocking(std::move(job));
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  nlohmann::json items = nlohmann::json::array();
  for (auto& leg : legs) {
    const app::MasterInstrument* row = nullptr;
    // Rows are matched by token and not by position, so the lookup may return them in another
    // order, and two legs of one instrument can share a row.
    for (const auto& r : *rows) {
      if (r.instrument_token == leg.instrument_token) {
        row = &r;
        break;
      }
    }
    if (!row) co_return std::unexpected(ApiError::input("Margin instrument absent from master"));
    // The leg is moved away here and must not be read afterwards. The first refused leg ends the
    // whole request, so a partial list never reaches Kite.
    auto checked = services.validate_order_intent(std::move(leg), *row);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    items.push_back(margin_order_json(*checked));
  }
  co_return items;
}

}  // namespace

nlohmann::json margin_order_json(const ValidatedLeg& leg) {
  return nlohmann::json{{"exchange", leg.exchange},
                        {"order_type", leg.order_type},
                        {"price", leg.price},
                        {"product", leg.product},
                        {"quantity", leg.quantity},
                        {"tradingsymbol", leg.tradingsymbol},
                        {"transaction_type", leg.transaction_type},
                        {"trigger_price", leg.trigger_price.value_or(0.0)},
                        {"variety", leg.variety}};
}

rt::Task<net::Response> zerodha_margin_handler(app::ZerodhaState state, net::Request request) {
  auto body = net::json_body<MarginRequest>(request);
  if (!body) co_return std::move(body.error());
  const OrderServices* services = order_services_of(state);
  if (!services || !services->validate_order_intent) {
    co_return lib::service_unavailable_response("Margin estimate");
  }
  if (!state.kite_session || !state.kite_client) {
    co_return api_error_response(ApiError::unauthorized());
  }
  const auto token = state.kite_session->session_access_token();
  if (!token) co_return api_error_response(ApiError::unauthorized());
  const std::uint64_t generation = token->generation;
  if (body->orders.empty() || body->orders.size() > kMaxMarginLegs) {
    co_return api_error_response(ApiError::input("Margin estimate requires 1–100 orders"));
  }

  // Declared outside the block so that it outlives the lock; the Unauthorized value is only a
  // filler that the assignment below replaces.
  std::expected<nlohmann::json, ApiError> items = std::unexpected(ApiError::unauthorized());
  {
    auto permit = co_await state.master_generation_lock.lock();
    items = co_await build_margin_items(state, *services, std::move(body->orders));
  }
  if (!items) co_return api_error_response(std::move(items.error()));

  // The estimate is asked with the login the legs were checked under, or not at all.
  if (!state.kite_session->check_session_generation(generation)) {
    co_return api_error_response(ApiError::unauthorized());
  }
  auto data = co_await kite::kite_margin_estimate(*state.kite_client, std::move(*items));
  if (!data) co_return api_error_response(std::move(data.error()));
  auto reply = authenticated_data_reply(state, generation, std::move(*data));
  if (!reply) co_return api_error_response(std::move(reply.error()));
  co_return net::Response::json(200, *reply);
}

}  // namespace zerodha_backend::trading
