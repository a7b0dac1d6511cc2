/*
 * Assembles a running back end in one coroutine: it reads what the account folder holds, builds
 * the client, then shares one state among the feed tasks, the router and the stop steps. The steps
 * that can fail come first, so an early return leaves no feed running. The frame made at the top
 * supplies the token, the channels and the task group used further down. Disk work goes to the
 * blocking pool, which keeps it off the executor's threads. The handles of the spawned tasks are
 * gathered in a `FyersStopParts`, from which the frame's end derives its stop steps.
 */
#include "fyers-backend/src/lib/start.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/orders/journal.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/log/log.h"
#include "fyers-backend/src/client/protection.h"
#include "fyers-backend/src/feeds/market_prep.h"
#include "fyers-backend/src/feeds/market_socket.h"
#include "fyers-backend/src/feeds/order_socket.h"
#include "fyers-backend/src/lib/hub.h"
#include "fyers-backend/src/lib/shutdown.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/routes/frame.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace fyers_backend::lib {

namespace rt = foundation::runtime;
namespace charts = broker_core::charts;

namespace {

constexpr std::string_view kBrokerName = "Fyers";
constexpr std::string_view kLogTarget = "fyers_backend";
constexpr std::string_view kCatalogFile = "catalog.json";

// The catalog of `catalog.json`; the empty one when the file is missing or unusable (then
// `damaged` says why the file was not used).
struct InstalledCatalog {
  std::shared_ptr<const state::FyersCatalog> catalog;
  std::string damaged;
};

// Blocking from start to end, so the start runs it through `spawn_blocking`. A failed read or
// parse becomes a text in `damaged` and leaves `records` empty; the same build then yields the
// empty catalog.
InstalledCatalog read_installed_catalog(const std::filesystem::path& dir) {
  std::vector<market::Instrument> records;
  std::string damaged;
  try {
    auto bytes = foundation::fs::read_file(dir / kCatalogFile);
    if (bytes) {
      if (auto read = market::fyers_read_catalog(*bytes)) {
        records = std::move(*read);
      } else {
        damaged = std::move(read.error());
      }
    } else if (bytes.error().code != foundation::fs::Error::Code::kNotFound) {
      // A missing file skips this branch and leaves `damaged` empty, so a first start logs no
      // warning.
      damaged = "the file could not be read";
    }
  } catch (...) {
    records.clear();  // out of memory for a huge file: no catalog, as for any unusable one
    damaged = "the file is too large";
  }
  return {state::fyers_build_catalog(std::move(records)), std::move(damaged)};
}

broker_core::runtime::FrameEnd<const state::FyersState> fyers_frame_end(
    std::shared_ptr<state::FyersState> state, FyersStopParts& parts) {
  broker_core::runtime::FrameEnd<const state::FyersState> end;
  end.router = routes::fyers_router(state);
  end.snapshot = [state](std::uint8_t stream) -> rt::Task<std::vector<nlohmann::json>> {
    return fyers_socket_snapshot(state, stream);
  };
  end.stop = fyers_stop_steps(parts);
  // Moved last: the router and the snapshot lambda above copy `state`, and an earlier move would
  // hand them a null pointer.
  end.state = std::move(state);
  return end;
}

}  // namespace

rt::Task<std::expected<FyersBrokerRuntime, std::string>> start_fyers_backend(
    FyersSettings settings, broker_core::limiter::RateLimiter order_slot_limiter,
    FyersSignInReporter reporter, FyersStartOptions options) {
  // The token, the group and the module channels; released without its end (a failed start), it
  // aborts whatever was spawned into it.
  broker_core::runtime::BackendFrame frame(std::move(order_slot_limiter), options.frame);
  const std::filesystem::path dir = settings.account_dir;

  if (!co_await broker_core::runtime::create_account_folder(dir)) {
    co_return std::unexpected(std::string("Unable to create Fyers data directory"));
  }

  auto read_catalog = [dir] { return read_installed_catalog(dir); };
  InstalledCatalog installed = co_await rt::spawn_blocking(std::move(read_catalog));
  if (!installed.damaged.empty()) {
    foundation::log::warn(kLogTarget, "Fyers catalog file unusable; starting with an empty catalog",
                          {foundation::log::text("error", installed.damaged)});
  }

  auto load_journal = [dir] { return broker_core::orders::load_pending_intents(dir, kBrokerName); };
  auto journal = co_await rt::spawn_blocking(std::move(load_journal));
  // Unlike a bad catalog, a bad journal is not replaced by an empty one, which would hide intents
  // recorded as pending.
  if (!journal) co_return std::unexpected(std::move(journal.error()));

  auto store = co_await charts::open_chart_store_on_pool(dir / charts::kChartStoreFile,
                                                         options.clock, kBrokerName, kLogTarget);
  if (!store) co_return std::unexpected(std::move(store.error()));

  // The limiter argument was moved into the frame, so it has to be read back from there.
  auto client = state::build_fyers_client(std::move(settings), frame.limiter(), frame.token(),
                                          options.monotonic_clock);
  if (!client) co_return std::unexpected(std::move(client.error()));

  // Nothing can fail from here on.
  auto ex = co_await rt::asio::this_coro::executor;
  // Has to precede the next statement, which moves `*store` into the state.
  auto recorder = charts::spawn_chart_recorder(*store, frame.token(), ex, frame.tasks());
  const std::shared_ptr<state::FyersState> shared = state::new_fyers_state(
      state::FyersStateParts(std::move(*client), std::move(*store), frame.market_events(),
                             frame.trading_events(), frame.mutation_tasks(), options.clock));
  shared->chart_recorder = recorder;
  // Installed before the default chain is subscribed below, because that chain is chosen from the
  // catalog.
  state::fyers_install_catalog(*shared, std::move(installed.catalog));
  {
    // The inner scope releases this mutex before the `co_await` that follows; a coroutine may
    // resume on another thread, and a `std::mutex` must be unlocked by the thread that locked it.
    std::lock_guard trading_lock(shared->trading_mu);
    shared->trading.pending_intents = std::move(*journal);
  }
  // Awaited before the feed tasks are spawned, as is the market protection, so no feed runs while
  // either is still being installed.
  co_await state::fyers_install_positions_probe(shared);
  market::fyers_subscribe_default_chain(*shared);
  co_await client::fyers_install_market_protection(shared);

  // The four feed tasks, in the order the stop ends them.
  const rt::TaskGroup& tasks = frame.tasks();
  FyersStopParts parts;
  parts.prepare_market = tasks.spawn(ex, "market preparation",
                                     feeds::fyers_prepare_market(shared, std::move(reporter)));
  parts.market_socket = tasks.spawn(ex, "market socket", feeds::fyers_run_market_socket(shared));
  parts.order_socket = tasks.spawn(ex, "order socket", feeds::fyers_run_order_socket(shared));
  parts.refresh_option_chain =
      tasks.spawn(ex, "option chain refresh", feeds::fyers_refresh_option_chain(shared));
  // The state received its own copy of this handle above, so the local one can be moved.
  parts.chart_recorder = std::move(recorder);
  // Consumes the frame. Until this call, leaving the coroutine would abort the tasks spawned
  // above.
  co_return std::move(frame).finish(ex, fyers_frame_end(shared, parts));
}

}  // namespace fyers_backend::lib
