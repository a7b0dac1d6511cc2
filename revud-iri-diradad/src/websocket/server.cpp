#include "revud-iri-diradad/src/websocket/server.h"

#include "broker-core/src/events/envelope.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"

namespace revud_iri_diradad::websocket::server {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using broker_core::events::event_envelope;

namespace {

rt::Task<bool> send_json(const net::WebSocket& socket, const nlohmann::json& value) {
  auto sent = co_await socket.send(net::Message::text(foundation::json::write(value)));
  co_return sent.has_value();
}

rt::Task<net::Response> ready(net::Response response) {
  co_return response;
}

net::Handler socket_handler(lib::SharedKotakAppState state, bool market_socket,
                            KotakSocketOptions options) {
  return [state = std::move(state), market_socket, options](net::Request request) {
    net::WebSocketHandler session = [state, market_socket, options](net::Request,
                                                                    net::WebSocket socket) {
      if (market_socket) {
        return handle_kotak_socket(std::move(socket), state->market_events, state->market, options);
      }
      return handle_kotak_socket(std::move(socket), state->trading_events, nullptr, options);
    };
    return ready(net::accept_websocket(request, std::move(session)));
  };
}

}  // namespace

rt::Task<void> kotak_socket_sender(net::WebSocket socket, module_events::ModuleReceiver events,
                                   std::shared_ptr<lib::MarketState> market,
                                   KotakSocketOptions options) {
  bool sent = co_await send_json(
      socket,
      event_envelope("status", module_events::kotak_connection_status_data(true), *options.clock));
  if (!sent) co_return;
  if (market) {
    if (auto chain = market::broadcast::kotak_chain_snapshot_event(*market)) {
      sent = co_await send_json(socket, module_events::kotak_event_json(*chain));
      if (!sent) co_return;
    }
  }

  auto next_ping = std::chrono::steady_clock::now();
  for (;;) {
    auto item = co_await events.recv_until(next_ping);
    if (!item && item.error().kind == rt::broadcast::RecvError::Kind::Elapsed) {
      sent = co_await send_json(socket, event_envelope("ping", nullptr, *options.clock));
      if (!sent) co_return;
      // A late ping moves the following ones.
      next_ping = std::chrono::steady_clock::now() + options.ping_period;
      continue;
    }
    if (!item) {
      if (item.error().kind != rt::broadcast::RecvError::Kind::Lagged) co_return;
      flog::debug(kLogTarget, "websocket receiver lagged",
                  {flog::number("skipped", item.error().missed)});
      continue;
    }
    sent = co_await send_json(socket, module_events::kotak_event_json(**item));
    if (!sent) co_return;
  }
}

rt::Task<void> handle_kotak_socket(net::WebSocket socket, module_events::ModuleChannel channel,
                                   std::shared_ptr<lib::MarketState> market,
                                   KotakSocketOptions options) {
  auto events = channel.subscribe();
  const rt::Executor ex = co_await rt::asio::this_coro::executor;
  auto sender =
      rt::spawn(ex, kotak_socket_sender(socket, std::move(events), std::move(market), options));
  for (;;) {
    auto message = co_await socket.receive();
    if (!message || message->kind == net::FrameKind::Close) break;
    // Text, binary, ping and pong frames are ignored (pings are answered by the socket).
  }
  sender.abort();
  (void)co_await sender.join();
  socket.abort();
}

net::Handler kotak_market_socket_handler(lib::SharedKotakAppState state,
                                         KotakSocketOptions options) {
  return socket_handler(std::move(state), true, options);
}

net::Handler kotak_trading_socket_handler(lib::SharedKotakAppState state,
                                          KotakSocketOptions options) {
  return socket_handler(std::move(state), false, options);
}

}  // namespace revud_iri_diradad::websocket::server
