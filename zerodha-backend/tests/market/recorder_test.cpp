// The chart recorder: batching, failures, stalls, draining on cancel, the stop signal.
#include "zerodha-backend/src/market/charts.h"

#include "broker-core/src/runtime/backend.h"
#include "zerodha-backend/src/lib/start.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"
#include "zerodha-backend/tests/market/charts_rig.h"

#include <gtest/gtest.h>

#include <mutex>

namespace zerodha_backend::market {
namespace {

namespace rt = foundation::runtime;
using charts_testing::atm_record;
using charts_testing::ms;
using kite_testing::eventually;
using zerodha_backend::testing::CaptureLogs;

constexpr std::string_view kChainKey = "NIFTY:2026-12-31";

// A back end started with a worker that hands its state out and waits for the stop.
struct StartedBackend {
  StartedBackend() {
    settings.data_dir = dir.path() / "zerodha";
    settings.session_dir = settings.data_dir / "sessions";
    // The worker captures this object's address, so the object must stay in place while the back
    // end runs.
    services.workers = [this](app::ZerodhaState s) -> rt::Task<void> {
      {
        // The lock has its own block so that it is released before the suspension below. Held
        // across it, the lock would block captured(), and the coroutine might resume on a
        // different thread than the one that locked.
        std::lock_guard lk(mu);
        state = s;
      }
      co_await s.token.cancelled();
    };
  }
  std::expected<lib::BrokerRuntime, std::string> start() {
    (void)zerodha_backend::testing::global_logs_dir();
    return runtime.block_on(lib::start_zerodha_backend(
        settings, broker_core::limiter::RateLimiter(rt::CancellationToken()), services));
  }
  std::optional<app::ZerodhaState> captured() {
    // The worker runs on the runtime's threads and may not have stored its state when start()
    // returns, so this polls, taking the lock for each look. If the wait gives up, the caller gets
    // nothing.
    if (!eventually([&] {
          std::lock_guard lk(mu);
          return state.has_value();
        })) {
      return std::nullopt;
    }
    std::lock_guard lk(mu);
    return state;
  }

  zerodha_backend::testing::TempDir dir;
  app::ZerodhaSettings settings;
  lib::BackendServices services;
  rt::Runtime runtime{2};
  std::mutex mu;
  std::optional<app::ZerodhaState> state;
};

TEST(ChartRecorderStart, TheStopWaitsUntilQueuedRecordsAreInTheFile) {
  CaptureLogs logs;
  StartedBackend backend;
  auto started = backend.start();
  ASSERT_TRUE(started) << started.error();
  auto state = backend.captured();
  ASSERT_TRUE(state && state->chart_recorder && state->chart_store);
  const std::int64_t now = foundation::time::unix_millis(rt::system_clock()->now());
  for (int i = 0; i < 2000; ++i) {
    record_chart_event(state->chart_recorder,
                       atm_record(std::string(kChainKey), now + i, {{"i", i}}));
  }
  rt::Runtime& runtime = backend.runtime;
  // The stop comes straight after queueing, so records may still be waiting. The copied state
  // keeps the recorder and store usable for the checks that follow.
  runtime.block_on(broker_core::runtime::stop_backend(std::move(*started)));
  ASSERT_EQ(logs.with_message("Zerodha backend stopped").size(), 1u);
  EXPECT_TRUE(state->chart_recorder->stopped.borrow());
  // A separate connection reads the file itself, so only rows that were really written are
  // counted.
  auto c =
      foundation::sqlite::Connection::open((backend.settings.data_dir / "charts.sqlite").string());
  auto st = c->prepare("SELECT COUNT(*) FROM chart_records");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column<std::int64_t>(0), 2000);
  EXPECT_FALSE(state->chart_store->history_incomplete());
}

TEST(ChartRecorderStart, AStoreThatCannotOpenFailsTheStart) {
  StartedBackend backend;
  // A directory stands where the database file belongs, and SQLite cannot open a directory as a
  // database.
  std::filesystem::create_directories(backend.settings.data_dir / "charts.sqlite");
  auto started = backend.start();
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  // A worker started by mistake would run on another thread, so it gets a moment to show itself.
  // The lock is needed for the same reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lk(backend.mu);
  EXPECT_FALSE(backend.state.has_value());  // no worker ever ran
}

}  // namespace
}  // namespace zerodha_backend::market
