// fake-kite: the fake Kite Connect as a program of its own, for tests that drive the real
// program from outside (the browser tests). It serves the REST API and the login page on an
// ephemeral loopback port with the fake's default account (api key "fake_kite_api_key", secret
// "fake_kite_api_secret", user AB1234), prints its base URL ("http://127.0.0.1:<port>") as one
// line on stdout, and runs until SIGTERM, SIGINT or SIGHUP arrives or its standard input is
// closed, so that it ends with the test that started it even when the test dies.
#include "testing/fakes/fake_program.h"
#include "testing/fakes/kite/fake_kite.h"

#include <cstdio>

int main() {
  const auto stop = testing::fakes::block_stop_signals();

  testing::fakes::kite::FakeKite kite;
  std::printf("%s\n", kite.base_url().c_str());
  std::fflush(stdout);

  testing::fakes::wait_until_stopped(stop);
  return 0;
}
