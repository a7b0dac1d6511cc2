// zerodha_backend::market ticker session: what one connected Kite ticker socket does until the
// connection ends.
//
// The market session keeps Kite's full-mode subscriptions equal to the desired token set of the
// subscription state (sending only the differences: `unsubscribe` first, then `subscribe` and
// `mode` full for the new tokens) and turns every binary tick message into quote-cache entries,
// market events and mark-to-market updates, inline, in message order. The trading session turns
// Kite's order postbacks into order updates (looking up instruments missing from the instrument
// cache first) and runs one positions synchronisation per connection. Both end the connection after
// 45 s without any frame, read text frames with foundation/json's reader (a repeated member makes a
// frame unreadable), and both recognise Kite's "TokenException" in an `error` message: the session
// of that generation is invalidated and the session ends Unauthorized. A session ends only with an
// error, which its worker (workers.h) logs before reconnecting.
//
// Pings are answered by the WebSocket layer itself, as they are read.
//
// Services that belong to other parts of the back end (the option-chain fan-out of a tick, the
// desired-set computation, the position book, the order book, the instrument store) are called
// through `StreamServices`; an unset one does nothing. The defaults of `default_stream_services`
// store each tick in the quote cache and publish `market_data` {instrument_id, price (null when
// not finite), tick (its JSON form, members in declared order)}, and publish each order postback
// as `order` on the trading channel, read as the common order record.
//
// Thread safety: a session runs inside its worker's task and handles one frame at a time. Locks
// are taken briefly and never across a wait: the trading state (connection id, mark-to-market),
// the market-data state (the tick fan-out), the instrument cache, the subscription state.
#pragma once

#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/market/protocol.h"
#include "zerodha-backend/src/market/quotes.h"
#include "zerodha-backend/src/module_events/hub.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

using error::ApiError;
using module_events::Feed;

inline constexpr std::string_view kWorkersTarget = "zerodha_backend::broker::workers";
inline constexpr std::chrono::seconds kBrokerSilenceLimit{45};
inline constexpr std::size_t kMaxSubscriptionTokens = 3000;

// The market-data state: the quote cache behind its one lock.
struct MarketDataState {
  explicit MarketDataState(std::shared_ptr<const foundation::runtime::Clock> clock)
      : quotes(std::move(clock)) {}
  mutable std::mutex mu;
  QuoteCache quotes;
};

// The part of an order postback the session itself reads: the order's instrument and the order
// as Kite sent it.
struct PostbackOrder {
  std::uint32_t instrument_token = 0;
  std::string order_id;
  nlohmann::json data;
};
// `data` must be an object with a text `order_id` and an `instrument_token` that fits 32 bits.
// Error: Sync "Malformed order event".
[[nodiscard]] std::expected<PostbackOrder, ApiError> read_postback_order(
    const nlohmann::json& data);

// True when a Kite `error` message reports a dead access token: some text value in it (member
// names aside, at any depth) contains "TokenException".
[[nodiscard]] bool reports_token_exception(const nlohmann::json& message);

struct StreamContext;

struct StreamServices {
  // The market side of one tick, which the session has already stored in the context's quote
  // cache with the rest of its frame. Default: publish `market_data`.
  std::function<void(const app::ZerodhaState&, const StreamContext&, const Tick&)>
      publish_market_update;
  // Recomputes the desired token set of a working copy (selections, pins, index tokens and the
  // recorded position tokens). Default: keeps the set, refusing more than 3,000 tokens or the
  // token 0.
  std::function<std::expected<void, ApiError>(app::SubscriptionSet& working,
                                              const std::vector<app::MasterInstrument>& rows)>
      desired_subscription_tokens;
  // Tokens of the positions whose net quantity is not zero, in book order. Default: none.
  std::function<std::vector<std::uint32_t>(const app::TradingState&)> open_position_tokens;
  // Marks every position of the token to the price (the trading-state lock is held). Default:
  // nothing.
  std::function<void(app::TradingState&, std::uint32_t token, double last_price)>
      mark_positions_to_market;
  // Loads positions and orders for one trading connection. Not set: no synchronisation.
  std::function<foundation::runtime::Task<std::expected<void, ApiError>>(
      app::ZerodhaState, std::uint64_t connection_id, std::uint64_t generation)>
      run_position_sync;
  // Applies one order postback. Default: publishes `order` with the postback read as the common
  // order record (trading/stream.h) on the trading channel.
  std::function<std::expected<void, ApiError>(const app::ZerodhaState&, const PostbackOrder&)>
      apply_order_update;
  // The master rows of the tokens (blocking; runs on the blocking pool). Default: none found.
  std::function<std::expected<std::vector<app::MasterInstrument>, ApiError>(
      const std::vector<std::uint32_t>& tokens)>
      lookup_instruments_by_tokens;
};

[[nodiscard]] StreamServices default_stream_services();

// What the ticker workers and sessions use besides the shared state.
struct StreamContext {
  std::shared_ptr<auth::KiteSessionStore> session;
  std::shared_ptr<MarketDataState> market_data;
  // The ticker endpoint (secure WebSocket scheme, no path).
  std::string ticker_url;
  // Handshake settings (tests add their CA here).
  foundation::net::WsConnectOptions connect;
  // The back-off and silence timers; the steady clock when null.
  std::shared_ptr<const kite::MonotonicClock> clock;
  StreamServices services = default_stream_services();

  [[nodiscard]] const kite::MonotonicClock& timer() const;
};

// Runs one connected socket until it ends; yields why it ended.
foundation::runtime::Task<ApiError> run_broker_session(app::ZerodhaState state,
                                                       StreamContext context,
                                                       foundation::net::WebSocket socket,
                                                       std::uint64_t generation, Feed feed);

// Brings the market socket's subscriptions to the desired set; on success `subscribed` becomes
// it. Error: the refresh's error unchanged, or Sync "Market socket send failed" (then
// `subscribed` is unchanged).
foundation::runtime::Task<std::expected<void, ApiError>> update_full_mode_subscriptions(
    const foundation::net::WebSocket& socket, const app::ZerodhaState& state,
    const StreamContext& context, std::set<std::uint32_t>& subscribed);

// On a copy of `subscriptions`: records `trading_tokens` as the position tokens and recomputes
// the desired set; installs the copy only when that succeeds, else leaves `subscriptions` as it
// was and yields the error.
[[nodiscard]] std::expected<void, ApiError> rebuild_subscription_state(
    app::SubscriptionSet& subscriptions, const std::vector<std::uint32_t>& trading_tokens,
    const std::vector<app::MasterInstrument>& instruments, const StreamServices& services);

// The tokens the market socket streams in full mode, recomputed from the open positions and the
// instrument list (trading state alone first, then the instrument list, then the subscription
// state), ascending.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ApiError> refresh_subscription_tokens(
    const app::ZerodhaState& state, const StreamServices& services);

// {"a":"<action>","v":[t1,...]} and {"a":"mode","v":["full",[t1,...]]}.
[[nodiscard]] std::string subscription_frame(std::string_view action,
                                             const std::set<std::uint32_t>& tokens);
[[nodiscard]] std::string full_mode_frame(const std::set<std::uint32_t>& tokens);

}  // namespace zerodha_backend::market
