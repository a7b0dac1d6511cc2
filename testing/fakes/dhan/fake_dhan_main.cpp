// fake-dhan: the fake Dhan as a program of its own, for trying the terminal without a Dhan
// account and for tests that drive the real program from outside. One loopback port carries the
// login endpoint, the REST API under /v2 and the detailed scrip master (generated, with contracts
// expiring next year) for the fake's default account:
//   client id 1000000001, PIN 123456, TOTP setup key GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ,
//   data plan active. The chart history endpoints answer generated candles of any security.
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on stdout, then the
// `export HALVEX_DHAN_...=...` lines that point the program at it, and runs until SIGTERM, SIGINT
// or SIGHUP arrives or its standard input is closed, so that it ends with the test that started
// it even when the test dies.
//
// The market feed's WebSocket is on the same port: once a second it sends every session one
// message with a packet for each token the session subscribed, priced from a small random walk of
// the index spots, and every 10 s a ping.
//
// Control routes on the same port:
//   GET /_fake/status  {"logins", "market_sessions", "order_alerts_sent", "order_book_reads",
//                      "order_feed_logins", "position_reads", "profile_checks",
//                      "scrip_master_downloads", "trade_reads"}: what the fake has seen so far;
//                      `market_sessions` lists the live market sessions, each {"subscribed":
//                      [tokens, ascending]}.
//   POST /_fake/market_feed/drop  tears every market session down without a close frame and
//                      answers {"dropped": true}.
//   POST /_fake/orders {"quantity", "price", "transaction_type", "security_id",
//                      "exchange_segment", "product_type", "correlation_id"} (all optional):
//                      seeds a working order; answers {"order_id"}.
//   POST /_fake/orders/{id}/fill  {"quantity", "price"} (optional): fills it in the account and
//                      sends its alert to every order-feed session; {"alerts_sent"}.
//   POST /_fake/order_feed/alert  {"order_id"}: sends the order's alert again; {"alerts_sent"}.
//   POST /_fake/order_feed/drop   tears every order-feed session down without a close frame.
//   POST /_fake/order_feed/refuse {"seconds"}: refuses new order-feed sessions for that long.
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/fake_program.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

using nlohmann::json;
using testing::fakes::FakeReply;
using testing::fakes::dhan::FakeDhan;
using testing::fakes::dhan::FakeDhanBookKind;

json body_of(const foundation::net::Request& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

FakeReply seed_order(FakeDhan& fake, const foundation::net::Request& r) {
  const json body = body_of(r);
  testing::fakes::dhan::FakeDhanOrderSeed seed;
  seed.quantity = body.value("quantity", seed.quantity);
  seed.price = body.value("price", seed.price);
  seed.transaction_type = body.value("transaction_type", seed.transaction_type);
  seed.security_id = body.value("security_id", seed.security_id);
  seed.exchange_segment = body.value("exchange_segment", seed.exchange_segment);
  seed.product_type = body.value("product_type", seed.product_type);
  seed.correlation_id = body.value("correlation_id", seed.correlation_id);
  return FakeReply::json(json{{"order_id", fake.book().seed(seed)}}.dump());
}

// POST /_fake/orders/{id}/fill.
FakeReply fill_order(FakeDhan& fake, const foundation::net::Request& r) {
  std::string_view rest = r.path().substr(std::string_view("/_fake/orders/").size());
  if (!rest.ends_with("/fill")) return FakeReply::status_only(404);
  const std::string id(rest.substr(0, rest.size() - std::string_view("/fill").size()));
  const json body = body_of(r);
  std::optional<std::int64_t> quantity;
  std::optional<double> price;
  if (body.contains("quantity")) quantity = body.value("quantity", std::int64_t{0});
  if (body.contains("price")) price = body.value("price", 0.0);
  if (!fake.book().fill(id, quantity, price)) {
    return FakeReply::json(json{{"error", "no such working order"}}.dump(), 404);
  }
  return FakeReply::json(json{{"alerts_sent", fake.order_feed().send_alert(id)}}.dump());
}

void add_control_routes(FakeDhan& fake) {
  fake.server().on("GET", "/_fake/status", [&fake](const auto&) {
    json sessions = json::array();
    for (const auto& tokens : fake.market_feed().subscribed()) {
      sessions.push_back({{"subscribed", tokens}});
    }
    return FakeReply::json(json{{"logins", fake.logins()},
                                {"market_sessions", std::move(sessions)},
                                {"order_alerts_sent", fake.order_feed().alerts_sent()},
                                {"order_book_reads", fake.book_reads(FakeDhanBookKind::Orders)},
                                {"order_feed_logins", fake.order_feed().accepted_logins()},
                                {"position_reads", fake.book_reads(FakeDhanBookKind::Positions)},
                                {"profile_checks", fake.profile_checks()},
                                {"scrip_master_downloads", fake.scrip_master_downloads()},
                                {"trade_reads", fake.book_reads(FakeDhanBookKind::Trades)}}
                               .dump());
  });
  fake.server().on("POST", "/_fake/orders",
                   [&fake](const foundation::net::Request& r) { return seed_order(fake, r); });
  fake.server().on_prefix("POST", "/_fake/orders/", [&fake](const foundation::net::Request& r) {
    return fill_order(fake, r);
  });
  fake.server().on("POST", "/_fake/order_feed/alert", [&fake](const foundation::net::Request& r) {
    const std::string id = body_of(r).value("order_id", "");
    return FakeReply::json(json{{"alerts_sent", fake.order_feed().send_alert(id)}}.dump());
  });
  fake.server().on("POST", "/_fake/order_feed/drop", [&fake](const auto&) {
    fake.order_feed().drop();
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/order_feed/refuse", [&fake](const foundation::net::Request& r) {
    const double seconds = body_of(r).value("seconds", 0.0);
    fake.order_feed().refuse_for(
        std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
    return FakeReply::json("{}");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  testing::fakes::dhan::FakeDhan fake;
  auto& feed = fake.market_feed();
  add_control_routes(fake);
  fake.server().on("POST", "/_fake/market_feed/drop", [&feed](const auto&) {
    feed.drop();
    return testing::fakes::FakeReply::json(R"({"dropped":true})");
  });
  const auto account = fake.account();
  std::printf("%s\n", fake.base_url().c_str());
  std::printf("export HALVEX_DHAN_LOGIN_URL=%s\n", fake.login_url().c_str());
  std::printf("export HALVEX_DHAN_API_URL=%s\n", fake.rest_base_url().c_str());
  std::printf("export HALVEX_DHAN_SCRIP_MASTER_URL=%s\n", fake.scrip_master_url().c_str());
  std::printf("export HALVEX_DHAN_MARKET_FEED_URL=%s\n", fake.market_feed_url().c_str());
  std::printf("export HALVEX_DHAN_ORDER_FEED_URL=%s\n", fake.order_feed_url().c_str());
  std::printf("# Sign in with client id %s, PIN %s and TOTP setup key %s.\n",
              account.client_id.c_str(), account.pin.c_str(), account.totp_secret.c_str());
  std::fflush(stdout);
  std::atomic<bool> stopping{false};
  std::thread streamer([&feed, &stopping] {
    for (int second = 1; !stopping.load(); ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      feed.prices();
      if (second % 10 == 0) feed.ping();
    }
  });
  testing::fakes::wait_until_stopped(stop);
  stopping.store(true);
  streamer.join();
  return 0;
}
