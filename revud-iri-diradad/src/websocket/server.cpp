/*
 * Serves the market and trading WebSocket routes with one shared handler that differs only in the
 * channel it follows and in whether a snapshot is sent. A request is upgraded first, then its
 * session subscribes to the channel, prepares the greeting and hands everything to the broker
 * core's fan-out, which runs until the connection ends.
 */
#include "revud-iri-diradad/src/websocket/server.h"

#include "broker-core/src/events/envelope.h"
#include "broker-core/src/fanout/session.h"
#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"

namespace revud_iri_diradad::websocket::server {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
namespace fanout = broker_core::fanout;
using broker_core::events::event_envelope;

namespace {

// Yields no envelopes when there is no chain event to send. The market state is taken by value so
// that the coroutine frame keeps it alive.
rt::Task<fanout::Envelopes> chain_snapshot(std::shared_ptr<lib::MarketState> market) {
  fanout::Envelopes out;
  if (auto chain = market::broadcast::kotak_chain_snapshot_event(*market)) {
    out.push_back(module_events::kotak_event_json(*chain));
  }
  co_return out;
}

// Wraps a finished response as a task, the form a handler must return.
rt::Task<net::Response> ready(net::Response response) {
  co_return response;
}

net::Handler socket_handler(lib::SharedKotakAppState state, bool market_socket,
                            KotakSocketOptions options) {
  return [state = std::move(state), market_socket, options](net::Request request) {
    // The handler serves many requests, so each session copies the shared state instead of moving
    // it out.
    net::WebSocketHandler session = [state, market_socket, options](net::Request,
                                                                    net::WebSocket socket) {
      // The trading socket passes a null market, which is what switches the snapshot off.
      if (market_socket) {
        return handle_kotak_socket(std::move(socket), state->market_events, state->market, options);
      }
      return handle_kotak_socket(std::move(socket), state->trading_events, nullptr, options);
    };
    return ready(net::accept_websocket(request, std::move(session)));
  };
}

}  // namespace

rt::Task<void> handle_kotak_socket(net::WebSocket socket, module_events::ModuleChannel channel,
                                   std::shared_ptr<lib::MarketState> market,
                                   KotakSocketOptions options) {
  fanout::SessionSource<module_events::KotakEvent> source;
  // Subscribing comes before the snapshot is read, so an event published in between waits in the
  // subscription instead of being missed.
  source.events = channel.subscribe();
  source.greeting.push_back(
      event_envelope("status", module_events::kotak_connection_status_data(true), *options.clock));
  if (market) {
    source.snapshot = [market](const fanout::Cover&) { return chain_snapshot(market); };
  }
  fanout::SessionOptions session;
  session.heartbeat_event = "ping";
  session.heartbeat_data = nullptr;
  session.heartbeat_period = options.ping_period;
  // With a 15 s period, a ping held up until 40 s is followed by one at 45 s, not by a burst
  // making up for those missed.
  session.missed_heartbeats = rt::MissedTicks::Skip;
  session.clock = options.clock;
  session.on_lag = [](std::uint64_t missed) {
    flog::debug(kLogTarget, "websocket receiver lagged", {flog::number("skipped", missed)});
  };
  (void)co_await fanout::serve_session<module_events::KotakEvent>(
      std::move(socket), std::move(source), std::move(session));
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
