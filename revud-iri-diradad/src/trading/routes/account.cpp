#include "revud-iri-diradad/src/trading/routes/account.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace revud_iri_diradad::trading::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

rt::Task<net::Response> kotak_account_handler(lib::SharedKotakAppState state) {
  std::string ucc;
  {
    auto session = co_await state->session->read();
    ucc = session->ucc;
  }
  json data = json::object();
  data["ucc"] = ucc;
  data["user_id"] = std::move(ucc);
  data["environment"] = state->config.environment;
  co_return net::Response::json(200, json{{"success", true}, {"data", std::move(data)}});
}

rt::Task<net::Response> kotak_trading_health_handler(lib::SharedKotakAppState state) {
  const bool connected = lib::kotak_market_feed_connected(*state);
  co_return net::Response::json(200, json{{"success", true}, {"connected", connected}});
}

}  // namespace revud_iri_diradad::trading::routes
