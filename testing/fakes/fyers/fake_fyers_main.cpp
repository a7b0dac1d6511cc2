// fake-fyers: the fake Fyers as a program of its own, for trying the terminal without a Fyers
// account and for driving the real program from outside. One loopback port carries the REST API
// under /api/v3 with the browser sign-in (its login page redirects to the registered redirect
// URI), the data paths under /data, the HSM market socket (prices pushed once a second for every
// subscribed topic) and the order socket at /trade/v3, for the fake's default
// account: app id XC4EOD1ZB6-100, app secret test-app-secret, client id XY01234.
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on stdout, then the
// `export HALVEX_FYERS_...=...` lines that point the program at it, and runs until SIGTERM,
// SIGINT or SIGHUP arrives or its standard input is closed.
//
// Options: --redirect-port PORT  the redirect URI registered with the app is
//   http://127.0.0.1:PORT/api/auth/fyers/callback (3000 unless given).
//
// Control routes on the same port:
//   GET  /_fake/status            {"order_socket_sessions", "tokens_issued"}.
//   POST /_fake/orders            {"symbol", "qty", "price"} (a limit buy): places a working
//                                 order in the account, sends it on every order-socket session;
//                                 answers {"order_id", "sent"}.
//   POST /_fake/orders/{id}/fill  {"qty", "price"}: fills it in the account and sends the order
//                                 on every order-socket session; {"filled", "sent"}.
//   POST /_fake/market_socket/drop  tears every market session down without a close frame.
//   POST /_fake/order_socket/down {"down"}: while true every order-socket session is dropped and
//                                 upgrades are refused with 503; {"down"}.
#include "testing/fakes/fake_program.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_order_socket.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace fake = testing::fakes::fyers;
using testing::fakes::FakeReply;
using json = nlohmann::json;

json body_of(const foundation::net::Request& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

}  // namespace

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  unsigned redirect_port = 3000;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    if (option != "--redirect-port" ||
        std::from_chars(value.data(), value.data() + value.size(), redirect_port).ec !=
            std::errc() ||
        redirect_port == 0 || redirect_port > 65535) {
      std::fprintf(stderr, "usage: fake-fyers [--redirect-port PORT]\n");
      return 2;
    }
  }
  fake::FakeFyers fyers;
  fyers.register_redirect_uri("http://127.0.0.1:" + std::to_string(redirect_port) +
                              "/api/auth/fyers/callback");
  fake::FakeFyersBook book(fyers.account().client_id);
  book.serve(fyers);
  fake::FakeOrderSocket socket(fyers, book);
  fake::FakeHsm hsm(fyers);
  hsm.stream(1, 100);

  auto& server = fyers.server();
  server.on("GET", "/_fake/status", [&](const auto&) {
    return FakeReply::json(json{{"order_socket_sessions", socket.sessions()},
                                {"tokens_issued", fyers.issued_tokens().size()}}
                               .dump());
  });
  server.on("POST", "/_fake/orders", [&](const foundation::net::Request& r) {
    const json b = body_of(r);
    fake::FakeFyersOrder order;
    order.symbol = b.value("symbol", std::string("NSE:NIFTY26MAR22000CE"));
    order.qty = b.value("qty", std::int64_t{75});
    order.type = 1;
    order.limit_price = b.value("price", 100.0);
    const std::string id = book.place(order);
    return FakeReply::json(json{{"order_id", id}, {"sent", socket.push_order(id)}}.dump());
  });
  server.on_prefix("POST", "/_fake/orders/", [&](const foundation::net::Request& r) {
    std::string id(r.path().substr(std::string_view("/_fake/orders/").size()));
    if (!id.ends_with("/fill")) return FakeReply::json(R"({"error":"unknown"})", 404);
    id.resize(id.size() - std::string_view("/fill").size());
    const json b = body_of(r);
    const bool filled = book.fill(id, b.value("qty", std::int64_t{75}), b.value("price", 100.0));
    return FakeReply::json(json{{"filled", filled}, {"sent", socket.push_order(id)}}.dump());
  });
  server.on("POST", "/_fake/market_socket/drop", [&](const auto&) {
    hsm.drop();
    return FakeReply::json(R"({"dropped":true})");
  });
  server.on("POST", "/_fake/order_socket/down", [&](const foundation::net::Request& r) {
    const bool down = body_of(r).value("down", true);
    socket.hold_down(down);
    return FakeReply::json(json{{"down", down}}.dump());
  });

  std::printf("%s\n", fyers.base_url().c_str());
  std::printf("export HALVEX_FYERS_API_URL=%s\n", fyers.api_url().c_str());
  std::printf("export HALVEX_FYERS_DATA_URL=%s\n", fyers.data_url().c_str());
  std::printf("export HALVEX_FYERS_SYMBOLS_URL=%s/sym_details\n", fyers.base_url().c_str());
  std::printf("export HALVEX_FYERS_MARKET_SOCKET_URL=%s\n", hsm.url().c_str());
  std::printf("export HALVEX_FYERS_ORDER_SOCKET_URL=%s\n", socket.url().c_str());
  std::fflush(stdout);
  testing::fakes::wait_until_stopped(stop);
  return 0;
}
