// What the fakes that run as programs of their own (fake-kite, fake-updates) share: they end on
// SIGTERM, SIGINT or SIGHUP, or when their standard input is closed, so that they end with the
// test that started them even when the test dies.
#pragma once

#include <csignal>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace testing::fakes {

// Call first in main, before any thread starts, so that every thread inherits the mask and
// only wait_until_stopped takes these signals.
inline sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Returns when a stop signal arrives or standard input reaches its end.
inline void wait_until_stopped(const sigset_t& stop) {
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stop, &signal);
}

}  // namespace testing::fakes
