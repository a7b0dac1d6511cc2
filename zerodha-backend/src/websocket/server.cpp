#include "zerodha-backend/src/websocket/server.h"

#include "broker-core/src/events/envelope.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/frame_texts.h"
#include "zerodha-backend/src/broker/waits.h"

#include <mutex>
#include <optional>
#include <variant>

namespace zerodha_backend::websocket {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using broker::Selection;
using broker::Shutdown;
using module_events::Envelope;
using module_events::EnvelopeReceiver;

namespace {

std::string_view feed_text(SocketFeed feed) {
  return feed == SocketFeed::Market ? "market" : "trading";
}

bool broker_connected(const app::ZerodhaState& state, SocketFeed feed) {
  return feed == SocketFeed::Market ? state.market_connected->load()
                                    : state.trading_connected->load();
}

struct HeartbeatDue {};
using ClientItem = std::expected<net::Message, net::WsError>;
struct PumpEnded {
  SessionEnd end;
};
using Step = std::variant<Shutdown, HeartbeatDue, ClientItem, PumpEnded>;

// Waits for the next thing the session itself must act on; events are forwarded by the pump
// beside it (forward_events). A client frame or a pump outcome that arrives in the very instant
// another branch wins is kept in its slot and handled on the next pass.
rt::Task<Step> next_step(const rt::CancellationToken& token, const rt::JoinHandle<SessionEnd>& pump,
                         const net::WebSocket& client, const kite::MonotonicClock& clock,
                         rt::TimePoint heartbeat_at, std::optional<ClientItem>& client_slot,
                         std::optional<SessionEnd>& pump_slot) {
  auto shutdown = broker::shutdown_branch<Step>(token);
  auto heartbeat = [&clock, heartbeat_at](Selection<Step>& s) -> rt::Task<void> {
    co_await clock.sleep_until(heartbeat_at);
    s.finish(HeartbeatDue{});
  };
  auto message = [&client, &client_slot](Selection<Step>& s) -> rt::Task<void> {
    auto item = co_await client.receive();
    if (s.claim()) {
      s.set(Step(std::in_place_index<2>, std::move(item)));
    } else {
      client_slot.emplace(std::move(item));
    }
  };
  auto pumped = [&pump, &pump_slot](Selection<Step>& s) -> rt::Task<void> {
    auto joined = co_await pump.join();
    // A pump that did not end by itself was aborted, which only the session does.
    const SessionEnd end = joined ? *joined : SessionEnd::BroadcastClosed;
    if (!s.finish(PumpEnded{end})) pump_slot.emplace(end);
  };
  Step step = co_await broker::select_first<Step>(shutdown, heartbeat, message, pumped);
  co_return step;
}

rt::Task<void> send_close(const net::WebSocket& socket, rt::Duration limit) {
  (void)co_await socket.close(std::nullopt, limit);
}

using EnvelopeTexts = net::SharedFrameTexts<nlohmann::json>;

// Forwards the hub stream to the client until it must stop: a failed or slow write, the stream
// closed, or the client fell behind (`resync_required`; the session then closes). It waits on the
// stream alone, so an event costs one wake-up and one queued write per client, and the text of
// an event is written once for every session of the feed; the session watches shutdown, the
// client and the heartbeat, and aborts the pump when it ends first.
rt::Task<SessionEnd> forward_events(net::WebSocket socket, EnvelopeReceiver events,
                                    std::shared_ptr<EnvelopeTexts> texts, std::string feed_name,
                                    SocketServerOptions options) {
  for (;;) {
    auto item = co_await events.recv();
    if (item) {
      auto text = texts->text_of(*item, [](const nlohmann::json& envelope) {
        return write_event_envelope_json(envelope);
      });
      auto sent =
          co_await socket.send(net::Message::shared_text(std::move(text)), options.write_limit);
      if (!sent) co_return SessionEnd::EventWriteFailed;
      continue;
    }
    if (item.error().kind != rt::broadcast::RecvError::Kind::Lagged) {
      co_return SessionEnd::BroadcastClosed;
    }
    flog::warn(kServerTarget, "Frontend stream fell behind; snapshot reconnect required",
               {flog::text("operation", "frontend_connection"), flog::text("feed", feed_name),
                flog::number("skipped", item.error().missed)});
    auto envelope = broker_core::events::event_envelope(
        "resync_required", nlohmann::json{{"reason", std::string(kResyncReason)}});
    (void)co_await socket.send(net::Message::text(write_event_envelope_json(envelope)),
                               options.write_limit);
    // The session sends the close frame: the client's answer to it must find the session
    // already ending as lagged, not as closed by the client.
    co_return SessionEnd::ClientLagged;
  }
}

}  // namespace

std::string_view session_end_text(SessionEnd end) {
  switch (end) {
    case SessionEnd::InitialStatusWriteFailed:
      return "initial_status_write_failed";
    case SessionEnd::InitialSnapshotWriteFailed:
      return "initial_snapshot_write_failed";
    case SessionEnd::Shutdown:
      return "shutdown";
    case SessionEnd::PingReplyFailed:
      return "ping_reply_failed";
    case SessionEnd::HeartbeatWriteFailed:
      return "heartbeat_write_failed";
    case SessionEnd::EventWriteFailed:
      return "event_write_failed";
    case SessionEnd::ClientReadFailed:
      return "client_read_failed";
    case SessionEnd::ClientClosed:
      return "client_closed";
    case SessionEnd::BroadcastClosed:
      return "broadcast_closed";
    case SessionEnd::ClientLagged:
      return "client_lagged";
  }
  return "client_closed";
}

std::string write_event_envelope_json(const nlohmann::json& envelope) {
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

rt::Task<bool> send_socket_message_with_limit(const net::WebSocket& socket, net::Message message,
                                              rt::CancellationToken token, rt::Duration limit) {
  if (token.is_cancelled()) co_return false;
  using Out = std::variant<Shutdown, bool>;
  auto shutdown = broker::shutdown_branch<Out>(token);
  auto write = [&socket, &message, limit](Selection<Out>& s) -> rt::Task<void> {
    auto sent = co_await socket.send(std::move(message), limit);
    s.finish(Out(std::in_place_index<1>, sent.has_value()));
  };
  Out out = co_await broker::select_first<Out>(shutdown, write);
  co_return out.index() == 1 && std::get<1>(out);
}

rt::Task<bool> send_socket_event_envelope(const net::WebSocket& socket, std::string_view event,
                                          nlohmann::json data, rt::CancellationToken token,
                                          rt::Duration limit) {
  auto envelope = broker_core::events::event_envelope(std::string(event), std::move(data));
  auto text = net::Message::text(write_event_envelope_json(envelope));
  bool sent =
      co_await send_socket_message_with_limit(socket, std::move(text), std::move(token), limit);
  co_return sent;
}

rt::Task<SessionEnd> serve_zerodha_socket_client(net::WebSocket socket, app::ZerodhaState state,
                                                 SocketFeed feed, SocketServerContext context) {
  const auto feed_name = std::string(feed_text(feed));
  const auto& options = context.options;
  const auto clock = options.clock ? options.clock : kite::steady_monotonic_clock();
  const rt::CancellationToken token = state.token;
  flog::info(kServerTarget, "Frontend socket connected",
             {flog::text("operation", "frontend_connection"), flog::text("feed", feed_name)});

  // Subscribed before anything is sent: nothing published from here on is missed.
  EnvelopeReceiver events =
      feed == SocketFeed::Market ? context.market.subscribe() : context.trading.subscribe();

  auto run = [&]() -> rt::Task<SessionEnd> {
    const bool connected = broker_connected(state, feed);
    bool sent = co_await send_socket_event_envelope(
        socket, "connection_status", module_events::connection_status_data(connected), token,
        options.write_limit);
    if (!sent) co_return SessionEnd::InitialStatusWriteFailed;

    // The snapshot.
    std::vector<std::pair<std::string, nlohmann::json>> snapshot;
    if (feed == SocketFeed::Trading) {
      std::lock_guard lk(state.trading->mu);
      const auto& trading = state.trading->value;
      snapshot.emplace_back("orders_snapshot", module_events::orders_snapshot_json(state, trading));
      snapshot.emplace_back("position", module_events::positions_snapshot_json(state, trading));
      snapshot.emplace_back("sync_status", module_events::sync_status_data(trading));
      // What is waiting now is covered by the snapshot.
      while (events.try_recv()) {
      }
    } else if (context.market_snapshot) {
      snapshot = co_await context.market_snapshot(state);
    }
    for (auto& [event, data] : snapshot) {
      sent = co_await send_socket_event_envelope(socket, event, std::move(data), token,
                                                 options.write_limit);
      if (!sent) co_return SessionEnd::InitialSnapshotWriteFailed;
    }

    // Streaming. Heartbeats fall due every period from now, the first at once so that it
    // follows the snapshot; one that fell due while the session was busy is sent as soon as it
    // can be, each in turn.
    rt::TimePoint heartbeat_at = clock->now() + options.heartbeat_period;
    sent = co_await send_socket_event_envelope(socket, "heartbeat", nlohmann::json::object(), token,
                                               options.write_limit);
    if (!sent) co_return SessionEnd::HeartbeatWriteFailed;

    auto texts = context.frame_texts ? context.frame_texts : std::make_shared<EnvelopeTexts>();
    const rt::Executor ex = co_await rt::asio::this_coro::executor;
    auto pump = rt::spawn(
        ex, forward_events(socket, std::move(events), std::move(texts), feed_name, options));
    // The pump never outlives the session: aborted on every way out, and awaited below.
    struct AbortOnExit {
      const rt::JoinHandle<SessionEnd>& pump;
      ~AbortOnExit() { pump.abort(); }
    } abort_on_exit{pump};

    std::optional<ClientItem> client_slot;
    std::optional<SessionEnd> pump_slot;
    for (;;) {
      Step step;
      if (client_slot) {
        step = Step(std::in_place_index<2>, std::move(*client_slot));
        client_slot.reset();
      } else if (pump_slot) {
        step = Step(PumpEnded{*pump_slot});
        pump_slot.reset();
      } else {
        step =
            co_await next_step(token, pump, socket, *clock, heartbeat_at, client_slot, pump_slot);
      }

      if (std::holds_alternative<Shutdown>(step)) {
        pump.abort();
        (void)co_await pump.join();
        co_await send_close(socket, options.close_limit);
        co_return SessionEnd::Shutdown;
      }
      if (std::holds_alternative<HeartbeatDue>(step)) {
        heartbeat_at += options.heartbeat_period;
        sent = co_await send_socket_event_envelope(socket, "heartbeat", nlohmann::json::object(),
                                                   token, options.write_limit);
        if (!sent) co_return SessionEnd::HeartbeatWriteFailed;
        continue;
      }
      if (auto* ended = std::get_if<PumpEnded>(&step)) {
        if (ended->end == SessionEnd::ClientLagged)
          co_await send_close(socket, options.close_limit);
        co_return ended->end;
      }
      auto& client = std::get<ClientItem>(step);
      if (!client) {
        co_return client.error().kind == net::WsError::Kind::Closed ? SessionEnd::ClientClosed
                                                                    : SessionEnd::ClientReadFailed;
      }
      // Pings were answered by the WebSocket layer as they were read; text, binary and pong
      // frames have no effect.
      if (client->kind == net::FrameKind::Close) co_return SessionEnd::ClientClosed;
    }
  };
  SessionEnd end = co_await run();

  socket.abort();
  flog::info(kServerTarget, "Frontend socket disconnected",
             {flog::text("operation", "frontend_connection"), flog::text("feed", feed_name),
              flog::text("reason", std::string(session_end_text(end))),
              flog::boolean("broker_connected", broker_connected(state, feed))});
  co_return end;
}

namespace {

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
  if (!context.frame_texts) context.frame_texts = std::make_shared<EnvelopeTexts>();
  return [context = std::move(context), feed](app::ZerodhaState state, net::Request request) {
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

void add_socket_handlers(lib::RouteHandlers& handlers, const SocketServerContext& context) {
  handlers.set("zerodha_market_socket_handler", zerodha_market_socket_handler(context));
  handlers.set("zerodha_trading_socket_handler", zerodha_trading_socket_handler(context));
}

}  // namespace zerodha_backend::websocket
