// A Dhan shared state for the trading book's tests, without a start: its trading stream read by
// the test, its data folder a temporary one, and a clock (standing still unless advanced) that
// notes whether the trading lock was
// free whenever an event was stamped (every publish reads the clock once).
#pragma once

#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dhan_backend::tests {

inline constexpr std::string_view kBookClientId = "1000000009";

class LockProbeClock final : public foundation::runtime::Clock {
 public:
  [[nodiscard]] foundation::runtime::SystemTime now() const override {
    if (const lib::DhanState* s = state.load()) {
      if (s->trading_mutex.try_lock()) {
        s->trading_mutex.unlock();
      } else {
        ++reads_under_lock;
      }
    }
    return foundation::runtime::SystemTime(std::chrono::seconds(1'800'000'000)) +
           std::chrono::nanoseconds(advanced_ns.load());
  }
  // Moves the clock on (it stands still otherwise).
  void advance(std::chrono::nanoseconds by) { advanced_ns += by.count(); }
  std::atomic<const lib::DhanState*> state{nullptr};
  std::atomic<std::int64_t> advanced_ns{0};
  mutable std::atomic<int> reads_under_lock{0};
};

struct PublishedEvent {
  std::string name;
  nlohmann::json data;
};

class BookRig {
 public:
  BookRig() {
    auto settings = lib::dhan_config_from_credentials(
                        kBookClientId, "123456", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", dir.path())
                        .value();
    client::DhanClientTimes times;
    times.clock = clock;
    auto client = client::dhan_build_rest_client(std::move(settings), token,
                                                 broker_core::limiter::RateLimiter(token), times)
                      .value();
    auto made = std::make_shared<lib::DhanState>(std::move(client), clock);
    made->trading_events = broker_core::events::new_module_channel(4096);
    receiver =
        std::make_unique<broker_core::events::EventReceiver>(made->trading_events.subscribe());
    clock->state = made.get();
    state = std::move(made);
  }
  ~BookRig() { clock->state = nullptr; }

  // Every event published since the last call, in order.
  std::vector<PublishedEvent> events() {
    std::vector<PublishedEvent> out;
    while (auto e = receiver->try_recv()) out.push_back({(*e)->event, (*e)->data});
    return out;
  }

  testing_support::TempDir dir;
  foundation::runtime::CancellationToken token;
  std::shared_ptr<LockProbeClock> clock = std::make_shared<LockProbeClock>();
  std::shared_ptr<lib::DhanState> state;
  std::unique_ptr<broker_core::events::EventReceiver> receiver;
};

}  // namespace dhan_backend::tests
