// fake-kite: the fake Kite Connect as a program of its own, for tests that drive the real
// program from outside (the browser tests). It serves the REST API and the login page on an
// ephemeral loopback port with the fake's default account (api key "fake_kite_api_key", secret
// "fake_kite_api_secret", user AB1234), and the ticker WebSocket on a second port, accepting
// every access token its own login issued. It prints its base URL ("http://127.0.0.1:<port>")
// as the first line on stdout and the ticker's URL ("ws://127.0.0.1:<port>") as the second, and
// runs until SIGTERM, SIGINT or SIGHUP arrives or its standard input is closed, so that it ends
// with the test that started it even when the test dies.
//
// Two control routes on the REST port let a test drive the ticker:
//   GET  /_fake/ticker/subscriptions  {"<token>":"ltp"|"quote"|"full",..}: what the live ticker
//                                     sessions subscribed to;
//   POST /_fake/ticker/ticks          body [{"token":N,"last_price":P},..]: each session that
//                                     subscribed one of the tokens gets one binary message with
//                                     a packet per token in its mode (index packets for
//                                     index tokens; prices scaled as Kite
//                                     scales them for the token's segment); answers
//                                     {"sessions":<how many got a message>,"at_ms":T}, T the
//                                     fake's steady clock when the message went out;
//   POST /_fake/ticker/drop           tears every ticker session down without a close frame (the
//                                     market and the order feed alike); answers {"dropped":N}.
//
// And three let a test see and shape what the program asks of the broker (times are the fake's
// steady clock in milliseconds, the clock of "at_ms" above):
//   GET  /_fake/requests              {"now_ms":T,"arrivals":{"<METHOD> <path>":[T,..],..},
//                                     "placements":[<form body>,..]}: when each request reached
//                                     one of Kite's routes, and the bodies of the placements;
//   POST /_fake/faults                body {"method":M,"path":P,"delay_ms":D} answers every
//                                     later M P D ms late, {"method":M,"path":P,"status":S,
//                                     "message":T,"times":N} answers the next N (default 1) with
//                                     a Kite error envelope of status S, or {"method":M,"path":P,
//                                     "drop":"before"|"after","times":N} closes the connection of
//                                     the next N without an answer, before the request takes
//                                     effect or after (an order Kite placed whose reply was lost);
//                                     a path ending in '*' matches by prefix;
//   POST /_fake/faults/clear          ends every fault so set;
//   POST /_fake/cancellations         body {"confirm_after_ms":D}: from now on a cancellation is
//                                     acknowledged at once but takes effect (the order CANCELLED,
//                                     its update pushed) D ms later; 0 at once again;
//   POST /_fake/orders/status         body {"order_id":I,"status":S,"filled_quantity":F,
//                                     "average_price":P,"status_message":T}: the order moves on
//                                     so (a part fill, a rejection for margin) and its update is
//                                     pushed on the ticker as Kite pushes it.
// GET /_fake/requests also lists "cancellations":[{"order_id","asked_ms","effective_ms"},..]
// (effective_ms null while unconfirmed).
//
// With `--market` it is a small live market instead of the broker's published samples (see
// fake_market.h): an instrument list of index rows and current NIFTY and BANKNIFTY options and
// futures, every subscribed token streamed a few times a second, quotes and candles from the same
// prices, and orders filled at them. The tick route above still sends its one-off prices.
// `--tick-period MS` sets how often the live market streams and fills (default 250 ms); a
// benchmark that drives every price through the tick route gives a long period, so the market's
// own ticks do not mix with its own.
#include "testing/fakes/fake_controls.h"
#include "testing/fakes/fake_program.h"
#include "testing/fakes/kite/fake_kite.h"
#include "testing/fakes/kite/fake_market.h"
#include "testing/fakes/kite/fake_ticker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace kite = testing::fakes::kite;
using testing::fakes::FakeReply;
using testing::fakes::steady_ms;

const char* mode_name(kite::TickerMode m) {
  switch (m) {
    case kite::TickerMode::Ltp:
      return "ltp";
    case kite::TickerMode::Full:
      return "full";
    case kite::TickerMode::Quote:
      break;
  }
  return "quote";
}

FakeReply bad_request(const char* message) {
  return FakeReply::json(nlohmann::json{{"message", message}}.dump(), 400);
}

// A fault from a /_fake/faults body, or nothing when it is malformed.
std::optional<std::tuple<std::string, std::string, kite::KiteFault, int>> fault_of(
    const std::string& body) {
  const auto f = nlohmann::json::parse(body, nullptr, false);
  if (!f.is_object() || !f.contains("method") || !f["method"].is_string() || !f.contains("path") ||
      !f["path"].is_string()) {
    return std::nullopt;
  }
  const auto method = f["method"].get<std::string>();
  const auto path = f["path"].get<std::string>();
  const int times =
      f.contains("times") && f["times"].is_number_unsigned() ? f["times"].get<int>() : 1;
  if (f.contains("drop") && f["drop"].is_string()) {
    const auto when = f["drop"].get<std::string>();
    if (when != "before" && when != "after") return std::nullopt;
    auto drop = kite::KiteFault::drop();
    if (when == "after") drop.after();
    return std::tuple{method, path, drop, times < 1 ? 1 : times};
  }
  if (f.contains("delay_ms") && f["delay_ms"].is_number_unsigned()) {
    return std::tuple{
        method, path,
        kite::KiteFault::delayed(std::chrono::milliseconds(f["delay_ms"].get<long>())), -1};
  }
  if (!f.contains("status") || !f["status"].is_number_unsigned()) return std::nullopt;
  const int status = f["status"].get<int>();
  if (status < 400 || status > 599) return std::nullopt;
  const std::string message = f.contains("message") && f["message"].is_string()
                                  ? f["message"].get<std::string>()
                                  : "Something went wrong";
  const char* type = status == 403   ? "TokenException"
                     : status == 429 ? "NetworkException"
                                     : "GeneralException";
  return std::tuple{method, path, kite::KiteFault::envelope(status, type, message),
                    times < 1 ? 1 : times};
}

struct Ticks {
  std::vector<kite::FullPacket> instruments;
  std::vector<kite::IndexFullPacket> indices;  // segment 9, which Kite sends as index packets
};

// The packets a tick request asks for, or nothing when it is malformed.
std::optional<Ticks> ticks_of(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) return std::nullopt;
  Ticks out;
  for (const auto& t : parsed) {
    if (!t.is_object() || !t.contains("token") || !t["token"].is_number_unsigned() ||
        !t.contains("last_price") || !t["last_price"].is_number()) {
      return std::nullopt;
    }
    const auto token = t["token"].get<std::uint64_t>();
    const double price = t["last_price"].get<double>();
    if (token > 0xffffffffu || !std::isfinite(price) || price <= 0) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(token);
    if ((id & 0xffu) == 9) {
      kite::IndexFullPacket p;
      p.quote.token = id;
      p.quote.last_price = kite::wire_price(price, id);
      out.indices.push_back(p);
    } else {
      kite::FullPacket p;
      p.quote.token = id;
      p.quote.last_price = kite::wire_price(price, id);
      out.instruments.push_back(p);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  bool market = false;
  kite::FakeMarketOptions market_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--market") == 0) {
      market = true;
    } else if (std::strcmp(argv[i], "--tick-period") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms <= 0) {
        std::fprintf(stderr,
                     "fake-kite: --tick-period takes a whole number of milliseconds above 0\n");
        return 2;
      }
      market_options.tick_period = std::chrono::milliseconds(ms);
    } else {
      std::fprintf(stderr, "usage: fake-kite [--market [--tick-period MS]]\n");
      return 2;
    }
  }

  kite::FakeKite fake;
  kite::FakeTicker ticker(fake.options().api_key, "");
  ticker.set_token_check([&fake](std::string_view token) { return fake.session_valid(token); });
  // Kite beats once a second on every connection, so a connection that streams nothing (the
  // trading one before any position) is not taken for a dead one and reconnected.
  ticker.start_heartbeats(std::chrono::seconds(1));

  fake.server().on("GET", "/_fake/ticker/subscriptions", [&ticker](const auto&) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [token, mode] : ticker.subscriptions())
      out[std::to_string(token)] = mode_name(mode);
    return FakeReply::json(out.dump());
  });
  fake.server().on("POST", "/_fake/ticker/drop", [&ticker](const auto&) {
    const auto live = ticker.live_sessions();
    ticker.drop();
    return FakeReply::json(nlohmann::json{{"dropped", live}}.dump());
  });
  fake.server().on("POST", "/_fake/ticker/ticks", [&ticker](const auto& req) {
    const auto ticks = ticks_of(req.body);
    if (!ticks) {
      return bad_request("expected a non-empty array of {\"token\":N,\"last_price\":P} with P > 0");
    }
    const auto at = std::chrono::steady_clock::now();
    const auto sessions = ticker.stream(ticks->instruments, ticks->indices);
    return FakeReply::json(nlohmann::json{{"sessions", sessions}, {"at_ms", steady_ms(at)}}.dump());
  });
  fake.server().on("GET", "/_fake/requests", [&fake](const auto&) {
    nlohmann::json arrivals = nlohmann::json::object();
    for (const auto& [method, path] :
         {std::pair{"GET", "/portfolio/positions"}, std::pair{"GET", "/orders"},
          std::pair{"GET", "/trades"}, std::pair{"POST", "/orders/regular"}}) {
      auto& times = arrivals[std::string(method) + " " + path] = nlohmann::json::array();
      for (const auto t : fake.arrivals_to(method, path)) times.push_back(steady_ms(t));
    }
    nlohmann::json placements = nlohmann::json::array();
    for (const auto& r : fake.requests_to("POST", "/orders/regular")) placements.push_back(r.body);
    nlohmann::json cancellations = nlohmann::json::array();
    for (const auto& c : fake.cancellations()) {
      cancellations.push_back(
          testing::fakes::cancellation_record(c.order_id, c.asked, c.effective));
    }
    return FakeReply::json(nlohmann::json{
        {"now_ms", steady_ms(std::chrono::steady_clock::now())},
        {"arrivals", arrivals},
        {"placements", placements},
        {"cancellations",
         cancellations}}.dump());
  });
  fake.server().on("POST", "/_fake/faults", [&fake](const auto& req) {
    auto fault = fault_of(req.body);
    if (!fault) {
      return bad_request(
          "expected {\"method\":M,\"path\":P,\"delay_ms\":D} or {\"method\":M,\"path\":P,"
          "\"status\":S,\"message\":T,\"times\":N} or {\"method\":M,\"path\":P,\"drop\":"
          "\"before\"|\"after\",\"times\":N}");
    }
    auto& [method, path, f, times] = *fault;
    if (times < 0) {
      fake.fail_always(method, path, std::move(f));
    } else {
      fake.fail_next(method, path, std::move(f), times);
    }
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/faults/clear", [&fake](const auto&) {
    fake.clear_faults();
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/cancellations", [&fake](const foundation::net::Request& req) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("confirm_after_ms", nlohmann::json()).is_number_unsigned())
      return bad_request("expected {\"confirm_after_ms\":D}");
    fake.confirm_cancellations_after(
        std::chrono::milliseconds(body["confirm_after_ms"].get<long>()));
    return FakeReply::json("{}");
  });
  fake.server().on("POST", "/_fake/orders/status", [&fake](const foundation::net::Request& req) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.value("order_id", nlohmann::json()).is_string() ||
        !body.value("status", nlohmann::json()).is_string() ||
        !body.value("filled_quantity", nlohmann::json()).is_number_unsigned()) {
      return bad_request(
          "expected {\"order_id\":I,\"status\":S,\"filled_quantity\":F,\"average_price\":P,"
          "\"status_message\":T}");
    }
    const auto id = body["order_id"].get<std::string>();
    if (fake.order_record(id).empty()) return bad_request("no such order");
    fake.set_order_status(id, body["status"].get<std::string>(),
                          body["filled_quantity"].get<std::int64_t>(),
                          body.value("average_price", 0.0), body.value("status_message", ""));
    return FakeReply::json("{}");
  });

  std::unique_ptr<kite::FakeMarket> live;
  if (market) live = std::make_unique<kite::FakeMarket>(fake, ticker, market_options);

  std::printf("%s\n%s\n", fake.base_url().c_str(), ticker.url().c_str());
  std::fflush(stdout);

  testing::fakes::wait_until_stopped(stop);
  live.reset();  // its thread stops before the fake and the ticker go
  return 0;
}
