#include "revud-iri-diradad/src/lib/start.h"

#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/app/router.h"
#include "revud-iri-diradad/src/lib/order_feed_consumer.h"
#include "revud-iri-diradad/src/lib/sfeed_consumer.h"
#include "revud-iri-diradad/src/lib/shutdown.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/positions/positions.h"

#include <system_error>

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace storage = market::storage;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kStaleRegistrySeconds = 691'200;

KotakStartError start_error(std::string message, std::optional<KotakError> cause = std::nullopt) {
  if (cause) {
    flog::error(kLogTarget, message, {flog::display("error", error::kotak_error_display(*cause))});
  }
  return KotakStartError{std::move(message), std::move(cause)};
}

// Creates `dir` with its missing parents; the operating system's reason on failure.
std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::string("not a folder"));
  return {};
}

// "connection_status" {true}, then "resync_required": clients reload what the feed may have
// carried while it was down.
void announce_connected(const module_events::ModuleChannel& channel, const rt::Clock& clock,
                        std::string_view reason) {
  (void)channel.send(module_events::kotak_event_message(
      "connection_status", module_events::kotak_connection_status_data(true), clock));
  (void)channel.send(module_events::kotak_event_message(
      "resync_required", nlohmann::json{{"reason", std::string(reason)}}, clock));
}

// One re-seed of the position context with its events; a failure is logged and publishes
// nothing.
rt::Task<void> reseed_positions(std::shared_ptr<std::weak_ptr<const KotakAppState>> cell) {
  auto state = cell->lock();
  if (!state) co_return;
  auto refreshed = co_await trading::positions::kotak_refresh_positions(state);
  if (!refreshed) {
    flog::warn(kLogTarget, "Unable to reconcile a Kotak position update",
               {flog::display("error", error::kotak_error_display(refreshed.error()))});
  }
}

// The two feed clients, their tasks in the back end's group, each announcing itself on its own
// stream. When a feed loses its socket, that stream's clients learn it at once; after every connect
// they reload what may have changed meanwhile, and an order feed connect seeds the positions
// again: an order may have filled while the feed was down.
std::pair<SharedSFeedClient, SharedOrderFeedClient> kotak_feed_clients(
    const KotakConfig& config, const SharedKotakSession& session,
    const broker_core::runtime::BackendFrame& frame, std::shared_ptr<const rt::Clock> clock,
    std::shared_ptr<broker_core::runtime::CoalescedRuns> position_refresh) {
  auto disconnected = [clock](module_events::ModuleChannel channel) {
    return [channel = std::move(channel), clock] {
      (void)channel.send(module_events::kotak_event_message(
          "connection_status", module_events::kotak_connection_status_data(false), *clock));
    };
  };
  auto market_feed = std::make_shared<rt::AsyncLocked<SFeedClient>>(
      market::feed::client::new_kotak_feed_queues(session));
  market_feed->value.tasks = frame.tasks();
  market_feed->value.on_disconnected = disconnected(frame.market_events());
  market_feed->value.on_connected = [channel = frame.market_events(), clock] {
    announce_connected(channel, *clock, "Market feed connected");
  };
  auto order_feed = std::make_shared<rt::AsyncLocked<OrderFeedClient>>(
      trading::feed::client::new_kotak_order_feed_client(session));
  order_feed->value.tasks = frame.tasks();
  order_feed->value.url_override = config.order_feed.url_override;
  order_feed->value.reconnect.delay = config.order_feed.reconnect_delay;
  order_feed->value.timings.open = config.order_feed.open;
  order_feed->value.timings.ack = config.order_feed.ack;
  order_feed->value.on_disconnected = disconnected(frame.trading_events());
  order_feed->value.on_connected = [channel = frame.trading_events(), clock,
                                    position_refresh = std::move(position_refresh)] {
    announce_connected(channel, *clock, "Order feed connected");
    position_refresh->request();
  };
  return {std::move(market_feed), std::move(order_feed)};
}

// The subscription context over the market feed's command sender and connected flag.
rt::Task<KotakSubscriptionContext> subscription_context(std::shared_ptr<MarketState> market,
                                                        std::shared_ptr<KotakTradingState> trading,
                                                        SharedSFeedClient market_feed) {
  KotakSubscriptionContext subscriptions;
  subscriptions.market = std::move(market);
  subscriptions.trading = std::move(trading);
  subscriptions.pending_chain =
      std::make_shared<rt::AsyncRwLocked<std::optional<market::broadcast::KotakChainSelection>>>();
  auto guard = co_await market_feed->mutex.lock();
  subscriptions.commands = market_feed->value.commands;
  subscriptions.connected = market_feed->value.connected;
  co_return subscriptions;
}

// A feed client's message receiver, taken for its consumer; none when it was taken already.
template <class Client>
rt::Task<std::remove_cvref_t<decltype(std::declval<Client&>().messages)>> take_messages(
    std::shared_ptr<rt::AsyncLocked<Client>> client) {
  auto guard = co_await client->mutex.lock();
  auto taken = std::move(client->value.messages);
  client->value.messages.reset();
  co_return taken;
}

// The data folder, created with its missing parents, and its ticks.db.
rt::Task<std::expected<storage::KotakTickStore, KotakStartError>> open_tick_store(
    std::filesystem::path dir) {
  // A named closure: GCC 12 destroys a closure made inside a co_await expression twice.
  auto make_dir = [dir] { return create_data_dir(dir); };
  auto created = co_await rt::spawn_blocking(std::move(make_dir));
  if (!created) {
    co_return std::unexpected(
        start_error("failed to create data directory", KotakError::storage(created.error())));
  }
  const std::filesystem::path ticks_path = dir / "ticks.db";
  auto opened = co_await storage::kotak_open_tick_store(ticks_path);
  if (!opened) co_return std::unexpected(start_error(opened.error().message, opened.error().cause));
  co_return std::move(*opened);
}

// The credentials never reach a log line in the clear, as the Zerodha start keeps its own.
void register_kotak_secrets(const KotakConfig& config) {
  for (const std::string* secret :
       {&config.consumer_key, &config.mobile_number, &config.totp_secret, &config.mpin}) {
    flog::register_secret(*secret);
  }
}

// The two feeds' message receivers, held for their consumers, which take them from here.
struct FeedReceivers {
  decltype(SFeedClient::messages)::value_type market;
  decltype(OrderFeedClient::messages)::value_type orders;
};

rt::Task<std::expected<FeedReceivers, KotakStartError>> take_feed_receivers(
    SharedSFeedClient market_feed, SharedOrderFeedClient order_feed) {
  auto market = co_await take_messages(std::move(market_feed));
  if (!market) co_return std::unexpected(start_error("SFeed receiver already taken"));
  auto orders = co_await take_messages(std::move(order_feed));
  if (!orders) co_return std::unexpected(start_error("order feed receiver already taken"));
  co_return FeedReceivers{std::move(*market), std::move(*orders)};
}

// The market state with the saved registry, when it is recent enough.
rt::Task<std::shared_ptr<MarketState>> restored_market(double risk_free_rate_pct,
                                                       storage::KotakTickStore store,
                                                       std::shared_ptr<const rt::Clock> clock) {
  auto market = std::make_shared<MarketState>(clock);
  market->set_risk_free_rate(kotak_interest_rate(risk_free_rate_pct));
  co_await kotak_restore_registry(std::move(store), market, *clock);
  co_return market;
}

// The post-login start and the two feed consumers, spawned into the back end's group (new and
// open: every spawn starts its task), and the stop's parts over them.
KotakShutdownParts spawn_kotak_tasks(const broker_core::runtime::BackendFrame& frame,
                                     rt::Executor ex, std::shared_ptr<const KotakAppState> state,
                                     SchedulerContext scheduler, SignInReporter sign_in_reporter,
                                     scheduler::SchedulerTimers timers, FeedReceivers receivers,
                                     rt::CancellationToken recorder_token) {
  const rt::TaskGroup& tasks = frame.tasks();
  auto startup = tasks.spawn(
      ex, "post-login start",
      kotak_start_services(state, scheduler, std::move(sign_in_reporter), std::move(timers)));
  auto sfeed_consumer =
      tasks.spawn(ex, "market feed consumer",
                  kotak_consume_sfeed(std::move(receivers.market), state, state->market_events));
  auto order_feed_consumer = tasks.spawn(
      ex, "order feed consumer",
      kotak_consume_order_feed(std::move(receivers.orders), state, state->trading_events));
  KotakShutdownParts parts{frame.token(),
                           frame.limiter(),
                           std::move(startup),
                           std::move(scheduler),
                           state->market_feed,
                           state->order_feed,
                           std::move(sfeed_consumer),
                           std::move(order_feed_consumer)};
  parts.tick_recorder = state->tick_recorder;
  parts.tick_recorder_token = std::move(recorder_token);
  parts.position_refresh = state->position_refresh;
  return parts;
}

// What the kit finishes the start with: the router, each stream's snapshot, the relay's
// envelope and the back end's stop steps.
broker_core::runtime::FrameEnd<const KotakAppState> kotak_frame_end(
    std::shared_ptr<const KotakAppState> state, foundation::net::Handler router,
    KotakShutdownParts& parts) {
  broker_core::runtime::FrameEnd<const KotakAppState> end;
  end.router = std::move(router);
  end.snapshot = [state](std::uint8_t stream) {
    return module_events::kotak_snapshot(state, stream);
  };
  end.transform = module_events::kotak_relay_envelope;
  end.stop = kotak_stop_steps(parts);
  end.state = std::move(state);
  return end;
}

}  // namespace

double kotak_interest_rate(double risk_free_rate_pct) {
  return risk_free_rate_pct > 1.0 ? risk_free_rate_pct / 100.0 : risk_free_rate_pct;
}

rt::Task<void> kotak_restore_registry(storage::KotakTickStore store,
                                      std::shared_ptr<MarketState> market, const rt::Clock& clock) {
  auto updated = co_await storage::kotak_last_instrument_update(store);
  if (!updated) {
    flog::warn(kLogTarget, "failed to check instrument registry age",
               {flog::display("error", error::kotak_error_display(updated.error()))});
    co_return;
  }
  if (!*updated) {
    flog::info(kLogTarget, "no instrument registry found in database; will download after login");
    co_return;
  }
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now() - (*updated)->time).count();
  const std::int64_t age_days = age / kSecondsPerDay;
  if (age >= kStaleRegistrySeconds) {
    flog::info(kLogTarget,
               "instrument registry in database is older than 7 days; will refresh after login",
               {flog::number("age_days", age_days)});
    co_return;
  }
  auto rows = co_await storage::kotak_load_instruments(store);
  if (!rows) {
    flog::warn(kLogTarget, "failed to load instrument registry from database",
               {flog::display("error", error::kotak_error_display(rows.error()))});
    co_return;
  }
  const std::size_t count = rows->size();
  market->kotak_install_registry(market::registry::kotak_build_registry(std::move(*rows)));
  flog::info(kLogTarget, "restored instrument registry from database",
             {flog::number("count", count), flog::number("age_days", age_days)});
}

rt::Task<std::expected<KotakBrokerRuntime, KotakStartError>> kotak_start_backend(
    KotakConfig config, broker_core::limiter::RateLimiter limiter, SignInReporter sign_in_reporter,
    KotakStartOptions options) {
  register_kotak_secrets(config);

  // The back end's own token, its task group and its channels; released without its end (a
  // failed start), it aborts whatever was spawned into it.
  broker_core::runtime::FrameOptions frame_options;
  frame_options.stop_deadline = config.stop_deadline;
  broker_core::runtime::BackendFrame frame(std::move(limiter), frame_options);
  const rt::TaskGroup tasks = frame.tasks();
  auto session = new_kotak_session_cell();

  auto rest = kotak::kotak_build_rest_client(session, config.timeouts);
  if (!rest)
    co_return std::unexpected(start_error("failed to build Kotak REST client", rest.error()));
  // Every copy of the client below runs its order mutations in the back end's group.
  rest->mutations = frame.mutation_tasks();

  // The order limiter is the given one: the same request log and the same stop token.
  const broker_core::limiter::RateLimiter& order_limiter = frame.limiter();
  auto login_client = auth::new_kotak_login_client(config, options.clock);

  auto opened = co_await open_tick_store(config.data_dir);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  storage::KotakTickStore store = std::move(*opened);
  auto market = co_await restored_market(config.risk_free_rate_pct, store, options.clock);

  const auto& market_events = frame.market_events();
  const auto& trading_events = frame.trading_events();
  auto trading = new_kotak_trading_state(*rest, market);

  auto ex = co_await rt::asio::this_coro::executor;
  // Filled once the shared record exists; the re-seeds only start after that.
  auto state_cell = std::make_shared<std::weak_ptr<const KotakAppState>>();
  auto position_refresh = std::make_shared<broker_core::runtime::CoalescedRuns>(
      ex, "position refresh",
      [state_cell](const broker_core::runtime::CoalescedRuns::FollowUpDue&) {
        return reseed_positions(state_cell);
      },
      tasks);

  auto [market_feed, order_feed] =
      kotak_feed_clients(config, session, frame, options.clock, position_refresh);
  KotakSubscriptionContext subscriptions =
      co_await subscription_context(market, trading, market_feed);
  auto receivers = co_await take_feed_receivers(market_feed, order_feed);
  if (!receivers) co_return std::unexpected(std::move(receivers.error()));

  auto master_gate = std::make_shared<market::master::KotakMasterGate>();
  // Its own token: the shutdown stops it after the feed consumer, so no tick is cut off.
  rt::CancellationToken recorder_token;
  auto tick_recorder = storage::kotak_spawn_tick_recorder(store, recorder_token, ex);
  auto state = std::make_shared<const KotakAppState>(
      KotakAppState{config, std::move(login_client), session, market_events, trading_events, *rest,
                    KotakOrderSubmitter{*rest, order_limiter}, *rest, trading, market_feed, market,
                    std::move(subscriptions), order_feed, store, order_limiter, master_gate,
                    tick_recorder, position_refresh, tasks});
  *state_cell = state;

  SchedulerContext scheduler{KotakMasterAccess{config.data_dir, *rest, master_gate},
                             config,
                             store,
                             market,
                             rt::CancellationToken(),
                             tasks};

  flog::info(kLogTarget, "Kotak backend started", {flog::text("environment", config.environment)});

  scheduler::SchedulerTimers timers = options.scheduler_timers;
  timers.clock = options.clock;
  KotakShutdownParts parts =
      spawn_kotak_tasks(frame, ex, state, std::move(scheduler), std::move(sign_in_reporter),
                        std::move(timers), std::move(*receivers), recorder_token);

  // One clock for the whole back end.
  options.sockets.clock = options.clock;
  auto router = app::build_kotak_router(state, options.sockets);
  co_return std::move(frame).finish(ex, kotak_frame_end(state, router.handler(), parts));
}

}  // namespace revud_iri_diradad::lib
