// fake-dhan: the fake Dhan as a program of its own, for trying the terminal without a Dhan
// account and for tests that drive the real program from outside. One loopback port carries the
// login endpoint, the REST API under /v2 and the detailed scrip master (generated, with contracts
// expiring next year) for the fake's default account:
//   client id 1000000001, PIN 123456, TOTP setup key GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ,
//   data plan active. The chart history endpoints answer generated candles of any security.
// GET /v2/orders answers Dhan's published sample order book (one pending order).
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on stdout, then the
// `export HALVEX_DHAN_...=...` lines that point the program at it, and runs until SIGTERM, SIGINT
// or SIGHUP arrives or its standard input is closed, so that it ends with the test that started
// it even when the test dies.
//
// Faults, as options (each for the whole run; ROUTE is login, profile, scrip-master or rest, the
// last being every path under /v2 but the profile):
//   --stall ROUTE            the route never answers (the terminal's 30 s limit ends the call);
//   --drop ROUTE             the route closes each connection without an answer;
//   --slow-body ROUTE        the route's body comes in 20 pieces 2 s apart (40 s; for rest, the
//                            order book only);
//   --client-id ID           the login and the profile answer another client's id;
//   --token empty|missing    the login answers an empty `accessToken`, or none;
//   --token-lifetime SECONDS tokens expire this long after the login (20: already too near for
//                            the terminal; 45: accepted, and the next pass logs in again);
//   --expiry unreadable      `expiryTime` in a form Dhan's clients cannot read;
//   --data-plan TEXT         the profile's `dataPlan` (anything but "Active" is inactive).
//
// The market feed's WebSocket is on the same port: once a second it sends every session one
// message with a packet for each token the session subscribed, priced from a small random walk of
// the index spots, and every 10 s a ping.
//
// Control routes on the same port:
//   GET /_fake/status  {"faults": {ROUTE: "stall"|"drop"|"slow-body"}, "login_refusals",
//                      "logins", "market_sessions", "order_alerts_sent", "order_book_reads",
//                      "order_feed_logins", "position_reads", "profile_checks", "rest_refusals",
//                      "rest_requests", "scrip_master_downloads", "trade_reads"}: what the fake
//                      has seen so far (logins counts tokens issued; rest_refusals the REST calls
//                      refused for their headers; `market_sessions` lists the live market
//                      sessions, each {"subscribed": [tokens, ascending]}).
//   POST /_fake/market_feed/drop  tears every market session down without a close frame and
//                      answers {"dropped": true}.
//   POST /_fake/orders {"quantity", "price", "transactionType", "securityId", "exchangeSegment",
//                      "productType", "orderType", "tradingSymbol", "correlationId"} (Dhan's
//                      order keys, all optional): seeds a working order; answers {"order_id"}.
//   POST /_fake/orders/{id}/fill  {"quantity", "price"} (optional): fills it in the account and
//                      sends its alert to every order-feed session; {"alerts_sent"}.
//   POST /_fake/order_feed/alert  {"order_id"}: sends the order's alert again; {"alerts_sent"}.
//   POST /_fake/order_feed/drop   tears every order-feed session down without a close frame.
//   POST /_fake/order_feed/refuse {"seconds"}: refuses new order-feed sessions for that long.
//   POST /_fake/order_feed/silent {"silent"}: order-feed sessions stay open and get nothing while
//                      true.
//   GET /_fake/orders  {"placements": [every POST /v2/orders body, in arrival order]}.
//   POST /_fake/orders/drop_next {"booked": true|false}: the next placement's connection is
//                      closed unanswered once its request has arrived, the order put in the book
//                      first (true) or never (false); {"queued": true}.
//   POST /_fake/orders/lookup_fails {"fails"} (true when left out): every lookup by correlation
//                      id closes its connection unanswered until told false; {"lookup_fails"}.
//                      /_fake/status's "order_faults" reports both: {"drop_next": [true|false
//                      for each queued drop, in order], "lookup_fails"}.
//   POST /_fake/books/delay {"book": "orders"|"positions"|"trades", "ms"}: every later answer
//                      of that report starts that long after its request (0: at once), so that
//                      a reconciliation takes a while; {"ms"}.
//   POST /_fake/place_fault {"fault"}: the next placement "drop-after-placed" (the order is made
//                      and the connection closed unanswered), "drop-before-placed", "rejected"
//                      or "margin-after-part-fill", and with {"lookup": "nothing"|"fail"} the
//                      next lookup by correlation id finds nothing or drops; {"queued": true}.
//   POST /_fake/market_feed/ticks [{"token", "last_price"}]: one message to every market session
//                      with a ticker packet per entry (token: segment number * 2^28 + security
//                      id, as `market_sessions` lists them); {"sessions"}.
//   POST /_fake/margin_after_part_fill {"order_id", "filled"}: fills that much of a working
//                      order, then rejects the rest for margin, with an alert after each.
//   POST /_fake/cancellations {"confirm_after_ms"}: from now on a cancellation is acknowledged
//                      at once and takes effect (and is reported) that long after.
//   POST /_fake/refuse_cancel {"order_id"}: the next cancellation of that order is refused with
//                      Dhan's 400 "Order cannot be cancelled".
//   GET /_fake/requests {"now_ms", "placements": [{"at_ms", "body"}], "cancellations":
//                      [{"asked_ms", "effective_ms" (null until it took effect), "order_id"}]},
//                      the times in milliseconds of the steady clock, which a test on the same
//                      machine reads too.
// Orders placed through /v2/orders fill in whole 300 ms after they arrive, as a peer's would
// (stop-loss orders wait: the fake's market reaches no trigger); cancellations end at once.
// /_fake/status's "orders" is the order book the fake holds.
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/dhan/feed_frames.h"
#include "testing/fakes/fake_controls.h"
#include "testing/fakes/fake_program.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace dhan = testing::fakes::dhan;
using dhan::FakeDhanFault;
using dhan::FakeDhanRoute;

constexpr std::pair<std::string_view, FakeDhanRoute> kRoutes[] = {
    {"login", FakeDhanRoute::Login},
    {"profile", FakeDhanRoute::Profile},
    {"scrip-master", FakeDhanRoute::ScripMaster},
    {"rest", FakeDhanRoute::Rest}};

std::optional<FakeDhanRoute> route_named(std::string_view name) {
  for (const auto& [n, r] : kRoutes) {
    if (n == name) return r;
  }
  return std::nullopt;
}

std::string_view fault_name(FakeDhanFault fault) {
  switch (fault) {
    case FakeDhanFault::Stall:
      return "stall";
    case FakeDhanFault::Drop:
      return "drop";
    case FakeDhanFault::SlowBody:
      return "slow-body";
    case FakeDhanFault::None:
      break;
  }
  return "";
}

// Applies the options to the fake; false on anything it does not know.
bool configure(dhan::FakeDhan& fake, const std::vector<std::string_view>& args) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const auto option = args[i];
    const auto value = args[i + 1];
    const std::pair<std::string_view, FakeDhanFault> faults[] = {
        {"--stall", FakeDhanFault::Stall},
        {"--drop", FakeDhanFault::Drop},
        {"--slow-body", FakeDhanFault::SlowBody}};
    bool done = false;
    for (const auto& [name, fault] : faults) {
      if (option != name) continue;
      const auto route = route_named(value);
      if (!route) return false;
      fake.set_fault(*route, fault);
      done = true;
    }
    if (done) continue;
    if (option == "--client-id") {
      fake.set_reply_client_id(std::string(value));
    } else if (option == "--token" && (value == "empty" || value == "missing")) {
      fake.set_token_form(value == "empty" ? dhan::TokenForm::Empty : dhan::TokenForm::Missing);
    } else if (option == "--token-lifetime") {
      long long seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return false;
      fake.set_token_lifetime(std::chrono::seconds(seconds));
    } else if (option == "--expiry" && value == "unreadable") {
      fake.set_expiry_form(dhan::ExpiryForm::Unreadable);
    } else if (option == "--data-plan") {
      auto account = fake.account();
      account.data_plan = std::string(value);
      fake.set_account(std::move(account));
    } else {
      return false;
    }
  }
  return true;
}

// The order faults of /_fake/orders/drop_next and /_fake/orders/lookup_fails, as status reports
// them.
nlohmann::json order_fault_status(dhan::FakeDhan& fake) {
  nlohmann::json drops = nlohmann::json::array();
  for (const auto fault : fake.orders().queued_place_faults()) {
    if (fault == dhan::FakePlaceFault::DropAfterPlaced) drops.push_back(true);
    if (fault == dhan::FakePlaceFault::DropBeforePlaced) drops.push_back(false);
  }
  return nlohmann::json{{"drop_next", std::move(drops)},
                        {"lookup_fails", fake.orders().lookup_fails()}};
}

nlohmann::json status(dhan::FakeDhan& fake) {
  nlohmann::json faults = nlohmann::json::object();
  for (const auto& [name, route] : kRoutes) {
    if (const auto f = fake.fault(route); f != FakeDhanFault::None) {
      faults[std::string(name)] = fault_name(f);
    }
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& tokens : fake.market_feed().subscribed()) {
    sessions.push_back({{"subscribed", tokens}});
  }
  return nlohmann::json{{"faults", std::move(faults)},
                        {"login_refusals", fake.login_refusals()},
                        {"logins", fake.logins()},
                        {"market_sessions", std::move(sessions)},
                        {"order_alerts_sent", fake.order_feed().alerts_sent()},
                        {"order_book_reads", fake.book_reads(dhan::FakeDhanBookKind::Orders)},
                        {"order_feed_logins", fake.order_feed().accepted_logins()},
                        {"order_faults", order_fault_status(fake)},
                        {"orders", fake.book().orders()},
                        {"position_reads", fake.book_reads(dhan::FakeDhanBookKind::Positions)},
                        {"profile_checks", fake.profile_checks()},
                        {"rest_refusals", fake.rest_refusals()},
                        {"rest_requests", fake.rest_requests()},
                        {"scrip_master_downloads", fake.scrip_master_downloads()},
                        {"trade_reads", fake.book_reads(dhan::FakeDhanBookKind::Trades)}};
}

}  // namespace

namespace {

using nlohmann::json;
using testing::fakes::FakeReply;
using testing::fakes::dhan::FakeDhan;
using testing::fakes::dhan::FakeDhanBookKind;

using testing::fakes::control_body;

FakeReply seed_order(FakeDhan& fake, const foundation::net::Request& r) {
  return FakeReply::json(json{{"order_id", fake.book().seed_row(control_body(r))}}.dump());
}

// POST /_fake/orders/{id}/fill.
FakeReply fill_order(FakeDhan& fake, const foundation::net::Request& r) {
  std::string_view rest = r.path().substr(std::string_view("/_fake/orders/").size());
  if (!rest.ends_with("/fill")) return FakeReply::status_only(404);
  const std::string id(rest.substr(0, rest.size() - std::string_view("/fill").size()));
  const json body = control_body(r);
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
  fake.server().on("POST", "/_fake/orders",
                   [&fake](const foundation::net::Request& r) { return seed_order(fake, r); });
  fake.server().on_prefix("POST", "/_fake/orders/", [&fake](const foundation::net::Request& r) {
    return fill_order(fake, r);
  });
  fake.server().on("POST", "/_fake/order_feed/alert", [&fake](const foundation::net::Request& r) {
    const std::string id = control_body(r).value("order_id", "");
    return FakeReply::json(json{{"alerts_sent", fake.order_feed().send_alert(id)}}.dump());
  });
  fake.server().on("POST", "/_fake/order_feed/drop", [&fake](const auto&) {
    fake.order_feed().drop();
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/order_feed/silent", [&fake](const foundation::net::Request& r) {
    fake.order_feed().go_silent(control_body(r).value("silent", false));
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/order_feed/refuse", [&fake](const foundation::net::Request& r) {
    const double seconds = control_body(r).value("seconds", 0.0);
    fake.order_feed().refuse_for(
        std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
    return FakeReply::json("{}");
  });
}

// POST /_fake/orders/drop_next, POST /_fake/orders/lookup_fails and POST /_fake/books/delay.
void add_order_fault_routes(FakeDhan& fake) {
  fake.server().on("POST", "/_fake/books/delay", [&fake](const foundation::net::Request& r) {
    const json body = control_body(r);
    static constexpr std::pair<std::string_view, FakeDhanBookKind> kBooks[] = {
        {"orders", FakeDhanBookKind::Orders},
        {"positions", FakeDhanBookKind::Positions},
        {"trades", FakeDhanBookKind::Trades}};
    const std::string name =
        body.value("book", json()).is_string() ? body["book"].get<std::string>() : std::string();
    for (const auto& [text, kind] : kBooks) {
      if (name == text && body.value("ms", json()).is_number_unsigned()) {
        const auto ms = body["ms"].get<std::int64_t>();
        fake.delay_book(kind, std::chrono::milliseconds(ms));
        return FakeReply::json(json{{"ms", ms}}.dump());
      }
    }
    return FakeReply::json(json{{"error", "expected {\"book\", \"ms\"}"}}.dump(), 400);
  });
  fake.server().on("POST", "/_fake/orders/drop_next", [&fake](const foundation::net::Request& r) {
    const json body = control_body(r);
    const auto booked = body.find("booked");
    if (booked == body.end() || !booked->is_boolean()) {
      return FakeReply::json(json{{"error", "booked must be true or false"}}.dump(), 400);
    }
    fake.orders().fault_next_place(booked->get<bool>() ? dhan::FakePlaceFault::DropAfterPlaced
                                                       : dhan::FakePlaceFault::DropBeforePlaced);
    return FakeReply::json(R"({"queued":true})");
  });
  fake.server().on(
      "POST", "/_fake/orders/lookup_fails", [&fake](const foundation::net::Request& r) {
        const json body = control_body(r);
        const auto fails = body.find("fails");
        fake.orders().set_lookup_fails(fails == body.end() || !fails->is_boolean() ||
                                       fails->get<bool>());
        return FakeReply::json(json{{"lookup_fails", fake.orders().lookup_fails()}}.dump());
      });
}

// A ticker packet per entry of a [{"token", "last_price"}] body; nothing when it is not one.
std::optional<std::string> ticks_message(const foundation::net::Request& r) {
  namespace feed = testing::fakes::dhan::feed;
  const auto body = json::parse(r.body, nullptr, false);
  if (!body.is_array() || body.empty()) return std::nullopt;
  std::string message;
  for (const auto& tick : body) {
    if (!tick.is_object() || !tick.value("token", json()).is_number_unsigned() ||
        !tick.value("last_price", json()).is_number()) {
      return std::nullopt;
    }
    const auto token = tick["token"].get<std::uint32_t>();
    message += feed::ticker_packet({feed::kTickerCode, static_cast<std::uint8_t>(token >> 28),
                                    static_cast<std::int32_t>(token & ((1U << 28) - 1)),
                                    tick["last_price"].get<float>(), 0});
  }
  return message;
}

// What a test driving the terminal from outside needs to see and steer of its orders: when each
// placement and cancellation reached the fake, ticks on demand, delayed and refused
// cancellations and a margin rejection after a part fill.
void add_timed_order_routes(FakeDhan& fake) {
  fake.server().on("GET", "/_fake/requests", [&fake](const auto&) {
    using testing::fakes::steady_ms;
    json placements = json::array();
    const auto bodies = fake.orders().placements();
    const auto times = fake.orders().placement_times();
    for (std::size_t i = 0; i < bodies.size() && i < times.size(); ++i) {
      placements.push_back({{"at_ms", steady_ms(times[i])}, {"body", bodies[i]}});
    }
    json cancellations = json::array();
    for (const auto& c : fake.orders().cancellations()) {
      cancellations.push_back(
          testing::fakes::cancellation_record(c.order_id, c.asked, c.effective));
    }
    return FakeReply::json(json{{"cancellations", std::move(cancellations)},
                                {"now_ms", steady_ms(std::chrono::steady_clock::now())},
                                {"placements", std::move(placements)}}
                               .dump());
  });
  fake.server().on("POST", "/_fake/cancellations", [&fake](const foundation::net::Request& r) {
    const auto body = control_body(r);
    if (!body.value("confirm_after_ms", json()).is_number_unsigned()) {
      return FakeReply::json(json{{"error", "expected {\"confirm_after_ms\":D}"}}.dump(), 400);
    }
    fake.orders().set_cancel_delay(
        std::chrono::milliseconds(body["confirm_after_ms"].get<std::int64_t>()));
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/market_feed/ticks", [&fake](const foundation::net::Request& r) {
    const auto message = ticks_message(r);
    if (!message) {
      return FakeReply::json(
          json{{"error", "expected a non-empty array of {\"token\":N,\"last_price\":P}"}}.dump(),
          400);
    }
    return FakeReply::json(json{{"sessions", fake.market_feed().push_binary(*message)}}.dump());
  });
  fake.server().on("POST", "/_fake/refuse_cancel", [&fake](const foundation::net::Request& r) {
    const std::string id = control_body(r).value("order_id", "");
    if (id.empty()) return FakeReply::json(json{{"error", "expected {\"order_id\"}"}}.dump(), 400);
    fake.enqueue_rest("DELETE", "/orders/" + id,
                      FakeDhan::error_reply(400, "DH-906", "Order cannot be cancelled"));
    return FakeReply::json(R"({"queued":true})");
  });
  fake.server().on(
      "POST", "/_fake/margin_after_part_fill", [&fake](const foundation::net::Request& r) {
        const auto body = control_body(r);
        const std::string id = body.value("order_id", "");
        if (!fake.orders().refuse_for_margin(id, body.value("filled", std::int64_t{0}))) {
          return FakeReply::json(json{{"error", "no such working order"}}.dump(), 404);
        }
        return FakeReply::json("{}");
      });
}

}  // namespace

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  dhan::FakeDhan fake;
  if (!configure(fake, std::vector<std::string_view>(argv + 1, argv + argc))) {
    std::fprintf(stderr,
                 "usage: %s [--stall|--drop|--slow-body login|profile|scrip-master|rest]... "
                 "[--client-id ID] [--token empty|missing] [--token-lifetime SECONDS] "
                 "[--expiry unreadable] [--data-plan TEXT]\n",
                 argv[0]);
    return 2;
  }
  fake.server().on("GET", "/_fake/status", [&fake](const auto&) {
    return testing::fakes::FakeReply::json(status(fake).dump());
  });
  add_control_routes(fake);
  add_timed_order_routes(fake);
  add_order_fault_routes(fake);
  fake.orders().set_fill_delay(std::chrono::milliseconds(300));
  fake.server().on("GET", "/_fake/orders", [&fake](const auto&) {
    return testing::fakes::FakeReply::json(
        nlohmann::json{{"placements", fake.orders().placements()}}.dump());
  });
  fake.server().on("POST", "/_fake/place_fault", [&fake](const foundation::net::Request& r) {
    const auto body = control_body(r);
    const std::string name = body.contains("fault") && body["fault"].is_string()
                                 ? body["fault"].get<std::string>()
                                 : std::string();
    static constexpr std::pair<std::string_view, dhan::FakePlaceFault> kFaults[] = {
        {"drop-after-placed", dhan::FakePlaceFault::DropAfterPlaced},
        {"drop-before-placed", dhan::FakePlaceFault::DropBeforePlaced},
        {"rejected", dhan::FakePlaceFault::Rejected},
        {"margin-after-part-fill", dhan::FakePlaceFault::MarginAfterPartFill}};
    const std::string lookup = body.contains("lookup") && body["lookup"].is_string()
                                   ? body["lookup"].get<std::string>()
                                   : std::string();
    if (lookup == "nothing") fake.orders().lookup_next(dhan::FakeLookup::Nothing);
    if (lookup == "fail") fake.orders().lookup_next(dhan::FakeLookup::Fail);
    for (const auto& [text, fault] : kFaults) {
      if (name == text) {
        fake.orders().fault_next_place(fault);
        return testing::fakes::FakeReply::json(R"({"queued":true})");
      }
    }
    return testing::fakes::FakeReply::json(R"({"error":"unknown fault"})", 400);
  });
  auto& feed = fake.market_feed();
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
  if (argc > 1) {
    std::string given;
    for (int i = 1; i < argc; ++i) given += std::string(i > 1 ? " " : "") + argv[i];
    std::printf("# Faults for the whole run: %s\n", given.c_str());
  }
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
