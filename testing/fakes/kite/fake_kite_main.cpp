// fake-kite: the fake Kite Connect as a program of its own, for tests that drive the real
// program from outside (the browser tests). It serves the REST API and the login page on an
// ephemeral loopback port with the fake's default account (api key "fake_kite_api_key", secret
// "fake_kite_api_secret", user AB1234), prints its base URL ("http://127.0.0.1:<port>") as one
// line on stdout, and runs until SIGTERM, SIGINT or SIGHUP arrives or its standard input is
// closed, so that it ends with the test that started it even when the test dies.
#include "testing/fakes/kite/fake_kite.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>
#include <unistd.h>

int main() {
  // Blocked before the fake starts its threads, so that they inherit the mask and only the
  // sigwait below takes these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  testing::fakes::kite::FakeKite kite;
  std::printf("%s\n", kite.base_url().c_str());
  std::fflush(stdout);

  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
