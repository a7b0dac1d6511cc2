// Waits of the desktop program's tests that run on real time: a condition polled until it holds
// or a deadline passes, and a loopback port that is free for the moment.
#pragma once

#include "foundation/src/net/server.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/support/free_port.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace app::testing {

// Polls `done` every 5 ms until it holds (true) or `limit` has passed (its last answer).
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

using testing_support::free_port;

}  // namespace app::testing
