/*
 * Keeps the market and trading ticker sockets running for whichever Kite session is current.
 * `start_broker_workers` reads the session's token, spawns one `run_broker_socket_worker` per feed
 * and, when the session generation changes or the back end stops, cancels and joins both before
 * clearing the trading state and quotes. Each worker gives broker-core's `supervise_feed` a set of
 * ports sharing one `SocketWorker`: a socket is opened, installed and read by
 * `run_broker_session`, whose end counts as a lost connection. The flags those ports leave behind
 * tell the worker how to finish once the supervisor returns.
 */
#include "zerodha-backend/src/market/workers.h"

#include "broker-core/src/runtime/feed_supervisor.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "zerodha-backend/src/broker/waits.h"
#include "zerodha-backend/src/market/fanout.h"
#include "zerodha-backend/src/module_events/channel.h"

#include <algorithm>
#include <variant>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using broker::Shutdown;
using module_events::publish_event;

namespace {

std::string feed_text(Feed feed) {
  return feed == Feed::Market ? "market" : "trading";
}

flog::Field operation() {
  return flog::text("operation", "broker_connection");
}

// Runs on the blocking pool so the store's work does not hold up the coroutine's executor; the job
// owns its own reference to the store. Without a store there is nothing to invalidate.
rt::Task<void> invalidate(const StreamContext& context, std::uint64_t generation) {
  if (!context.session) co_return;
  auto store = context.session;
  auto job = [store, generation] { store->invalidate_session(generation); };
  co_await rt::spawn_blocking(std::move(job));
}

// Why an attempt failed, and whether the worker tries again.
struct AttemptFailure {
  enum class Kind {
    Retry,     // logged, announced, and tried again after the pause
    Rejected,  // the handshake was refused as unauthorised: the session was invalidated
    Stopped,   // the worker's stop came first
    BadUrl,    // the ticker URL does not parse: the worker ends without a word
  };
  Kind kind = Kind::Retry;
  // Filled for Retry only; the other kinds leave it empty.
  std::string reason;
};

// What the worker's ports share; the supervisor calls them one at a time.
struct SocketWorker {
  app::ZerodhaState state;
  StreamContext context;
  rt::CancellationToken stop;
  std::uint64_t generation = 0;
  Feed feed = Feed::Market;
  module_events::Feed status_feed = module_events::Feed::Market;
  std::string feed_name;
  // Carries the access token in its query, so it must stay out of logs and events.
  std::string url;
  net::WebSocket socket;
  // Set by the `connected` port and cleared by `lost`; still true after the supervisor returns, it
  // means the worker was stopped mid-session.
  bool in_session = false;
  std::string ended_because;
  // Set for BadUrl only; the worker then returns without its closing status and log line.
  bool quiet_end = false;
};

using Ports = broker_core::runtime::FeedPorts<net::WebSocket, AttemptFailure, ApiError>;
using broker_core::runtime::FeedStep;

rt::Task<std::expected<net::WebSocket, AttemptFailure>> open_socket(
    std::shared_ptr<SocketWorker> w) {
  auto connect = co_await broker::select_socket_connect(w->stop, w->url, w->context.connect);
  if (std::holds_alternative<Shutdown>(connect)) {
    co_return std::unexpected(AttemptFailure{AttemptFailure::Kind::Stopped, {}});
  }
  // Alternative 1 is the connect result, itself either a socket or an error. A null pointer here
  // means neither shutdown nor a result, which leaves the timeout text below as the reason.
  auto* attempt = std::get_if<1>(&connect);
  if (attempt && *attempt) co_return std::move(**attempt);
  std::string reason = "Broker connection handshake timed out after 30 seconds";
  if (attempt) {
    const auto& failure = attempt->error();
    // The ticker URL is a constant; one that does not parse ends the worker.
    if (failure.kind == net::WsConnectError::Kind::InvalidUrl) {
      co_return std::unexpected(AttemptFailure{AttemptFailure::Kind::BadUrl, {}});
    }
    // Only these two statuses condemn the session; a refusal with 503, say, falls through to an
    // ordinary retry.
    if (failure.kind == net::WsConnectError::Kind::Refused &&
        (failure.http_status == 401 || failure.http_status == 403)) {
      flog::warn(kWorkersTarget, "Broker socket authentication rejected",
                 {operation(), flog::text("feed", w->feed_name)});
      co_await invalidate(w->context, w->generation);
      co_return std::unexpected(AttemptFailure{AttemptFailure::Kind::Rejected, {}});
    }
    reason = failure.message.empty() ? "Broker connection failed" : failure.message;
  }
  co_return std::unexpected(AttemptFailure{AttemptFailure::Kind::Retry, std::move(reason)});
}

// Each port captures the shared pointer, so the worker's data lives as long as any port does. One
// connection passes through open, install, connected, receive, handle and lost; an open that fails
// goes to `attempt_failed` instead.
Ports socket_ports(std::shared_ptr<SocketWorker> w) {
  Ports p;
  p.open = [w] { return open_socket(w); };
  p.install = [w](net::WebSocket socket) -> rt::Task<bool> {
    w->socket = std::move(socket);
    co_return true;
  };
  p.connected = [w] {
    flog::info(kWorkersTarget, "Broker socket connected",
               {operation(), flog::text("feed", w->feed_name)});
    w->in_session = true;
    module_events::publish_connection_status(w->state, w->status_feed, true);
  };
  // The session is the read: it ends only when the connection does.
  p.receive = [w] {
    // The session gets its own copy of the socket handle, while `w->socket` stays behind for the
    // abort in `lost` or at the worker's end.
    return run_broker_session(w->state, w->context, w->socket, w->generation, w->feed);
  };
  // The only message `receive` yields is the reason the session ended, so each one means Lost. The
  // text is kept for the log line in `lost`.
  p.handle = [w](ApiError ended) -> rt::Task<FeedStep> {
    w->ended_because = error::api_error_text(ended);
    co_return FeedStep::Lost;
  };
  p.lost = [w] {
    w->socket.abort();
    w->in_session = false;
    flog::warn(
        kWorkersTarget, "Broker stream interrupted; reconnecting",
        {operation(), flog::text("feed", w->feed_name), flog::text("reason", w->ended_because)});
    // Goes to the trading channel for both feeds; only the message text tells them apart.
    publish_event(w->state.trading_events, "notification",
                  {{"message", w->feed == Feed::Market ? "Market feed interrupted; reconnecting"
                                                       : "Trading feed interrupted; reconnecting"},
                   {"type", "error"}});
    module_events::publish_connection_status(w->state, w->status_feed, false);
  };
  // Returning true asks for another attempt, false ends the supervision. Rejected and Stopped end
  // it without setting `quiet_end`, so the worker still announces its stop.
  p.attempt_failed = [w](const AttemptFailure& failure, rt::Duration next_pause) {
    if (failure.kind == AttemptFailure::Kind::BadUrl) w->quiet_end = true;
    if (failure.kind != AttemptFailure::Kind::Retry) return false;
    const auto retry = std::chrono::duration_cast<std::chrono::seconds>(next_pause).count();
    flog::warn(kWorkersTarget, "Broker connection failed; retry scheduled",
               {operation(), flog::text("feed", w->feed_name), flog::number("retry_seconds", retry),
                flog::text("reason", failure.reason)});
    module_events::publish_connection_status(w->state, w->status_feed, false);
    return true;
  };
  return p;
}

}  // namespace

// For example 8 gives 16, while 16 doubles to 32 and is capped at 30. Zero stays zero.
int next_backoff_seconds(int seconds) {
  return std::min(2 * seconds, kMaxBackoffSeconds);
}

// Only the two values are encoded; `ticker_url` is used as it stands and must not already contain
// a query.
std::string ticker_connect_url(const std::string& ticker_url,
                               const std::optional<std::string>& api_key,
                               const std::string& access_token) {
  return ticker_url + "?" +
         net::form_encode_pairs(
             {{"api_key", api_key.value_or("")}, {"access_token", access_token}});
}

rt::Task<void> run_broker_socket_worker(app::ZerodhaState state, StreamContext context,
                                        std::string access_token, rt::CancellationToken stop,
                                        std::uint64_t generation, Feed feed) {
  auto w = std::make_shared<SocketWorker>();
  // The session store's key takes precedence over the settings. This and the URL are worked out
  // before `state` and `context` are moved into the worker below.
  const std::optional<std::string> api_key =
      context.session ? context.session->api_key() : state.settings.api_key;
  w->url = ticker_connect_url(context.ticker_url, api_key, access_token);
  w->feed_name = feed_text(feed);
  w->status_feed =
      feed == Feed::Market ? module_events::Feed::Market : module_events::Feed::Trading;
  w->state = std::move(state);
  w->context = std::move(context);
  w->stop = stop;
  w->generation = generation;
  w->feed = feed;

  broker_core::runtime::FeedOptions options;
  // One attempt a round: 1, 2, 4, 8, 16, then 30 s between attempts, from 1 s again after every
  // connect.
  options.policy = {1, std::chrono::seconds(1), std::chrono::seconds(kMaxBackoffSeconds)};
  if (w->context.clock) options.clock = w->context.clock;
  options.stop = stop;
  co_await broker_core::runtime::supervise_feed(socket_ports(w), std::move(options),
                                                broker_core::runtime::FeedStart::Connecting);
  if (w->quiet_end) co_return;
  // The `lost` port did not run for this connection, so the socket is still open and has to be
  // aborted here.
  if (w->in_session) {
    // Stopped while a session ran.
    w->socket.abort();
    module_events::publish_connection_status(w->state, w->status_feed, false);
  }
  module_events::publish_connection_status(w->state, w->status_feed, false);
  flog::info(kWorkersTarget, "Broker socket worker stopped",
             {operation(), flog::text("feed", w->feed_name)});
}

// Each turn of the outer loop serves one session: wait for a token, run both workers, tear down.
// It waits on the session and not on the workers, so a worker that ended by itself is started
// again only with the next session.
rt::Task<void> start_broker_workers(app::ZerodhaState state, StreamContext context) {
  if (!context.session) {
    co_await state.token.cancelled();
    co_return;
  }
  auto watch = context.session->subscribe_session_watch();
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    (void)watch.borrow_and_update();
    // Read after the watch is marked as seen: a login landing between the two steps still counts
    // as unseen and wakes the next wait, so it cannot be missed.
    auto current = context.session->session_access_token();
    if (!current) {
      (void)co_await broker::select_session_change(state.token, watch);
      if (state.token.is_cancelled()) co_return;
      continue;
    }

    // A child token per session lets this pair be stopped without cancelling the back end's own
    // token.
    auto stop = state.token.child();
    // Tasks of the back end's group, so that a stop that has to abort this worker ends them too.
    auto market =
        state.tasks.spawn(ex, "market stream",
                          run_broker_socket_worker(state, context, current->access_token, stop,
                                                   current->generation, Feed::Market));
    auto trading =
        state.tasks.spawn(ex, "trading stream",
                          run_broker_socket_worker(state, context, current->access_token, stop,
                                                   current->generation, Feed::Trading));
    // One spawn may have succeeded before the group closed, so whichever worker exists is stopped
    // and joined before returning.
    if (!market || !trading) {  // the group is closed: the back end is stopping
      stop.cancel();
      if (market) (void)co_await market->join();
      if (trading) (void)co_await trading->join();
      co_return;
    }
    // A change that is already the running session (it was made between marking the watch and
    // reading the token) is no change: the workers keep running.
    for (;;) {
      (void)co_await broker::select_session_change(state.token, watch);
      if (state.token.is_cancelled()) break;
      (void)watch.borrow_and_update();
      auto now = context.session->session_access_token();
      // With generation 7 running, a wake-up that still finds 7 is ignored; finding 8, or no
      // token, ends this pair.
      if (!now || now->generation != current->generation) break;
    }
    // Both workers are cancelled before either is joined, so they wind down together. The joins
    // must come before the clearing below, or a worker still running could write old-session data
    // into the emptied state.
    stop.cancel();
    (void)co_await market->join();
    (void)co_await trading->join();

    {
      // Each lock has its own scope, so the two are never held together nor while events are
      // published.
      std::lock_guard lk(state.trading->mu);
      state.trading->value = app::TradingState{};
    }
    if (context.market_data) {
      std::lock_guard lk(context.market_data->mu);
      context.market_data->quotes.clear();
    }
    // Sent after the state is emptied. A direct switch to a newer session also passes through
    // here, so clients see logged_in false before the next turn starts its workers.
    publish_event(state.trading_events, "position", nlohmann::json::array());
    publish_event(state.trading_events, "orders_snapshot", nlohmann::json::array());
    publish_event(state.trading_events, "session_status", {{"logged_in", false}});
    publish_event(state.market_events, "session_status", {{"logged_in", false}});
    if (state.token.is_cancelled()) co_return;
  }
}

std::function<rt::Task<void>(app::ZerodhaState)> default_broker_workers() {
  return [](app::ZerodhaState state) {
    // The context is filled from `state` before `state` is moved into the supervisor.
    StreamContext context;
    context.session = state.kite_session;
    context.ticker_url = state.kite_ticker_url;
    // The state's own cache, so that master activation empties the cache the sessions fill.
    context.market_data = state.market_data ? state.market_data
                                            : std::make_shared<MarketDataState>(rt::system_clock());
    context.services = with_chain_services(default_stream_services());
    return start_broker_workers(std::move(state), std::move(context));
  };
}

// The captured context is copied on each call, so the service can be started repeatedly; the runs
// share its session store, market data and clock.
std::function<rt::Task<void>(app::ZerodhaState)> broker_workers_service(StreamContext context) {
  return [context = std::move(context)](app::ZerodhaState state) {
    return start_broker_workers(std::move(state), context);
  };
}

}  // namespace zerodha_backend::market
