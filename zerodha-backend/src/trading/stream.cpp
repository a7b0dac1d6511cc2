/*
 * Puts the order and position books behind the market layer's stream services and assembles the
 * context its broker workers run with. An order postback is first decoded into a `KiteOrder`, then
 * either published directly or handed to `apply_order_update`, depending on the path taken. The
 * position services work on the `TradingState` passed to them and take no lock of their own.
 */
#include "zerodha-backend/src/trading/stream.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/runtime/clock.h"
#include "zerodha-backend/src/market/fanout.h"
#include "zerodha-backend/src/market/workers.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/fills.h"
#include "zerodha-backend/src/trading/state.h"

#include <memory>
#include <utility>

namespace zerodha_backend::trading {

namespace rt = foundation::runtime;
using error::ApiError;

std::expected<KiteOrder, ApiError> read_order_postback(const nlohmann::json& data) {
  auto order = foundation::json::decode_json<KiteOrder>(data);
  if (!order) return std::unexpected(ApiError::sync("Malformed order event"));
  return std::move(*order);
}

std::expected<void, ApiError> publish_order_postback(const app::ZerodhaState& state,
                                                     const nlohmann::json& data) {
  auto order = read_order_postback(data);
  if (!order) return std::unexpected(std::move(order.error()));
  module_events::publish_event(state.trading_events, "order", order_json(state, *order));
  return {};
}

market::StreamServices with_trading_services(market::StreamServices services) {
  // Copied into the synchronisation's closure, which outlives this call; replacing the lookup on
  // the returned services later does not change the one used there.
  InstrumentLookup lookup = services.lookup_instruments_by_tokens;
  services.apply_order_update =
      [](const app::ZerodhaState& state,
         const market::PostbackOrder& postback) -> std::expected<void, ApiError> {
    auto order = read_order_postback(postback.data);
    if (!order) return std::unexpected(std::move(order.error()));
    // Passed to `apply_order_update` to be set there. A failure with the flag still false goes
    // back to the caller as an error; a failure with it true comes back as success.
    bool reported = false;
    auto applied = apply_order_update(state, std::move(*order), reported);
    // A failure the clients have already been told about is not reported a second time.
    if (!applied && reported) return {};
    return applied;
  };
  services.open_position_tokens = [](const app::TradingState& t) {
    return open_position_tokens(t.positions);
  };
  services.mark_positions_to_market = [](app::TradingState& t, std::uint32_t token,
                                         double last_price) {
    mark_positions_to_market(t.positions, token, last_price);
  };
  services.run_position_sync = [lookup](app::ZerodhaState state, std::uint64_t epoch,
                                        std::uint64_t generation) {
    // Shared, so that a positions read arriving meanwhile waits for this one.
    return run_shared_position_sync(std::move(state), epoch, generation, lookup);
  };
  return services;
}

std::function<rt::Task<void>(app::ZerodhaState)> trading_broker_workers() {
  return [](app::ZerodhaState state) {
    // Built anew on each call of the returned function. The members are copied out of `state`
    // before the final line moves it away.
    market::StreamContext context;
    context.session = state.kite_session;
    context.ticker_url = state.kite_ticker_url;
    // The state's own cache, so that master activation empties the cache the sessions fill.
    context.market_data = state.market_data
                              ? state.market_data
                              : std::make_shared<market::MarketDataState>(rt::system_clock());
    // The trading layer goes on last: it takes the token lookup as the inner two leave it, and its
    // four assignments replace whatever they put in those slots.
    context.services =
        with_trading_services(market::with_chain_services(market::default_stream_services()));
    return market::start_broker_workers(std::move(state), std::move(context));
  };
}

}  // namespace zerodha_backend::trading
