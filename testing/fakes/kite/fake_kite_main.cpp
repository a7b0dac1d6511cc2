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
//                                     {"sessions":<how many got a message>}.
//
// With `--market` it is a small live market instead of the broker's published samples (see
// fake_market.h): an instrument list of index rows and current NIFTY and BANKNIFTY options and
// futures, every subscribed token streamed a few times a second, quotes and candles from the same
// prices, and orders filled at them. The tick route above still sends its one-off prices.
// `--tick-period MS` sets how often the live market streams and fills (default 250 ms); a
// benchmark that drives every price through the tick route gives a long period, so the market's
// own ticks do not mix with its own.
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
#include <vector>

namespace {

namespace kite = testing::fakes::kite;
using testing::fakes::FakeReply;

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
  fake.server().on("POST", "/_fake/ticker/ticks", [&ticker](const auto& req) {
    const auto ticks = ticks_of(req.body);
    if (!ticks) {
      return bad_request("expected a non-empty array of {\"token\":N,\"last_price\":P} with P > 0");
    }
    return FakeReply::json(
        nlohmann::json{{"sessions", ticker.stream(ticks->instruments, ticks->indices)}}.dump());
  });

  std::unique_ptr<kite::FakeMarket> live;
  if (market) live = std::make_unique<kite::FakeMarket>(fake, ticker, market_options);

  std::printf("%s\n%s\n", fake.base_url().c_str(), ticker.url().c_str());
  std::fflush(stdout);

  testing::fakes::wait_until_stopped(stop);
  live.reset();  // its thread stops before the fake and the ticker go
  return 0;
}
