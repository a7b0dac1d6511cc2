/*
 * Answers account, balance, margin and health requests. Account and health are built from state
 * held in memory, while balance and margin fill a payload, turn it into a record and send it
 * through one post helper that also shapes the reply. Margin decodes its JSON body first, so a
 * body that cannot be read ends the request before a payload exists.
 */
#include "revud-iri-diradad/src/trading/routes/account.h"

#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/trading/routes/orders.h"
#include "revud-iri-diradad/src/trading/routes/reply.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace revud_iri_diradad::trading::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

rt::Task<net::Response> post_and_answer(lib::SharedKotakAppState state, std::string_view path,
                                        nlohmann::ordered_json payload) {
  auto reply = co_await kotak::kotak_post_form(state->rest, std::string(path), std::move(payload));
  co_return kotak_data_reply(std::move(reply));
}

}  // namespace

// Numbers travel as text too, and nothing is range-checked here: a quantity of 0 comes out as "0".
orders::KotakMarginPayload kotak_margin_payload(const MarginRouteRequest& body) {
  orders::KotakMarginPayload p;
  p.brkName = "KOTAK";
  p.brnchId = "ONLINE";
  p.exSeg = std::string(orders::kotak_enum_text(body.exchange_segment));
  p.prc = kotak_price_text(body.price);
  p.prcTp = std::string(orders::kotak_enum_text(body.order_type));
  p.prod = std::string(orders::kotak_enum_text(body.product_type));
  p.qty = std::to_string(body.quantity);
  p.tok = body.instrument_token;
  p.trnsTp = std::string(orders::kotak_enum_text(body.transaction_type));
  return p;
}

rt::Task<net::Response> kotak_account_handler(lib::SharedKotakAppState state) {
  std::string ucc;
  {
    auto session = co_await state->session->read();
    ucc = session->ucc;
  }
  json data = json::object();
  data["ucc"] = ucc;
  // The string is moved only on its second use; swapping these two assignments would leave `ucc`
  // with a moved-from value.
  data["user_id"] = std::move(ucc);
  data["environment"] = state->config.environment;
  co_return net::Response::json(200, json{{"success", true}, {"data", std::move(data)}});
}

rt::Task<net::Response> kotak_balance_handler(lib::SharedKotakAppState state) {
  orders::KotakLimitsPayload limits;
  limits.seg = "ALL";
  limits.exch = "ALL";
  limits.prod = "ALL";
  co_return co_await post_and_answer(std::move(state), kLimitsPath,
                                     orders::kotak_limits_payload_record(limits));
}

rt::Task<net::Response> kotak_margin_handler(lib::SharedKotakAppState state, net::Request request) {
  auto body = net::json_body<MarginRouteRequest>(request);
  // The body reader's error is already a complete response, so it is returned as it is.
  if (!body) co_return std::move(body.error());
  co_return co_await post_and_answer(
      std::move(state), kCheckMarginPath,
      orders::kotak_margin_payload_record(kotak_margin_payload(*body)));
}

rt::Task<net::Response> kotak_trading_health_handler(lib::SharedKotakAppState state) {
  // The page gates its order sync on `connected`: that is the feed that carries order updates.
  const bool order_feed = lib::kotak_order_feed_connected(*state);
  const bool market_feed = lib::kotak_market_feed_connected(*state);
  co_return net::Response::json(
      200,
      json{{"success", true}, {"connected", order_feed}, {"market_feed_connected", market_feed}});
}

}  // namespace revud_iri_diradad::trading::routes
