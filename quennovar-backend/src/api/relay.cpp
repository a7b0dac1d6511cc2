#include "quennovar-backend/src/api/relay.h"

#include "broker-core/src/events/envelope.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/frame_texts.h"
#include "foundation/src/runtime/channels.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quennovar_backend::api {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using adapters::Envelope;
using adapters::EventReceiver;

namespace {

constexpr std::string_view kWatermarkEvent = "snapshot_watermark";
constexpr std::string_view kResyncEvent = "resync_required";
constexpr std::array<std::string_view, 4> kWatermarkedEvents{"order", "position", "sync_status",
                                                             "orders_snapshot"};

// What the session's helper tasks report to it.
enum class Signal { Cancelled, ClientGone, Heartbeat, EventsDrained, EventsEnded };
using SignalSender = rt::mpsc::Sender<Signal>;
using SignalReceiver = rt::mpsc::Receiver<Signal>;

using foundation::json::string_member;

bool is_event(const nlohmann::json& envelope, std::string_view name) {
  const std::string* event = string_member(envelope, "event");
  return event && *event == name;
}

std::optional<ftime::SystemTime> envelope_time(const nlohmann::json& envelope) {
  const std::string* ts = string_member(envelope, "ts");
  if (!ts) return std::nullopt;
  auto parsed = ftime::parse_rfc3339(*ts);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Reads client frames only to notice the end of the connection: pings are answered by the
// socket itself, and text, binary and pong frames mean nothing here.
rt::Task<void> watch_client(net::WebSocket socket, SignalSender signals) {
  for (;;) {
    auto frame = co_await socket.receive();
    if (!frame || frame->kind == net::FrameKind::Close) break;
  }
  (void)co_await signals.send(Signal::ClientGone);
}

rt::Task<void> watch_cancel(rt::CancellationToken cancel, SignalSender signals) {
  co_await cancel.cancelled();
  (void)co_await signals.send(Signal::Cancelled);
}

// Ticks at once and then every period after the previous due time; ticks missed while the
// session was busy are delivered one after another.
rt::Task<void> tick_heartbeats(rt::Duration period, SignalSender signals) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    co_await rt::sleep_until(due);
    auto sent = co_await signals.send(Signal::Heartbeat);
    if (!sent) co_return;
    due += period;
  }
}

net::WsOptions relay_socket_options(const RelayOptions& relay) {
  net::WsOptions options;
  // Bounds the pongs the socket writes by itself like every other frame.
  options.write_timeout = relay.write_limit;
  options.close_timeout = relay.close_limit;
  return options;
}

// The JSON text of the envelopes recently sent on one stream: an event is written once however
// many clients receive it, and every client's socket queues that one buffer.
using EnvelopeTexts = net::SharedFrameTexts<nlohmann::json>;

rt::Task<bool> send_shared_text(const net::WebSocket& socket,
                                std::shared_ptr<const std::string> text) {
  auto sent = co_await socket.send(net::Message::shared_text(std::move(text)));
  co_return sent.has_value();
}

enum class Forwarded { More, End };

// Forwards one receive result of the stream: an event (unless the watermark drops it), or the
// `resync_required` that tells a lagging client to reconnect.
rt::Task<Forwarded> forward(const net::WebSocket& socket, EnvelopeTexts& texts,
                            std::expected<Envelope, rt::broadcast::RecvError> received,
                            std::optional<ftime::SystemTime> watermark) {
  if (!received) {
    if (received.error().kind == rt::broadcast::RecvError::Kind::Lagged) {
      nlohmann::json reason = {{"reason", kResyncReason}};
      (void)co_await send_socket_event(
          socket, broker_core::events::event_envelope(std::string(kResyncEvent), reason));
    }
    co_return Forwarded::End;
  }
  const Envelope& envelope = *received;
  if (!envelope || stale_for_watermark(*envelope, watermark)) co_return Forwarded::More;
  const bool resync = is_event(*envelope, kResyncEvent);
  auto text =
      texts.text_of(envelope, [](const nlohmann::json& e) { return foundation::json::write(e); });
  const bool sent = co_await send_shared_text(socket, std::move(text));
  co_return sent && !resync ? Forwarded::More : Forwarded::End;
}

// Forwards the live events of one session until it must close: the stream closed, the session
// lagged, a send failed, or a `resync_required` was forwarded. It waits on the stream alone, so
// an event costs no race with the session's other sources. What is ready at once is forwarded
// before the first heartbeat (EventsDrained starts the heartbeat).
rt::Task<void> pump_events(net::WebSocket socket, std::shared_ptr<EnvelopeTexts> texts,
                           EventReceiver events, std::optional<ftime::SystemTime> watermark,
                           SignalSender signals) {
  bool more = true;
  for (;;) {
    auto ready = events.try_recv();
    if (!ready && ready.error().kind == rt::broadcast::RecvError::Kind::Empty) break;
    more = co_await forward(socket, *texts, std::move(ready), watermark) == Forwarded::More;
    if (!more) break;
  }
  if (more) {
    (void)co_await signals.send(Signal::EventsDrained);
    while (more) {
      auto received = co_await events.recv();
      more = co_await forward(socket, *texts, std::move(received), watermark) == Forwarded::More;
    }
  }
  (void)co_await signals.send(Signal::EventsEnded);
}

// The live part of a session: returns when it must close.
rt::Task<void> live_loop(const net::WebSocket& socket, const FrontSocketState& state,
                         SignalReceiver& signals, SignalSender& ticker_signals) {
  auto ex = co_await rt::asio::this_coro::executor;
  std::optional<rt::JoinHandle<void>> ticker;
  for (;;) {
    if (state.cancel.is_cancelled()) break;
    auto signal = co_await signals.recv();
    if (!signal) break;  // every helper is gone
    if (*signal == Signal::Cancelled || *signal == Signal::ClientGone ||
        *signal == Signal::EventsEnded) {
      break;
    }
    if (*signal == Signal::EventsDrained && !ticker) {
      ticker = rt::spawn(ex, tick_heartbeats(state.relay.heartbeat_period, ticker_signals));
      ticker_signals = SignalSender();
    } else if (*signal == Signal::Heartbeat) {
      const bool sent = co_await send_socket_event(
          socket, broker_core::events::event_envelope("heartbeat", nlohmann::json::object()));
      if (!sent) break;
    }
  }
  if (ticker) ticker->abort();
}

rt::Task<void> serve_session(net::WebSocket socket, FrontSocketState state, std::uint8_t channel,
                             std::shared_ptr<EnvelopeTexts> texts);

rt::Task<net::Response> accept_socket(net::Request request, FrontSocketState state,
                                      std::uint8_t channel, std::shared_ptr<EnvelopeTexts> texts) {
  auto options = relay_socket_options(state.relay);
  co_return net::accept_websocket(
      request,
      [state = std::move(state), channel, texts = std::move(texts)](net::Request,
                                                                    net::WebSocket socket) {
        return serve_session(std::move(socket), state, channel, texts);
      },
      options);
}

// Every session of one route shares the route's envelope texts.
net::Handler socket_handler(FrontSocketState state, std::uint8_t channel) {
  auto texts = std::make_shared<EnvelopeTexts>();
  return [state = std::move(state), channel, texts](net::Request request) {
    return accept_socket(std::move(request), state, channel, texts);
  };
}

rt::Task<void> serve_session(net::WebSocket socket, FrontSocketState state, std::uint8_t channel,
                             std::shared_ptr<EnvelopeTexts> texts) {
  // Subscribe before asking for the snapshot, so nothing published meanwhile is lost; the
  // watermark removes what the snapshot already holds.
  const auto& sender =
      channel == adapters::kMarketChannel ? state.market_events : state.trading_events;
  EventReceiver events = sender.subscribe();

  std::vector<nlohmann::json> snapshot;
  if (state.snapshot_provider) {
    auto first = co_await rt::race(state.snapshot_provider(channel), state.cancel.cancelled());
    if (first.index() == 1 || state.cancel.is_cancelled()) {
      socket.abort();
      co_return;
    }
    snapshot = std::move(std::get<0>(first));
  }
  const auto watermark = snapshot_watermark(snapshot);

  for (const auto& envelope : snapshot) {
    if (is_event(envelope, kWatermarkEvent)) continue;
    const bool sent = co_await send_socket_event(socket, envelope);
    if (!sent) {
      socket.abort();
      co_return;
    }
  }

  auto ex = co_await rt::asio::this_coro::executor;
  auto [signal_tx, signals] = rt::mpsc::channel<Signal>(16);
  std::array helpers{
      rt::spawn(ex, watch_cancel(state.cancel, signal_tx)),
      rt::spawn(ex, watch_client(socket, signal_tx)),
      rt::spawn(ex, pump_events(socket, std::move(texts), std::move(events), watermark, signal_tx)),
  };
  co_await live_loop(socket, state, signals, signal_tx);
  signal_tx = SignalSender();

  for (const auto& helper : helpers) helper.abort();
  (void)co_await socket.close(std::nullopt, state.relay.close_limit);
}

}  // namespace

std::optional<ftime::SystemTime> snapshot_watermark(const std::vector<nlohmann::json>& snapshot) {
  for (const auto& envelope : snapshot) {
    if (is_event(envelope, kWatermarkEvent)) return envelope_time(envelope);
  }
  return std::nullopt;
}

bool stale_for_watermark(const nlohmann::json& envelope,
                         std::optional<ftime::SystemTime> watermark) {
  if (!watermark) return false;
  const std::string* event = string_member(envelope, "event");
  if (!event) return false;
  bool watermarked = false;
  for (auto name : kWatermarkedEvents) watermarked = watermarked || *event == name;
  if (!watermarked) return false;
  const auto at = envelope_time(envelope);
  return at && *at <= *watermark;
}

rt::Task<bool> send_socket_event(const net::WebSocket& socket, const nlohmann::json& envelope) {
  // The socket's own write timeout bounds the write (relay_socket_options); a per-call limit
  // would cost a timer and a cancelled wait for every event.
  auto sent = co_await socket.send(net::Message::text(foundation::json::write(envelope)));
  co_return sent.has_value();
}

rt::Task<void> serve_front_socket(net::WebSocket socket, FrontSocketState state,
                                  std::uint8_t channel) {
  co_await serve_session(std::move(socket), std::move(state), channel,
                         std::make_shared<EnvelopeTexts>());
}

net::Handler market_socket_handler(FrontSocketState state) {
  return socket_handler(std::move(state), adapters::kMarketChannel);
}

net::Handler trading_socket_handler(FrontSocketState state) {
  return socket_handler(std::move(state), adapters::kTradingChannel);
}

}  // namespace quennovar_backend::api
