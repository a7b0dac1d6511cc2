#include "zerodha-backend/src/market/workers.h"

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
using broker::Selection;
using broker::Shutdown;
using module_events::publish_event;

namespace {

std::string feed_text(Feed feed) { return feed == Feed::Market ? "market" : "trading"; }

flog::Field operation() { return flog::text("operation", "broker_connection"); }

rt::Task<void> invalidate(const StreamContext& context, std::uint64_t generation) {
  if (!context.session) co_return;
  auto store = context.session;
  auto job = [store, generation] { store->invalidate_session(generation); };
  co_await rt::spawn_blocking(std::move(job));
}

struct SessionEnded {
  ApiError error;
};
using SessionRace = std::variant<Shutdown, SessionEnded>;

rt::Task<SessionRace> race_session(const rt::CancellationToken& stop, app::ZerodhaState state,
                                   StreamContext context, net::WebSocket socket,
                                   std::uint64_t generation, Feed feed) {
  auto shutdown = broker::shutdown_branch<SessionRace>(stop);
  auto session = [&](Selection<SessionRace>& s) -> rt::Task<void> {
    ApiError error = co_await run_broker_session(state, context, socket, generation, feed);
    s.finish(SessionEnded{std::move(error)});
  };
  SessionRace out = co_await broker::select_first<SessionRace>(shutdown, session);
  co_return out;
}

struct Slept {};
using SleepRace = std::variant<Shutdown, Slept>;

rt::Task<SleepRace> race_sleep(const rt::CancellationToken& stop, const kite::MonotonicClock& clock,
                               rt::TimePoint until) {
  auto shutdown = broker::shutdown_branch<SleepRace>(stop);
  auto sleep = [&clock, until](Selection<SleepRace>& s) -> rt::Task<void> {
    co_await clock.sleep_until(until);
    s.finish(Slept{});
  };
  SleepRace out = co_await broker::select_first<SleepRace>(shutdown, sleep);
  co_return out;
}

}  // namespace

int next_backoff_seconds(int seconds) { return std::min(2 * seconds, kMaxBackoffSeconds); }

std::string ticker_connect_url(const std::string& ticker_url,
                               const std::optional<std::string>& api_key,
                               const std::string& access_token) {
  return ticker_url + "?" +
         net::form_encode_pairs({{"api_key", api_key.value_or("")},
                                 {"access_token", access_token}});
}

rt::Task<void> run_broker_socket_worker(app::ZerodhaState state, StreamContext context,
                                        std::string access_token, rt::CancellationToken stop,
                                        std::uint64_t generation, Feed feed) {
  const std::string feed_name = feed_text(feed);
  const auto& clock = context.timer();
  const auto feed_status = feed == Feed::Market ? module_events::Feed::Market
                                                : module_events::Feed::Trading;
  const std::optional<std::string> api_key =
      context.session ? context.session->api_key() : state.settings.api_key;
  const std::string url = ticker_connect_url(context.ticker_url, api_key, access_token);
  int backoff = 1;

  for (;;) {
    auto connect = co_await broker::select_socket_connect(stop, url, context.connect);
    if (std::holds_alternative<Shutdown>(connect)) break;

    if (auto* attempt = std::get_if<1>(&connect); attempt && *attempt) {
      net::WebSocket socket = std::move(**attempt);
      flog::info(kWorkersTarget, "Broker socket connected",
                 {operation(), flog::text("feed", feed_name)});
      backoff = 1;
      module_events::publish_connection_status(state, feed_status, true);
      auto ended = co_await race_session(stop, state, context, socket, generation, feed);
      socket.abort();
      if (std::holds_alternative<Shutdown>(ended)) {
        module_events::publish_connection_status(state, feed_status, false);
        break;
      }
      const auto reason = error::api_error_text(std::get<SessionEnded>(ended).error);
      flog::warn(kWorkersTarget, "Broker stream interrupted; reconnecting",
                 {operation(), flog::text("feed", feed_name), flog::text("reason", reason)});
      publish_event(state.trading_events, "notification",
                    {{"message", feed == Feed::Market ? "Market feed interrupted; reconnecting"
                                                      : "Trading feed interrupted; reconnecting"},
                     {"type", "error"}});
      module_events::publish_connection_status(state, feed_status, false);
    } else {
      std::string reason = "Broker connection handshake timed out after 30 seconds";
      if (attempt) {
        const auto& failure = attempt->error();
        // The ticker URL is a constant; one that does not parse ends the worker.
        if (failure.kind == net::WsConnectError::Kind::InvalidUrl) co_return;
        if (failure.kind == net::WsConnectError::Kind::Refused &&
            (failure.http_status == 401 || failure.http_status == 403)) {
          flog::warn(kWorkersTarget, "Broker socket authentication rejected",
                     {operation(), flog::text("feed", feed_name)});
          co_await invalidate(context, generation);
          break;
        }
        reason = failure.message.empty() ? "Broker connection failed" : failure.message;
      }
      flog::warn(kWorkersTarget, "Broker connection failed; retry scheduled",
                 {operation(), flog::text("feed", feed_name),
                  flog::number("retry_seconds", backoff), flog::text("reason", reason)});
      module_events::publish_connection_status(state, feed_status, false);
    }

    if (stop.is_cancelled()) break;
    auto slept =
        co_await race_sleep(stop, clock, clock.now() + std::chrono::seconds(backoff));
    if (std::holds_alternative<Shutdown>(slept)) break;
    backoff = next_backoff_seconds(backoff);
  }

  module_events::publish_connection_status(state, feed_status, false);
  flog::info(kWorkersTarget, "Broker socket worker stopped",
             {operation(), flog::text("feed", feed_name)});
}

rt::Task<void> start_broker_workers(app::ZerodhaState state, StreamContext context) {
  if (!context.session) {
    co_await state.token.cancelled();
    co_return;
  }
  auto watch = context.session->subscribe_session_watch();
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    (void)watch.borrow_and_update();
    auto current = context.session->session_access_token();
    if (!current) {
      (void)co_await broker::select_session_change(state.token, watch);
      if (state.token.is_cancelled()) co_return;
      continue;
    }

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
      if (!now || now->generation != current->generation) break;
    }
    stop.cancel();
    (void)co_await market->join();
    (void)co_await trading->join();

    {
      std::lock_guard lk(state.trading->mu);
      state.trading->value = app::TradingState{};
    }
    if (context.market_data) {
      std::lock_guard lk(context.market_data->mu);
      context.market_data->quotes.clear();
    }
    publish_event(state.trading_events, "position", nlohmann::json::array());
    publish_event(state.trading_events, "orders_snapshot", nlohmann::json::array());
    publish_event(state.trading_events, "session_status", {{"logged_in", false}});
    publish_event(state.market_events, "session_status", {{"logged_in", false}});
    if (state.token.is_cancelled()) co_return;
  }
}

std::function<rt::Task<void>(app::ZerodhaState)> default_broker_workers() {
  return [](app::ZerodhaState state) {
    StreamContext context;
    context.session = state.kite_session;
    context.ticker_url = state.kite_ticker_url;
    // The state's own cache, so that master activation empties the cache the sessions fill.
    context.market_data = state.market_data
                              ? state.market_data
                              : std::make_shared<MarketDataState>(rt::system_clock());
    context.services = with_chain_services(default_stream_services());
    return start_broker_workers(std::move(state), std::move(context));
  };
}

std::function<rt::Task<void>(app::ZerodhaState)> broker_workers_service(StreamContext context) {
  return [context = std::move(context)](app::ZerodhaState state) {
    return start_broker_workers(std::move(state), context);
  };
}

}  // namespace zerodha_backend::market
