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
//   GET /_fake/status  {"logins", "market_sessions", "profile_checks", "scrip_master_downloads"}:
//                      what the fake has seen so far; `market_sessions` lists the live market
//                      sessions, each {"subscribed": [tokens, ascending]}.
//   POST /_fake/market_feed/drop  tears every market session down without a close frame and
//                      answers {"dropped": true}.
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/fake_program.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  testing::fakes::dhan::FakeDhan fake;
  auto& feed = fake.market_feed();
  fake.server().on("GET", "/_fake/status", [&fake, &feed](const auto&) {
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto& tokens : feed.subscribed()) {
      sessions.push_back({{"subscribed", tokens}});
    }
    return testing::fakes::FakeReply::json(nlohmann::json{
        {"logins", fake.logins()},
        {"market_sessions", std::move(sessions)},
        {"profile_checks", fake.profile_checks()},
        {"scrip_master_downloads",
         fake.scrip_master_downloads()}}.dump());
  });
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
  std::printf("# The order feed is not served yet.\n");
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
