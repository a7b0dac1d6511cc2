// Helpers for the ticker stream's tests: a fake ticker, a back-end state with a session store,
// a hand-driven clock for the back-off and silence timers, and recorders of the module events.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zerodha_backend::stream_testing {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using ::testing::fakes::kite::FakeTicker;

inline constexpr const char* kApiKey = "ticker_api_key";
inline constexpr const char* kAccessToken = "ticker-access-token";

using ::testing_support::eventually;

// Every module event published on one channel from its creation on.
class EventLog {
 public:
  explicit EventLog(const module_events::EventSender& channel) : rx_(channel.subscribe()) {}

  [[nodiscard]] std::vector<module_events::BackendEvent> events() {
    std::lock_guard lk(mu_);
    for (;;) {
      auto next = rx_.try_recv();
      if (!next) break;
      seen_.push_back(**next);
    }
    return seen_;
  }
  [[nodiscard]] std::vector<module_events::BackendEvent> named(const std::string& name) {
    std::vector<module_events::BackendEvent> out;
    for (auto& e : events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // Waits until at least `n` events named `name` were published.
  bool wait_for(const std::string& name, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return eventually([&] { return named(name).size() >= n; }, limit);
  }

 private:
  std::mutex mu_;
  module_events::EventReceiver rx_;
  std::vector<module_events::BackendEvent> seen_;
};

struct StreamRig {
  StreamRig()
      : ticker(kApiKey, kAccessToken),
        clock(std::make_shared<kite::ManualMonotonicClock>()),
        state(make_state()),
        market_events(state.market_events),
        trading_events(state.trading_events) {
    std::filesystem::create_directories(dir.path() / "sessions");
    auth::KiteSessionStore::Options o;
    o.clock = clock;
    o.file = auth::SessionFileOptions{dir.path() / "user-data.key", nullptr};
    store = auth::new_kite_session_store(std::string(kApiKey), dir.path() / "sessions", o);
    context.session = store;
    context.market_data =
        std::make_shared<market::MarketDataState>(foundation::runtime::system_clock());
    context.ticker_url = ticker.url();
    context.clock = clock;
  }
  ~StreamRig() {
    state.token.cancel();
    runtime.shutdown();
  }

  static app::ZerodhaState make_state() {
    app::ZerodhaSettings settings;
    settings.api_key = kApiKey;
    settings.api_secret = "ticker_api_secret";
    return app::new_zerodha_state(settings, {}, {}, rt::CancellationToken{});
  }

  // Makes a session with `token` current, as a finished browser login does. Yields its
  // generation.
  std::uint64_t log_in(const std::string& token = kAccessToken) {
    auto started = store->begin_kite_login();
    EXPECT_TRUE(started.has_value());
    auto claimed = store->claim_login_state(started->state, "request-token", std::nullopt);
    EXPECT_TRUE(claimed.has_value());
    auto installed = store->install_kite_session(*claimed, kite::KiteSession{token, "AB1234", ""});
    EXPECT_TRUE(installed.has_value());
    return store->generation();
  }

  // Sets the desired full-mode tokens and wakes the market session.
  void want_tokens(std::set<std::uint32_t> tokens) {
    {
      std::lock_guard lk(state.subscriptions->mu);
      state.subscriptions->value.desired_tokens = std::move(tokens);
    }
    state.subscription_signal.send(++signal_value);
  }

  // Blocks until the manual clock has `n` sleepers.
  bool wait_sleepers(std::size_t n) const { return clock->wait_for_sleepers(n, 10000ms); }

  // First, so that it goes last: tasks still waiting on the state's channels when the rig ends
  // are released onto a stopped but living runtime.
  rt::Runtime runtime{2};
  testing::TempDir dir;
  FakeTicker ticker;
  std::shared_ptr<kite::ManualMonotonicClock> clock;
  app::ZerodhaState state;
  EventLog market_events;
  EventLog trading_events;
  std::shared_ptr<auth::KiteSessionStore> store;
  market::StreamContext context;
  std::uint64_t signal_value = 0;
};

}  // namespace zerodha_backend::stream_testing
