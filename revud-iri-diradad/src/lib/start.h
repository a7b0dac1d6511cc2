// revud_iri_diradad::lib start: starts a Kotak back end inside the process.
//
// `kotak_start_backend` first registers the configuration's consumer key, mobile number, TOTP
// secret and MPIN with the log redaction (foundation's secret registrar; nothing when none is
// installed), then prepares everything that needs no Kotak login, in order: the back end's
// own cancellation token and the empty session cell, the REST client, the order limiter (the
// given limiter itself), the login client, the data folder and `ticks.db` (on the blocking
// pool), the market state with the interest rate (a percentage above 1 is divided by 100), the
// instrument registry restored from `ticks.db` when it is under 7 days old, the trading state,
// both feed clients, the tick recorder of `ticks.db` (market/storage/recorder.h), the shared
// `KotakAppState` and the scheduler context, the post-login start (post_login.h), the two feed
// consumers (sfeed_consumer.h, order_feed_consumer.h) and the router. It is built on broker
// core's start-and-stop kit (broker-core/src/runtime/frame.h): the frame, made first, holds the
// token, the task group and the two module channels; its end builds the event hub with its two
// relays (this back end's transform, module_events/hub.h) and spawns the stop task, which runs
// this back end's own steps (shutdown.h). Every task is spawned through the back end's group.
// The start returns at once: the sign-in happens in the post-login start, so a successful start
// says nothing about the credentials.
//
// A failed start has spawned nothing (the frame aborts whatever is in its group when the start
// gives up); what it built is released, and only its message reaches the front door.
//
// Both feed clients announce their state on their own channel (`market_events` for the market
// feed, `trading_events` for the order feed): once an outage's first round of reconnects has
// failed, "connection_status" {"connected": false, "status": "Disconnected"}; after every
// successful connect and reconnect, "connection_status" {"connected": true, "status":
// "Connected"} and then "resync_required" {"reason": "Market feed connected" | "Order feed
// connected"}, which makes the clients of that stream reconnect and reload what may have
// changed meanwhile. An order feed connect also asks for a re-seed of the position context
// (broker-core/src/runtime/coalesced_runs.h), which publishes "position" and "position_snapshot"
// once Kotak answered; a failed one logs WARN "Unable to reconcile a Kotak position update".
//
// Thread safety: a start runs as one task; the runtime it returns is owned by the caller.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/net/router.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/lib/post_login.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/module_events/hub.h"
#include "revud-iri-diradad/src/websocket/server.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace revud_iri_diradad::lib {

// A failed start: the message the front door shows, and what caused it (logged, never shown).
struct KotakStartError {
  std::string message;
  std::optional<KotakError> cause;
};

// What a started back end hands the front door: broker core's one runtime record. Its group
// holds the two feed workers and their consumers, the relays, the post-login start and the
// scheduler, the position re-seeds, the shutdown
// sequence (shutdown.h) and every order mutation, batch and margin retry in flight; its `state`
// is the shared record (for what runs beside the router in this process, and tests). The front
// door holds it as broker core's `BackendRuntime`, to which it converts.
using KotakBrokerRuntime = broker_core::runtime::BasicBackendRuntime<const KotakAppState>;

// The start's own settings beyond the configuration; tests change them.
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct KotakStartOptions {
  KotakStartOptions() {}
  // The back end's clock (the sockets' too).
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  websocket::server::KotakSocketOptions sockets;
  // The scheduler's periods and monotonic clock; its wall clock is `clock`.
  scheduler::SchedulerTimers scheduler_timers;
};

// Errors (message): "failed to build Kotak REST client", "failed to create data directory",
// "tick storage initialization panicked", "failed to open tick storage", "SFeed receiver
// already taken", "order feed receiver already taken".
[[nodiscard]] foundation::runtime::Task<std::expected<KotakBrokerRuntime, KotakStartError>>
kotak_start_backend(KotakConfig config, broker_core::limiter::RateLimiter limiter,
                    SignInReporter sign_in_reporter, KotakStartOptions options = {});

// 6.0 -> 0.06; a rate of at most 1.0 is kept as it is.
[[nodiscard]] double kotak_interest_rate(double risk_free_rate_pct);

// Installs the stored registry in `market` when it is fresh (under 691,200 s old; a time in the
// future counts as fresh) and logs what happened. Never fails.
[[nodiscard]] foundation::runtime::Task<void> kotak_restore_registry(
    market::storage::KotakTickStore storage, std::shared_ptr<MarketState> market,
    const foundation::runtime::Clock& clock);

}  // namespace revud_iri_diradad::lib
