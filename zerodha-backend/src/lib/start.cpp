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
using ChartStoreResult = std::expected<std::optional<market::ChartStore>, ApiError>;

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

// Logging (usually set up by the desktop shell already; then this changes nothing), the
// credentials registered as log secrets, and the start's first line.
std::expected<void, std::string> start_logging(const app::ZerodhaSettings& settings) {
  auto logging_ready = logging::init_backend_logging(settings.data_dir / "logs", true);
  if (!logging_ready) return std::unexpected(logging_ready.error());
  if (logging::backend_logging_initialized()) {
    if (settings.api_key) logging::register_secret(*settings.api_key);
    if (settings.api_secret) logging::register_secret(*settings.api_secret);
  }
  const bool credentials = settings.api_key.has_value() && settings.api_secret.has_value();
  flog::info(
      kTarget, "Zerodha backend starting",
      {flog::text("operation", "startup"), flog::display("bind", settings.bind_address.to_string()),
       flog::boolean("credentials_configured", credentials)});
  return {};
}

// The saved master, loaded off the async threads (none without a loader). A loader that dies is
// a Storage error of its own, so no exception crosses into the start.
rt::Task<MasterResult> load_master(std::function<MasterResult(const std::filesystem::path&)> load,
                                   std::filesystem::path dir) {
  if (!load) co_return std::vector<app::MasterInstrument>{};
  auto job = [load = std::move(load), path = dir / "instruments.sqlite"]() -> MasterResult {
    try {
      return load(path);
    } catch (...) {
      return std::unexpected(ApiError::storage("Master loader failed"));
    }
  };
  MasterResult loaded = co_await on_blocking_pool<MasterResult>(std::move(job));
  co_return loaded;
}

// charts.sqlite, opened off the async threads like the master (none without a data folder); its
// recorder starts with the other tasks, once nothing can fail any more.
rt::Task<ChartStoreResult> open_charts(std::filesystem::path dir) {
  if (dir.empty()) co_return std::optional<market::ChartStore>{};
  auto job = [path = dir / market::kChartStoreFile]() -> ChartStoreResult {
    try {
      auto opened =
          market::open_chart_store(path, rt::system_clock(), market::kZerodhaChartLogTarget);
      if (!opened) return std::unexpected(opened.error());
      return std::optional<market::ChartStore>(std::move(*opened));
    } catch (...) {
      return std::unexpected(ApiError::storage("Chart store initialization failed"));
    }
  };
  ChartStoreResult opened = co_await on_blocking_pool<ChartStoreResult>(std::move(job));
  co_return opened;
}

// The Kite REST client, stopping with this back end; its order mutations pass the front door's
// order limiter and run in the back end's group.
std::expected<kite::KiteClient, std::string> kite_client_for(
    const app::ZerodhaSettings& settings, std::shared_ptr<auth::KiteSessionStore> session,
    BackendServices& services, const broker_core::runtime::BackendFrame& frame) {
  auto client = kite::new_kite_client(settings.api_key, settings.api_secret, std::move(session),
                                      services.kite_endpoints.api_url,
                                      std::move(services.kite_client_options));
  if (!client) return client;
  client->install_shutdown_token(frame.token());
  client->install_order_placement_limits(kite::OrderPlacementLimits(frame.limiter()));
  client->install_mutation_tasks(frame.mutation_tasks());
  return client;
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
  auto logging_ready = start_logging(settings);
  if (!logging_ready) co_return std::unexpected(logging_ready.error());

  // The Kite session store.
  auth::KiteSessionStore::Options store_options;
  store_options.login_base_url = services.kite_endpoints.login_url;
  auto kite_session = auth::new_kite_session_store(settings.api_key, settings.session_dir,
                                                   std::move(store_options));

  // The back end's own token, independent of the front door's, its task group and its channels;
  // released without its end (a failed start), it aborts whatever was spawned into it.
  broker_core::runtime::FrameOptions frame_options;
  frame_options.trading_capacity = module_events::kTradingEventCapacity;
  frame_options.stop_deadline = settings.stop_deadline;
  broker_core::runtime::BackendFrame frame(std::move(limiter), frame_options);
  const rt::CancellationToken token = frame.token();

  auto kite_client = kite_client_for(settings, kite_session, services, frame);
  if (!kite_client) co_return std::unexpected(kite_client.error());

  MasterResult master = co_await load_master(services.load_master, settings.data_dir);
  if (!master) co_return std::unexpected(error::api_error_text(master.error()));
  ChartStoreResult chart_store = co_await open_charts(settings.data_dir);
  if (!chart_store) co_return std::unexpected(error::api_error_text(chart_store.error()));

  // The default chain selection and its token set.
  app::SubscriptionSet subscriptions;
  if (services.initial_subscriptions) {
    auto computed = services.initial_subscriptions(*master);
    if (!computed) co_return std::unexpected(error::api_error_text(computed.error()));
    subscriptions = std::move(*computed);
  }

  // Nothing below can fail; tasks start only from here on.
  app::ZerodhaState state = app::new_zerodha_state(std::move(settings), std::move(*master),
                                                   std::move(subscriptions), token);
  state.market_events = frame.market_events();
  state.trading_events = frame.trading_events();
  state.tasks = frame.tasks();
  state.kite_session = std::move(kite_session);
  state.kite_client = std::make_shared<const kite::KiteClient>(std::move(*kite_client));
  state.kite_ticker_url = services.kite_endpoints.ticker_url;
  state.order_services = trading::execution::order_services();

  auto ex = co_await rt::asio::this_coro::executor;
  state.executor = market::base_executor(ex);
  SupervisorParts stop{token, frame.limiter(), std::nullopt, std::nullopt, {}};
  if (*chart_store) {
    state.chart_store = std::make_shared<const market::ChartStore>(**chart_store);
    state.chart_recorder =
        market::spawn_chart_recorder(**chart_store, token, state.executor, frame.tasks());
    stop.recorder_stopped = state.chart_recorder->stopped;
  }

  // The back end's own WebSocket routes over the hub, unless the services bring their own.
  if (!services.routes.find("zerodha_market_socket_handler")) {
    websocket::add_socket_handlers(
        services.routes,
        websocket::SocketServerContext{frame.market_stream(), frame.trading_stream(), {}, {}});
  }
  foundation::net::Router router = build_zerodha_router(state, services.routes);

  if (services.workers) {
    stop.worker = frame.tasks().spawn(ex, "stream workers",
                                      [run = services.workers, state]() { return run(state); });
  }

  broker_core::runtime::FrameEnd<const void> end;
  end.router = router.handler();
  end.snapshot = [state](std::uint8_t stream) {
    return module_events::zerodha_socket_snapshot(state, stream);
  };
  end.stop = zerodha_stop_steps(stop);
  co_return std::move(frame).finish(ex, std::move(end));
}

broker_core::runtime::BackendStop zerodha_stop_steps(SupervisorParts& parts) {
  broker_core::runtime::BackendStop stop;
  if (auto worker = std::exchange(parts.worker, std::nullopt)) {
    stop.steps.push_back([worker = *worker]() -> rt::Task<void> { (void)co_await worker.join(); });
  }
  if (auto recorder = std::exchange(parts.recorder_stopped, std::nullopt)) {
    stop.recorders.push_back([recorder = *recorder]() -> rt::Task<void> {
      co_await market::wait_for_stop_signal(recorder);
    });
  }
  stop.stopped = [] {
    flog::info(kTarget, "Zerodha backend stopped",
               {flog::text("operation", "shutdown"), flog::boolean("success", true)});
  };
  return stop;
}

rt::Task<void> supervise_backend_shutdown(SupervisorParts parts) {
  broker_core::runtime::BackendStop steps = zerodha_stop_steps(parts);
  co_await broker_core::runtime::run_backend_stop(parts.backend_token, std::move(parts.limiter),
                                                  std::move(steps), std::move(parts.relays));
}

}  // namespace zerodha_backend::lib
