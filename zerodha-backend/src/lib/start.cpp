#include "zerodha-backend/src/lib/start.h"

#include "foundation/src/log/log.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/logging/logging.h"
#include "zerodha-backend/src/market/charts.h"
#include "zerodha-backend/src/market/maintenance.h"
#include "zerodha-backend/src/market/workers.h"
#include "zerodha-backend/src/trading/execution/services.h"
#include "zerodha-backend/src/trading/stream.h"
#include "zerodha-backend/src/websocket/server.h"

#include <exception>

namespace zerodha_backend::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using error::ApiError;

namespace {

constexpr std::string_view kTarget = "zerodha_backend";

using MasterResult = std::expected<std::vector<app::MasterInstrument>, ApiError>;
using ChartStoreResult = std::expected<market::ChartStore, ApiError>;

// Runs `fn` on the blocking pool. GCC 12 destroys a closure created inside a co_await
// expression twice, which runtime::spawn_blocking does with its own wrapper; here every closure
// is a named variable first.
template <class R, class F>
rt::Task<R> on_blocking_pool(F fn) {
  auto job = [f = std::move(fn)]() mutable -> rt::Task<R> { co_return f(); };
  R result =
      co_await rt::asio::co_spawn(rt::blocking_pool(), std::move(job), rt::asio::use_awaitable);
  co_return result;
}

}  // namespace

BackendServices default_backend_services() {
  BackendServices services;
  services.workers = trading::trading_broker_workers();
  services.load_master = market::load_saved_master;
  services.initial_subscriptions = market::initial_master_subscriptions;
  return services;
}

rt::Task<std::expected<BrokerRuntime, std::string>> start_zerodha_backend(
    app::ZerodhaSettings settings, broker_core::limiter::RateLimiter limiter) {
  BackendServices services = default_backend_services();
  auto started =
      co_await start_zerodha_backend(std::move(settings), std::move(limiter), std::move(services));
  co_return started;
}

rt::Task<std::expected<BrokerRuntime, std::string>> start_zerodha_backend(
    app::ZerodhaSettings settings, broker_core::limiter::RateLimiter limiter,
    BackendServices services) {
  // Logging is usually set up by the desktop shell already; then this changes nothing.
  auto logging_ready = logging::init_backend_logging(settings.data_dir / "logs", true);
  if (!logging_ready) co_return std::unexpected(logging_ready.error());

  // The credentials never reach a log line in the clear.
  if (logging::backend_logging_initialized()) {
    if (settings.api_key) logging::register_secret(*settings.api_key);
    if (settings.api_secret) logging::register_secret(*settings.api_secret);
  }

  const bool credentials = settings.api_key.has_value() && settings.api_secret.has_value();
  flog::info(
      kTarget, "Zerodha backend starting",
      {flog::text("operation", "startup"), flog::display("bind", settings.bind_address.to_string()),
       flog::boolean("credentials_configured", credentials)});

  // The Kite session store.
  auth::KiteSessionStore::Options store_options;
  store_options.login_base_url = services.kite_endpoints.login_url;
  auto kite_session = auth::new_kite_session_store(settings.api_key, settings.session_dir,
                                                   std::move(store_options));

  // The back end's own token, independent of the front door's, and its task group.
  rt::CancellationToken token;
  rt::TaskGroup tasks;

  // The Kite REST client, stopping with this back end; its order mutations pass the front door's
  // order limiter.
  auto kite_client = kite::new_kite_client(settings.api_key, settings.api_secret, kite_session,
                                           services.kite_endpoints.api_url,
                                           std::move(services.kite_client_options));
  if (!kite_client) co_return std::unexpected(kite_client.error());
  kite_client->install_shutdown_token(token);
  kite_client->install_order_placement_limits(kite::OrderPlacementLimits(limiter));
  const rt::Duration stop_deadline = settings.stop_deadline;
  kite_client->install_mutation_tasks(broker_core::orders::MutationTasks(
      tasks, token, broker_core::runtime::mutation_stop_grace(stop_deadline)));

  // The saved master, loaded off the async threads. A loader that dies is a Storage error
  // of its own, so no exception crosses into this task.
  std::vector<app::MasterInstrument> master;
  if (services.load_master) {
    const auto instruments_path = settings.data_dir / "instruments.sqlite";
    auto job = [load = services.load_master, instruments_path]() -> MasterResult {
      try {
        return load(instruments_path);
      } catch (...) {
        return std::unexpected(ApiError::storage("Master loader failed"));
      }
    };
    MasterResult loaded = co_await on_blocking_pool<MasterResult>(std::move(job));
    if (!loaded) co_return std::unexpected(error::api_error_text(loaded.error()));
    master = std::move(*loaded);
  }

  // charts.sqlite, opened off the async threads like the master; its recorder starts below, with
  // the other tasks, once nothing can fail any more.
  std::optional<market::ChartStore> chart_store;
  if (!settings.data_dir.empty()) {
    auto job = [path = settings.data_dir / market::kChartStoreFile]() -> ChartStoreResult {
      try {
        return market::open_chart_store(path, rt::system_clock(), market::kZerodhaChartLogTarget);
      } catch (...) {
        return std::unexpected(ApiError::storage("Chart store initialization failed"));
      }
    };
    ChartStoreResult opened = co_await on_blocking_pool<ChartStoreResult>(std::move(job));
    if (!opened) co_return std::unexpected(error::api_error_text(opened.error()));
    chart_store = std::move(*opened);
  }

  // The default chain selection and its token set.
  app::SubscriptionSet subscriptions;
  if (services.initial_subscriptions) {
    auto computed = services.initial_subscriptions(master);
    if (!computed) co_return std::unexpected(error::api_error_text(computed.error()));
    subscriptions = std::move(*computed);
  }

  // Nothing below can fail; tasks start only from here on.
  app::ZerodhaState state = app::new_zerodha_state(std::move(settings), std::move(master),
                                                   std::move(subscriptions), token);
  state.tasks = tasks;
  state.kite_session = std::move(kite_session);
  state.kite_client = std::make_shared<const kite::KiteClient>(std::move(*kite_client));
  state.kite_ticker_url = services.kite_endpoints.ticker_url;
  state.order_services = trading::execution::order_services();

  auto ex = co_await rt::asio::this_coro::executor;
  state.executor = market::base_executor(ex);
  std::optional<rt::watch::Receiver<bool>> recorder_stopped;
  if (chart_store) {
    state.chart_store = std::make_shared<const market::ChartStore>(*chart_store);
    state.chart_recorder = market::spawn_chart_recorder(*chart_store, token, state.executor, tasks);
    recorder_stopped = state.chart_recorder->stopped;
  }
  module_events::EventHub hub = module_events::new_zerodha_event_hub(state);
  auto relays = module_events::spawn_module_event_relays(
      tasks, ex, {{state.market_events, hub.market}, {state.trading_events, hub.trading}});

  // The back end's own WebSocket routes over the hub, unless the services bring their own.
  if (!services.routes.find("zerodha_market_socket_handler")) {
    websocket::add_socket_handlers(services.routes,
                                   websocket::SocketServerContext{hub.market, hub.trading, {}, {}});
  }
  foundation::net::Router router = build_zerodha_router(state, services.routes);

  std::optional<rt::JoinHandle<void>> worker;
  if (services.workers) {
    worker =
        tasks.spawn(ex, "stream workers", [run = services.workers, state]() { return run(state); });
  }

  SupervisorParts parts{token, std::move(limiter), std::move(worker), std::move(recorder_stopped),
                        std::move(relays)};
  (void)tasks.spawn(ex, "shutdown", supervise_backend_shutdown(std::move(parts)));

  BrokerRuntime runtime;
  runtime.router = router.handler();
  runtime.market_events = hub.market;
  runtime.trading_events = hub.trading;
  runtime.snapshot_provider = std::move(hub.snapshot);
  runtime.token = token;
  runtime.tasks = tasks;
  runtime.stop_deadline = stop_deadline;
  co_return runtime;
}

rt::Task<void> supervise_backend_shutdown(SupervisorParts parts) {
  co_await parts.backend_token.cancelled();
  // Front-door waits (placement slots) must not outlive this back end.
  parts.limiter.shutdown_token().cancel();
  if (parts.worker) (void)co_await parts.worker->join();
  if (parts.recorder_stopped) {
    co_await market::wait_for_stop_signal(std::move(*parts.recorder_stopped));
  }
  // Nothing publishes any more; what the relays had is gone with the clients.
  for (const auto& relay : parts.relays) relay.abort();
  flog::info(kTarget, "Zerodha backend stopped",
             {flog::text("operation", "shutdown"), flog::boolean("success", true)});
}

}  // namespace zerodha_backend::lib
