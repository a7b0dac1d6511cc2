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
// Control routes on the same port:
//   GET /_fake/status  {"logins", "profile_checks", "scrip_master_downloads"}: what the fake has
//                      seen so far.
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/fake_program.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  testing::fakes::dhan::FakeDhan fake;
  fake.server().on("GET", "/_fake/status", [&fake](const auto&) {
    return testing::fakes::FakeReply::json(nlohmann::json{
        {"logins", fake.logins()},
        {"profile_checks", fake.profile_checks()},
        {"scrip_master_downloads",
         fake.scrip_master_downloads()}}.dump());
  });
  const auto account = fake.account();
  std::printf("%s\n", fake.base_url().c_str());
  std::printf("export HALVEX_DHAN_LOGIN_URL=%s\n", fake.login_url().c_str());
  std::printf("export HALVEX_DHAN_API_URL=%s\n", fake.rest_base_url().c_str());
  std::printf("export HALVEX_DHAN_SCRIP_MASTER_URL=%s\n", fake.scrip_master_url().c_str());
  std::printf("# The market and order feeds are not served yet.\n");
  std::printf("# Sign in with client id %s, PIN %s and TOTP setup key %s.\n",
              account.client_id.c_str(), account.pin.c_str(), account.totp_secret.c_str());
  std::fflush(stdout);
  testing::fakes::wait_until_stopped(stop);
  return 0;
}
