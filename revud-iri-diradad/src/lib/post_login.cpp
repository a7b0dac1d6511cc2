/*
 * Signs in to Kotak, retrying on request, and then starts the back end's services one after
 * another in a single coroutine. `kotak_start_services` publishes the session before anything else
 * and calls the three feed helpers in the order market feed, default chain, order feed. Every
 * later step logs its own failure and lets the sequence go on, so only a cancelled sign-in wait
 * ends it early. Each helper takes its client's mutex for its own scope, so no feed lock is
 * carried from one step to the next.
 */
#include "revud-iri-diradad/src/lib/post_login.h"

#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/lib/shutdown.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"
#include "revud-iri-diradad/src/market/master/download.h"
#include "revud-iri-diradad/src/market/routes/master.h"
#include "revud-iri-diradad/src/market/subscription/subscription.h"
#include "revud-iri-diradad/src/scheduler/scheduler.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;

namespace {

flog::Field error_field(const KotakError& e) {
  return flog::display("error", error::kotak_error_display(e));
}

// Signs in until it succeeds; false when the wait for a retry was cancelled.
rt::Task<std::optional<KotakSession>> sign_in(const KotakAppState& state,
                                              const SignInReporter& reporter) {
  // A reference into the market state, valid throughout because the caller's coroutine frame owns
  // the shared state.
  auto& retry = state.market->login_retry();
  // Every retry raised after this point counts, even one raised while an attempt runs.
  std::uint64_t seen = retry.epoch();
  for (;;) {
    auto session = co_await auth::kotak_login(state.login_client);
    if (session) co_return std::move(*session);
    // The error may quote the peer's reply: not logged.
    flog::error(kLogTarget, "Kotak authentication failed");
    // The reporter may be empty, and calling an empty std::function throws.
    if (reporter) reporter(false);
    // The wait is for an epoch newer than `seen`. With `seen` 4, a retry raised during the failed
    // attempt has already made it 5, so the wait ends at once instead of losing that request.
    const bool retried = co_await retry.wait(seen);
    if (!retried) co_return std::nullopt;
    // Reading the epoch again folds several retries into one attempt: if it went from 4 to 7
    // meanwhile, `seen` becomes 7 and the loop runs once, not three times.
    seen = retry.epoch();
  }
}

rt::Task<void> connect_market_feed(const KotakAppState& state) {
  flog::info(kLogTarget, "Connecting to market feed");
  auto guard = co_await state.market_feed->mutex.lock();
  auto connected = co_await market::feed::client::kotak_sfeed_connect(state.market_feed->value);
  if (!connected) {
    flog::error(kLogTarget, "SFeed connection failed", {error_field(connected.error())});
    co_return;
  }
  // Reached only on a connected client, still under the same guard. A failure here is only a
  // warning and leaves the connection up.
  auto queued =
      co_await market::feed::client::kotak_sfeed_subscribe_exchange(state.market_feed->value);
  if (!queued) {
    flog::warn(kLogTarget, "failed to subscribe to exchange status", {error_field(queued.error())});
  }
}

rt::Task<void> select_default_chain(const KotakAppState& state) {
  flog::info(kLogTarget, "Selecting default option chain");
  // On failure no snapshot goes out from here; the feed consumer applies a pending selection at a
  // later index price and publishes the snapshot itself.
  auto selected = co_await market::subscription::kotak_subscribe_option_chain(
      state.subscriptions, "NIFTY", std::nullopt);
  if (!selected) {
    flog::warn(kLogTarget, "default option-chain selection deferred",
               {error_field(selected.error())});
    co_return;
  }
  if (auto snapshot = market::broadcast::kotak_chain_snapshot_event(*state.market)) {
    (void)state.market_events.send(std::move(snapshot));
  }
}

rt::Task<void> connect_order_feed(const KotakAppState& state) {
  flog::info(kLogTarget, "Connecting to order/position feed");
  auto guard = co_await state.order_feed->mutex.lock();
  auto connected =
      co_await trading::feed::client::kotak_order_feed_connect(state.order_feed->value);
  if (!connected) {
    flog::error(kLogTarget, "order feed connection failed", {error_field(connected.error())});
  }
}

}  // namespace

// `state` is taken by value, so this frame owns a reference to it and the helpers may hold plain
// references across their suspensions.
rt::Task<void> kotak_start_services(SharedKotakAppState state, SchedulerContext scheduler,
                                    SignInReporter sign_in_reporter,
                                    scheduler::SchedulerTimers timers) {
  auto signed_in = co_await sign_in(*state, sign_in_reporter);
  if (!signed_in) co_return;

  if (sign_in_reporter) sign_in_reporter(true);
  state->market->set_startup_stage("running");
  {
    // The block releases the write lock before the session store is awaited. The client code has
    // to be copied here, because `signed_in` is moved from just below.
    auto account = co_await state->trading->account_id.lock.write();
    state->trading->account_id.value = signed_in->ucc;
  }
  co_await state->session->store(std::move(*signed_in));
  {
    // Reads the stored session, as `signed_in` is now empty of its values. The scope ends the read
    // before the long registry step.
    auto session = co_await state->session->read();
    flog::info(kLogTarget, "Kotak authentication completed; starting background services",
               {flog::text("ucc", session->ucc), flog::text("base_url", session->base_url),
                flog::text("data_center", session->data_center)});
  }

  flog::info(kLogTarget, "Ensuring instrument registry is ready");
  // Named first: GCC 12 copies an aggregate temporary inside a co_await expression bit by bit.
  market::master::KotakMasterInputs master = market::routes::kotak_master_inputs(*state);
  auto registry = co_await market::master::kotak_load_or_refresh_master(std::move(master));
  if (registry) {
    state->market->set_startup_stage("done");
  } else {
    // The stage stays "error", but the scheduler, the position context and the feeds are still
    // started.
    state->market->set_startup_stage("error");
    flog::error(kLogTarget, "failed to ensure instrument registry",
                {error_field(registry.error())});
  }

  flog::info(kLogTarget, "Starting background scheduler");
  auto ex = co_await rt::asio::this_coro::executor;
  // Dropping the handle at the end leaves the scheduler running; the shutdown stops it by its
  // token.
  const auto scheduler_task = scheduler::start_scheduler(ex, scheduler, std::move(timers));

  flog::info(kLogTarget, "Seeding position context from Kotak");
  auto seeded = co_await trading::position_context::kotak_seed_position_context(state->trading);
  if (!seeded) {
    flog::error(kLogTarget, "failed to seed position context", {error_field(seeded.error())});
  }

  co_await connect_market_feed(*state);

  flog::info(kLogTarget, "Subscribing to spot indices");
  auto spots = co_await market::subscription::kotak_subscribe_spot_indices(state->subscriptions);
  if (!spots) flog::error(kLogTarget, "spot subscription failed", {error_field(spots.error())});

  co_await select_default_chain(*state);
  // Comes last; the connect hook set in start.cpp asks for one more position re-seed, on top of
  // the seeding above.
  co_await connect_order_feed(*state);
}

}  // namespace revud_iri_diradad::lib
