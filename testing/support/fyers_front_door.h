// The Fyers back end behind the front door against the fake Fyers, as the end-to-end tests and
// the front-door benchmark set it up: a saved catalog of NIFTY's index and one option, settings
// pointing every URL at the fakes with the redirect on a callback port of its own, and the
// browser's sign-in through the front door and its callback listener.
//
// Thread safety: plain functions; `sign_in` blocks the calling thread on `runtime`.
#pragma once

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/market/instrument.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_order_socket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support::fyers {

// The option the catalog holds.
inline constexpr const char* kCall = "NSE:NIFTY26MAR22000CE";

// The catalog: NIFTY's index and `kCall`.
inline std::string catalog_text() {
  fyers_backend::market::Instrument index;
  index.token = 1;
  index.security = 1;
  index.segment = "IDX_I";
  index.exchange = "NSE";
  index.symbol = "NSE:NIFTY50-INDEX";
  index.underlying = "NIFTY";
  index.kind = "INDEX";
  index.lot = 1;
  index.tick = 0.05;
  index.fy_token = "1010000001";
  fyers_backend::market::Instrument r;
  r.token = 101;
  r.security = 101;
  r.segment = "NSE_FO";
  r.exchange = "NFO";
  r.symbol = kCall;
  r.underlying = "NIFTY";
  r.kind = "OPT";
  r.expiry = "2099-03-26";
  r.strike = 22000;
  r.option = "CE";
  r.lot = 75;
  r.tick = 0.05;
  r.fy_token = "1011000000101";
  const std::vector<fyers_backend::market::Instrument> records = {index, r};
  return fyers_backend::market::fyers_catalog_json(records);
}

// The fake's account with its redirect on `callback_port` (registered at the fake), every URL
// at the fakes and the catalog saved in its account folder under `dir`.
inline fyers_backend::lib::FyersSettings front_door_settings(
    testing::fakes::fyers::FakeFyers& fake, const testing::fakes::fyers::FakeHsm& hsm,
    const testing::fakes::fyers::FakeOrderSocket& socket, std::uint16_t callback_port,
    const std::filesystem::path& dir) {
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(callback_port) + "/api/auth/fyers/callback";
  fake.register_redirect_uri(redirect);
  const auto& a = fake.account();
  auto s = fyers_backend::lib::fyers_config_from_credentials(a.app_id, a.app_secret, a.client_id,
                                                             redirect, dir)
               .value();
  s.rest_base_url = fake.api_url();
  s.data_base_url = fake.data_url();
  s.symbol_details_base_url = fake.base_url() + "/sym_details";
  s.market_socket_url = hsm.url();
  s.order_socket_url = socket.url();
  std::filesystem::create_directories(s.account_dir);
  std::ofstream(s.account_dir / "catalog.json") << catalog_text();
  return s;
}

// The browser's part: the login URL from the front door on `port`, the fake's page and its
// redirect to the callback listener on `callback_port`, which is called without the session
// token. Yields the callback's status, or what went wrong on the way.
inline std::expected<int, std::string> sign_in(foundation::runtime::Runtime& runtime,
                                               foundation::net::HttpClient& client,
                                               std::uint16_t port, const std::string& token,
                                               const testing::fakes::fyers::FakeFyers& fake,
                                               std::uint16_t callback_port) {
  using namespace std::chrono_literals;
  namespace net = foundation::net;
  const auto send = [&](net::HttpRequest request) -> std::expected<net::HttpResponse, std::string> {
    request.timeout = 5s;
    auto r = runtime.block_on(client.send(std::move(request)));
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
  };
  auto login_request =
      net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/api/auth/fyers/login");
  login_request.header("x-halvex-session", token);
  auto login = send(std::move(login_request));
  if (!login) return std::unexpected("login URL: " + login.error());
  auto body = foundation::json::parse(login->body);
  const std::string url = body && body->is_object() ? body->value("login_url", "") : "";
  if (!url.starts_with(fake.api_url())) return std::unexpected("login URL: " + login->body);
  auto page = send(net::HttpRequest::get(url));
  if (!page) return std::unexpected("login page: " + page.error());
  if (page->status != 302) return 0;
  const std::string back(page->headers.get("location").value_or(""));
  if (!back.starts_with("http://127.0.0.1:" + std::to_string(callback_port) +
                        "/api/auth/fyers/callback?")) {
    return std::unexpected("redirect: " + back);
  }
  auto answered = send(net::HttpRequest::get(back));
  if (!answered) return std::unexpected("callback: " + answered.error());
  return answered->status;
}

}  // namespace testing_support::fyers
