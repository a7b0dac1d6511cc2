#include "quennovar-backend/src/api/relay.h"

#include "broker-core/src/fanout/session.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/frame_texts.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quennovar_backend::api {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace ftime = foundation::time;
namespace fanout = broker_core::fanout;

namespace {

constexpr std::string_view kWatermarkEvent = "snapshot_watermark";
constexpr std::array<std::string_view, 4> kWatermarkedEvents{"order", "position", "sync_status",
                                                             "orders_snapshot"};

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

net::WsOptions relay_socket_options(const RelayOptions& relay) {
  net::WsOptions options;
  // Bounds the pongs the socket writes by itself like every other frame; the session's writes
  // rely on it too (a per-call limit would cost a timer and a cancelled wait for every event).
  options.write_timeout = relay.write_limit;
  options.close_timeout = relay.close_limit;
  return options;
}

// The JSON text of the envelopes recently sent on one stream: an event is written once however
// many clients receive it, and every client's socket queues that one buffer.
using EnvelopeTexts = net::SharedFrameTexts<nlohmann::json>;

// The snapshot's watermark: the time of its `snapshot_watermark` envelope, which is not sent;
// trading events not later than it are already in the snapshot.
fanout::StaleFilter<nlohmann::json> watermark_filter(fanout::Envelopes& snapshot) {
  const auto watermark = snapshot_watermark(snapshot);
  std::erase_if(snapshot, [](const nlohmann::json& e) { return is_event(e, kWatermarkEvent); });
  if (!watermark) return {};
  return [watermark](const nlohmann::json& envelope) {
    return stale_for_watermark(envelope, watermark);
  };
}

rt::Task<void> serve_session(net::WebSocket socket, FrontSocketState state, std::uint8_t channel,
                             std::shared_ptr<EnvelopeTexts> texts) {
  fanout::SessionSource<nlohmann::json> source;
  // Subscribed before the snapshot is asked for, so nothing published meanwhile is lost; the
  // watermark removes what the snapshot already holds.
  const auto& sender =
      channel == adapters::kMarketChannel ? state.market_events : state.trading_events;
  source.events = sender.subscribe();
  if (state.snapshot_provider) {
    source.snapshot = [provider = state.snapshot_provider, channel](const fanout::Cover&) {
      return provider(channel);
    };
  }
  source.watermark = watermark_filter;
  source.texts = std::move(texts);

  fanout::SessionOptions options;
  options.heartbeat_period = state.relay.heartbeat_period;
  options.resync_reason = std::string(kResyncReason);
  options.resync_ends_session = true;
  options.close_limit = state.relay.close_limit;
  options.stop = state.cancel;
  (void)co_await fanout::serve_session<nlohmann::json>(std::move(socket), std::move(source),
                                                       std::move(options));
}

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
