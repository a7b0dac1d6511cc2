// A Fyers back-end state for the benchmarks: its client over `settings`, a chart store in
// `folder`, a manual wall clock at 2026-03-05 09:30 IST, empty streams and a task group of its
// own, stopped when it goes. Whatever a benchmark needs further (a catalog, flags) it sets itself.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/task_group.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/state/state.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace bench_support {

// Settings of account "XY01234" in `folder`, over no network.
inline fyers_backend::lib::FyersSettings fyers_bench_settings(const std::filesystem::path& folder) {
  fyers_backend::lib::FyersSettings settings;
  settings.app_id = "XC4EOD1ZB6-100";
  settings.app_secret = "bench-secret";
  settings.client_id = "XY01234";
  settings.account_dir = folder;
  settings.rest_base_url = "http://127.0.0.1:9/api/v3";
  return settings;
}

struct FyersBenchState {
  FyersBenchState(const std::filesystem::path& folder, fyers_backend::lib::FyersSettings settings)
      : wall(std::make_shared<foundation::runtime::ManualClock>(
            *foundation::time::parse_rfc3339("2026-03-05T04:00:00+00:00"))),
        limiter(front_door, foundation::runtime::steady_monotonic_clock()) {
    namespace st = fyers_backend::state;
    auto client = st::build_fyers_client(std::move(settings), limiter, stop);
    auto store = broker_core::charts::open_chart_store(folder / "charts.sqlite", wall);
    if (!client || !store) std::abort();
    state = st::new_fyers_state(st::FyersStateParts(
        std::move(*client), std::move(*store), broker_core::events::new_module_channel(),
        broker_core::events::new_module_channel(),
        broker_core::orders::MutationTasks(tasks, stop, std::chrono::seconds(1)), wall));
  }
  ~FyersBenchState() {
    stop.cancel();
    tasks.abort_all();
  }
  FyersBenchState(const FyersBenchState&) = delete;
  FyersBenchState& operator=(const FyersBenchState&) = delete;

  std::shared_ptr<foundation::runtime::ManualClock> wall;
  foundation::runtime::CancellationToken front_door;
  foundation::runtime::CancellationToken stop;
  broker_core::limiter::RateLimiter limiter;
  foundation::runtime::TaskGroup tasks;
  std::shared_ptr<fyers_backend::state::FyersState> state;
};

}  // namespace bench_support
