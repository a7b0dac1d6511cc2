// Polls a condition on real time, for the tests that wait on a front door over real sockets.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quennovar_backend::tests {

// True once `f` holds; false when `limit` passed first.
inline bool eventually(const std::function<bool()>& f,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace quennovar_backend::tests
