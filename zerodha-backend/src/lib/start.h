// zerodha_backend::lib start: starts a Zerodha back end inside the process and hands the front
// door what it serves.
//
// `start_zerodha_backend` is built on broker core's start-and-stop kit (runtime/frame.h). It sets
// up logging (first caller wins), registers the credentials as log secrets, makes the frame (the
// back end's token, task group and module channels), builds the Kite REST client, loads the saved
// instrument master on the blocking pool, assembles `ZerodhaState`, builds the router, spawns the
// stream workers and the chart recorder, and ends the frame: the hub with its two relays and the
// stop task, all tasks of the back end's group, and the returned `BrokerRuntime`. It returns once
// everything runs, not when the back end stops. A failed start returns the failure's text and
// leaves nothing running: the tasks are spawned only after the last step that can fail, and the
// frame aborts whatever is in its group when the start gives up.
//
// Stop: cancelling the runtime's token makes the kit's stop task cancel the front door's limiter
// token, then run this back end's steps (`zerodha_stop_steps`: wait for the worker task, then
// for the chart recorder), end the relays and log "Zerodha backend stopped"; the front door's
// stop (broker core's stop_backend) awaits the whole group, with its deadline.
//
// Services that later modules plug in (the master loader, the initial chain subscriptions, the
// stream workers, the route handlers) come in `BackendServices`; the adapter's start uses
// `default_backend_services()`, the services built into this program.
//
// Thread safety: a start runs as one task; the runtime it returns is owned by the caller.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "broker-core/src/runtime/frame.h"
#include "foundation/src/net/router.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/module_events/hub.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zerodha_backend::lib {

// What a started back end hands the front door: broker core's one runtime record. Its router is
// the back end's router with the state attached; its group holds the relays, the stream
// workers, the chart recorder, the shutdown supervisor and every order mutation in flight.
using BrokerRuntime = broker_core::runtime::BackendRuntime;

struct BackendServices {
  // Loads the saved master from instruments.sqlite (blocking; runs on the blocking pool). Not
  // set: there is no master.
  std::function<std::expected<std::vector<app::MasterInstrument>, error::ApiError>(
      const std::filesystem::path& instruments_path)>
      load_master;
  // The initial chain subscriptions from the loaded master (default selection and its desired
  // token set). Not set: none.
  std::function<std::expected<app::SubscriptionSet, error::ApiError>(
      const std::vector<app::MasterInstrument>& master)>
      initial_subscriptions;
  // The ticker stream workers; they end when the state's token is cancelled. Not set: no worker.
  std::function<foundation::runtime::Task<void>(app::ZerodhaState state)> workers;
  // The route handlers; the 501 reply for every route without one.
  RouteHandlers routes = default_route_handlers();
  // Where Kite is: the public endpoints unless HALVEX_KITE_API_URL, HALVEX_KITE_LOGIN_URL or
  // HALVEX_KITE_TICKER_URL say otherwise (read when the services are made).
  kite::KiteEndpoints kite_endpoints = kite::kite_endpoints_from_environment();
  // The Kite REST client's connection settings (the 30 s total limit by default).
  kite::KiteClientOptions kite_client_options;
};

// The services built into this program.
[[nodiscard]] BackendServices default_backend_services();

// Starts the back end with the default services. `limiter` is the front door's: its token is a
// clone of the front door's own and is cancelled when this back end stops.
[[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>>
start_zerodha_backend(app::ZerodhaSettings settings, broker_core::limiter::RateLimiter limiter);
// The same with the given services. Failure texts: the logging set-up's text; a text beginning
// "TLS client" when the Kite REST client cannot be built; "Master loader failed" (the loader task
// died); the loader's or the subscription step's error text.
[[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>>
start_zerodha_backend(app::ZerodhaSettings settings, broker_core::limiter::RateLimiter limiter,
                      BackendServices services);

// What the stop holds while the back end lives.
struct SupervisorParts {
  foundation::runtime::CancellationToken backend_token;
  broker_core::limiter::RateLimiter limiter;  // the front door's, with the front-door token
  std::optional<foundation::runtime::JoinHandle<void>> worker;
  // The chart recorder's stop signal (true once it has drained); none without a recorder.
  std::optional<foundation::runtime::watch::Receiver<bool>> recorder_stopped;
  // The relays, ended last, once nothing of the back end publishes any more.
  std::vector<foundation::runtime::JoinHandle<void>> relays;
};

// This back end's own part of its stop, taken out of `parts`: wait for the worker (its outcome is
// discarded), then drain the recorder (its stop signal), then log INFO "Zerodha backend stopped"
// (target zerodha_backend, operation "shutdown", success=true).
[[nodiscard]] broker_core::runtime::BackendStop zerodha_stop_steps(SupervisorParts& parts);

// The kit's stop task over `parts`: waits for the back-end token, cancels the front-door token,
// runs zerodha_stop_steps, aborts the relays and releases the parts.
foundation::runtime::Task<void> supervise_backend_shutdown(SupervisorParts parts);

}  // namespace zerodha_backend::lib
