/*
 * Serves the market and trading feeds to WebSocket clients by describing each connection to the
 * broker core's `serve_session`, which then drives it. A request goes from the route handler
 * through `accept_websocket` to `run_session` and on to `serve_zerodha_socket_client`, which
 * subscribes, prepares the greeting and a snapshot callback, and sets the limits. The feeds differ
 * in their stream, connected flag and snapshot: the trading one is read under a lock, the market
 * one is awaited from a supplied source.
 */
#include "zerodha-backend/src/websocket/server.h"

#include "broker-core/src/events/envelope.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"

#include <mutex>
#include <utility>

namespace zerodha_backend::websocket {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
namespace fanout = broker_core::fanout;
using broker_core::events::event_envelope;

namespace {

std::string_view feed_text(SocketFeed feed) {
  return feed == SocketFeed::Market ? "market" : "trading";
}

// Reads the flag at the moment of the call, so a session's greeting and its disconnect log line
// can report different values.
bool broker_connected(const app::ZerodhaState& state, SocketFeed feed) {
  return feed == SocketFeed::Market ? state.market_connected->load()
                                    : state.trading_connected->load();
}

// The trading snapshot, read under the trading-state lock; what the session's receiver holds by
// then is covered by it and not sent again.
rt::Task<fanout::Envelopes> trading_snapshot(app::ZerodhaState state, const fanout::Cover& cover) {
  // `cover` is held by reference, so the caller must keep it alive until this task has finished.
  fanout::Envelopes out;
  {
    // One lock spans all three parts, so they describe the same moment. Nothing may be awaited in
    // this block: a coroutine can resume on another thread, and a `std::mutex` must be unlocked by
    // the thread that locked it.
    std::lock_guard lk(state.trading->mu);
    const auto& trading = state.trading->value;
    out.push_back(
        event_envelope("orders_snapshot", module_events::orders_snapshot_json(state, trading)));
    out.push_back(
        event_envelope("position", module_events::positions_snapshot_json(state, trading)));
    out.push_back(event_envelope("sync_status", module_events::sync_status_data(trading)));
    // Must stay inside the lock. If it ran after the unlock, an order applied and published in
    // between would be dropped from the receiver although the snapshot does not hold it.
    cover();
  }
  co_return out;
}

rt::Task<fanout::Envelopes> market_snapshot(app::ZerodhaState state, MarketSnapshotSource source) {
  fanout::Envelopes out;
  if (!source) co_return out;
  auto events = co_await source(state);
  for (auto& [event, data] : events) out.push_back(event_envelope(event, std::move(data)));
  co_return out;
}

}  // namespace

// The switch has no default, so compiler enum warnings can point out an enumerator without a case;
// a value outside the list falls through to "client_closed". Some texts differ from their
// enumerator, such as "broadcast_closed" for `StreamClosed`, so search the logs by these strings.
std::string_view session_end_text(SessionEnd end) {
  switch (end) {
    case SessionEnd::GreetingWriteFailed:
      return "initial_status_write_failed";
    case SessionEnd::SnapshotWriteFailed:
      return "initial_snapshot_write_failed";
    case SessionEnd::Shutdown:
      return "shutdown";
    case SessionEnd::HeartbeatWriteFailed:
      return "heartbeat_write_failed";
    case SessionEnd::EventWriteFailed:
      return "event_write_failed";
    case SessionEnd::ClientReadFailed:
      return "client_read_failed";
    case SessionEnd::ClientClosed:
      return "client_closed";
    case SessionEnd::StreamClosed:
      return "broadcast_closed";
    case SessionEnd::ClientLagged:
      return "client_lagged";
    case SessionEnd::ResyncForwarded:
      return "resync_forwarded";
  }
  return "client_closed";
}

// Assembled by hand because `nlohmann::json` keeps object keys sorted and would write `data`
// before `event`. A missing member becomes null: {"ts":5,"event":"x"} gives
// {"event":"x","data":null,"ts":5}, and a value that is no object gives three nulls.
std::string write_event_envelope_json(const nlohmann::json& envelope) {
  // Static, because `member` returns a reference that has to outlive the lambda call.
  static const nlohmann::json kNull;
  auto member = [&](const char* key) -> const nlohmann::json& {
    if (!envelope.is_object()) return kNull;
    auto it = envelope.find(key);
    return it == envelope.end() ? kNull : *it;
  };
  std::string out;
  out.reserve(128);
  out += "{\"event\":";
  foundation::json::write_to(out, member("event"));
  out += ",\"data\":";
  foundation::json::write_to(out, member("data"));
  out += ",\"ts\":";
  foundation::json::write_to(out, member("ts"));
  out += '}';
  return out;
}

rt::Task<SessionEnd> serve_zerodha_socket_client(net::WebSocket socket, app::ZerodhaState state,
                                                 SocketFeed feed, SocketServerContext context) {
  const auto feed_name = std::string(feed_text(feed));
  flog::info(kServerTarget, "Frontend socket connected",
             {flog::text("operation", "frontend_connection"), flog::text("feed", feed_name)});

  fanout::SessionSource<nlohmann::json> source;
  // Subscribed before anything is sent: nothing published from here on is missed.
  source.events =
      feed == SocketFeed::Market ? context.market.subscribe() : context.trading.subscribe();
  source.greeting.push_back(event_envelope(
      "connection_status", module_events::connection_status_data(broker_connected(state, feed))));
  if (feed == SocketFeed::Trading) {
    // Only stored here; the state is read when the session calls it, after the subscription above.
    // The captured copy of the state serves that later call.
    source.snapshot = [state](const fanout::Cover& cover) {
      return trading_snapshot(state, cover);
    };
  } else {
    // The cover callback is ignored, so market events already waiting in the receiver are still
    // forwarded after the snapshot, even where it reflects them.
    source.snapshot = [state, market = context.market_snapshot](const fanout::Cover&) {
      return market_snapshot(state, market);
    };
  }
  source.texts = context.frame_texts;

  fanout::SessionOptions options;
  options.heartbeat_period = context.options.heartbeat_period;
  options.heartbeat_clock = context.options.clock;
  options.resync_reason = std::string(kResyncReason);
  options.write_limit = context.options.write_limit;
  options.close_limit = context.options.close_limit;
  // With shared frame texts one session's output is sent to others too, so this writer must depend
  // on the envelope alone and never on the client.
  options.write = write_event_envelope_json;
  options.stop = state.token;
  // Holds its own copy of the feed name, because the callback moves into the session with the
  // options while the name is still needed for the last log line.
  options.on_lag = [feed_name](std::uint64_t missed) {
    flog::warn(kServerTarget, "Frontend stream fell behind; snapshot reconnect required",
               {flog::text("operation", "frontend_connection"), flog::text("feed", feed_name),
                flog::number("skipped", missed)});
  };
  // `source` and `options` are given away here; `state` was only copied into them, so it can still
  // be read for the disconnect log.
  const SessionEnd end = co_await fanout::serve_session<nlohmann::json>(
      std::move(socket), std::move(source), std::move(options));

  flog::info(kServerTarget, "Frontend socket disconnected",
             {flog::text("operation", "frontend_connection"), flog::text("feed", feed_name),
              flog::text("reason", std::string(session_end_text(end))),
              flog::boolean("broker_connected", broker_connected(state, feed))});
  co_return end;
}

namespace {

using EnvelopeTexts = net::SharedFrameTexts<nlohmann::json>;

// Drops the end reason, which is already logged by then, to give the WebSocket handler a task
// without a result.
rt::Task<void> run_session(net::WebSocket socket, app::ZerodhaState state, SocketFeed feed,
                           SocketServerContext context) {
  (void)co_await serve_zerodha_socket_client(std::move(socket), std::move(state), feed,
                                             std::move(context));
}

rt::Task<net::Response> ready(net::Response response) {
  co_return response;
}

// The handlers are plain functions returning tasks whose parameters are copies, so no coroutine
// reads a lambda capture after the lambda is gone.
lib::StateHandler socket_handler(SocketServerContext context, SocketFeed feed) {
  // Created once per handler, outside the lambda, so that its connections share one set of texts;
  // created inside, each connection would write every envelope again.
  if (!context.frame_texts) context.frame_texts = std::make_shared<EnvelopeTexts>();
  return [context = std::move(context), feed](app::ZerodhaState state, net::Request request) {
    // Captures copies, since the session may start after the outer call has returned and its
    // locals are gone.
    net::WebSocketHandler session = [state, context, feed](net::Request, net::WebSocket socket) {
      return run_session(std::move(socket), state, feed, context);
    };
    return ready(net::accept_websocket(request, std::move(session)));
  };
}

}  // namespace

lib::StateHandler zerodha_market_socket_handler(SocketServerContext context) {
  return socket_handler(std::move(context), SocketFeed::Market);
}

lib::StateHandler zerodha_trading_socket_handler(SocketServerContext context) {
  return socket_handler(std::move(context), SocketFeed::Trading);
}

// Each handler gets its own copy of the context. Without `frame_texts` the two feeds therefore
// create separate sets; a set already present is shared by both.
void add_socket_handlers(lib::RouteHandlers& handlers, const SocketServerContext& context) {
  handlers.set("zerodha_market_socket_handler", zerodha_market_socket_handler(context));
  handlers.set("zerodha_trading_socket_handler", zerodha_trading_socket_handler(context));
}

}  // namespace zerodha_backend::websocket
