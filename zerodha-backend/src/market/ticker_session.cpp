/*
 * Drives one broker WebSocket session from its first subscription to the ApiError that ends it. A
 * session first sends the wanted tokens on the market feed, or starts the position synchronisation
 * on the other feed, and then races a loop that handles frames against a watch for silence and
 * subscription changes. The two share the time of the latest frame, while the set of tokens
 * already sent stays with the watch. Ticks go to the quote store first, then to the publishing and
 * position hooks; order messages are checked and their instrument cached before the order hook
 * sees them.
 */
#include "zerodha-backend/src/market/ticker_session.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/abort_on_exit.h"
#include "zerodha-backend/src/broker/waits.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/src/trading/state.h"
#include "zerodha-backend/src/trading/stream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <variant>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using broker::Selection;
using module_events::publish_event;

namespace {

nlohmann::json error_notification(std::string message) {
  return {{"message", std::move(message)}, {"type", "error"}};
}

void default_publish_market_update(const app::ZerodhaState& state, const StreamContext&,
                                   const Tick& tick) {
  // The tick is embedded as a record, so it keeps its declared member order inside the data.
  nlohmann::json data = nlohmann::json::object();
  data["instrument_id"] = tick.instrument_token;
  // JSON has no NaN or infinity, so such a price is published as null.
  data["price"] = std::isfinite(tick.last_price) ? nlohmann::json(tick.last_price) : nullptr;
  data["tick"] = foundation::json::embed_record(tick_json(tick));
  publish_event(state.market_events, "market_data", std::move(data));
}

// Checks the desired set already present without changing it: position tokens are not merged in
// and the instruments are ignored. A set of exactly the maximum size passes; token 0 is refused.
std::expected<void, ApiError> default_desired_tokens(app::SubscriptionSet& working,
                                                     const std::vector<app::MasterInstrument>&) {
  if (working.desired_tokens.size() > kMaxSubscriptionTokens ||
      working.desired_tokens.contains(0)) {
    return std::unexpected(
        ApiError::input("Market socket supports at most 3,000 valid instrument tokens"));
  }
  return {};
}

std::expected<void, ApiError> default_apply_order_update(const app::ZerodhaState& state,
                                                         const PostbackOrder& order) {
  return trading::publish_order_postback(state, order.data);
}

// The set is ordered, so the tokens come out ascending: {9, 5} gives [5,9], and an empty set gives
// [].
std::string token_list(const std::set<std::uint32_t>& tokens) {
  std::string out = "[";
  bool first = true;
  for (auto t : tokens) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(t);
  }
  out += ']';
  return out;
}

// The time of the session's latest frame, written by the frame loop and read by the silence
// watch (they may run on different threads).
class LastFrame {
 public:
  explicit LastFrame(rt::TimePoint t) : at_(t.time_since_epoch().count()) {}
  // Relaxed order is enough because the time is the only thing handed over; no other data is
  // published through it.
  void set(rt::TimePoint t) { at_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  [[nodiscard]] rt::TimePoint get() const {
    return rt::TimePoint(rt::Duration(at_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<rt::Duration::rep> at_;
};

// The two reasons for the watch to wake. Neither ends the session by itself.
struct SignalChanged {};
struct SilenceDue {};
using WatchStep = std::variant<SignalChanged, SilenceDue>;

rt::Task<ApiError> frame_loop(app::ZerodhaState& state, const StreamContext& context,
                              const net::WebSocket& socket, std::uint64_t generation, bool market,
                              LastFrame& last_frame);
rt::Task<ApiError> watch_session(const app::ZerodhaState& state, const StreamContext& context,
                                 const net::WebSocket& socket, bool market,
                                 rt::watch::Receiver<std::uint64_t>& signal,
                                 std::set<std::uint32_t>& subscribed, const LastFrame& last_frame);

// Waits for whichever comes first, the deadline or a signal. The clock and the receiver are
// borrowed, so both must outlive the wait.
rt::Task<WatchStep> next_watch_step(const kite::MonotonicClock& clock, rt::TimePoint silence_at,
                                    rt::watch::Receiver<std::uint64_t>& signal) {
  auto silence = [&clock, silence_at](Selection<WatchStep>& s) -> rt::Task<void> {
    co_await clock.sleep_until(silence_at);
    s.finish(SilenceDue{});
  };
  auto changed = [&signal](Selection<WatchStep>& s) -> rt::Task<void> {
    (void)co_await signal.changed();  // a change, or the sender gone
    s.finish(SignalChanged{});
  };
  WatchStep step = co_await broker::select_first<WatchStep>(silence, changed);
  co_return step;
}

// Reduces the outcome to sent or not sent; the socket's own error is dropped and callers report a
// fixed text.
rt::Task<bool> send_text(const net::WebSocket& socket, std::string text) {
  auto sent = co_await socket.send(net::Message::text(std::move(text)));
  co_return sent.has_value();
}

// Error handling of a `type` "error" message: Unauthorized after invalidating the session when
// Kite reports a dead token, else nothing (the caller decides).
rt::Task<bool> handle_token_exception(const nlohmann::json& message, const StreamContext& context,
                                      std::uint64_t generation) {
  if (!reports_token_exception(message)) co_return false;
  // Without a session store there is nothing to invalidate, yet the caller still gets true and
  // ends with Unauthorized. The job holds its own copies because it runs on the blocking pool.
  if (context.session) {
    auto store = context.session;
    auto job = [store, generation] { store->invalidate_session(generation); };
    co_await rt::spawn_blocking(std::move(job));
  }
  co_return true;
}

}  // namespace

// Searches every string value at any depth for the word as a substring.
// {"type":"error","data":"TokenException: expired"} matches, while {"TokenException":1} does not;
// numbers, booleans and null never match.
bool reports_token_exception(const nlohmann::json& message) {
  switch (message.type()) {
    case nlohmann::json::value_t::string:
      return message.get_ref<const std::string&>().find("TokenException") != std::string::npos;
    case nlohmann::json::value_t::array:
      return std::any_of(message.begin(), message.end(),
                         [](const nlohmann::json& e) { return reports_token_exception(e); });
    case nlohmann::json::value_t::object:
      // Member values only: a member name is not Kite's report.
      for (const auto& [key, value] : message.items()) {
        if (reports_token_exception(value)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Accepts only an object with a non-negative integer token and a string id, so -1, 5.0 and "5" are
// all refused as tokens. The whole object is kept beside the two fields, since the default order
// hook publishes it.
std::expected<PostbackOrder, ApiError> read_postback_order(const nlohmann::json& data) {
  const auto malformed = [] { return std::unexpected(ApiError::sync("Malformed order event")); };
  if (!data.is_object()) return malformed();
  auto token = data.find("instrument_token");
  auto id = data.find("order_id");
  if (token == data.end() || !token->is_number_unsigned() || id == data.end() || !id->is_string()) {
    return malformed();
  }
  const auto value = token->get<std::uint64_t>();
  // Checked before the narrowing cast, which would otherwise turn 4294967296 into token 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return malformed();
  return PostbackOrder{static_cast<std::uint32_t>(value), id->get<std::string>(), data};
}

// Sets three hooks and leaves the others as StreamServices constructs them; the optional ones are
// tested before each call.
StreamServices default_stream_services() {
  StreamServices s;
  s.publish_market_update = &default_publish_market_update;
  s.desired_subscription_tokens = &default_desired_tokens;
  s.apply_order_update = &default_apply_order_update;
  return s;
}

const kite::MonotonicClock& StreamContext::timer() const {
  // Built once on first use and kept until the process ends, so the returned reference stays valid
  // for a context without a clock of its own.
  static const auto steady = kite::steady_monotonic_clock();
  return clock ? *clock : *steady;
}

// Tokens 5 and 9 with "subscribe" give {"a":"subscribe","v":[5,9]}. The action is inserted
// unescaped, so it must be a plain word.
std::string subscription_frame(std::string_view action, const std::set<std::uint32_t>& tokens) {
  return "{\"a\":\"" + std::string(action) + "\",\"v\":" + token_list(tokens) + "}";
}

// Tokens 5 and 9 give {"a":"mode","v":["full",[5,9]]}: the mode and the token list are two
// elements of one array.
std::string full_mode_frame(const std::set<std::uint32_t>& tokens) {
  return "{\"a\":\"mode\",\"v\":[\"full\"," + token_list(tokens) + "]}";
}

std::expected<void, ApiError> rebuild_subscription_state(
    app::SubscriptionSet& subscriptions, const std::vector<std::uint32_t>& trading_tokens,
    const std::vector<app::MasterInstrument>& instruments, const StreamServices& services) {
  // The work is done on a copy, so a hook that refuses leaves the caller's set untouched. Position
  // tokens are replaced before the hook runs, so it sees the new ones; with no hook the desired
  // tokens stay as they were.
  app::SubscriptionSet working = subscriptions;
  working.position_tokens = std::set<std::uint32_t>(trading_tokens.begin(), trading_tokens.end());
  if (services.desired_subscription_tokens) {
    auto computed = services.desired_subscription_tokens(working, instruments);
    if (!computed) return std::unexpected(computed.error());
  }
  subscriptions = std::move(working);
  return {};
}

std::expected<std::vector<std::uint32_t>, ApiError> refresh_subscription_tokens(
    const app::ZerodhaState& state, const StreamServices& services) {
  std::vector<std::uint32_t> trading_tokens;
  if (services.open_position_tokens) {
    // This lock is released before the next two are taken, so the trading state is never held
    // together with the instruments or subscriptions. Without the hook the position tokens become
    // empty.
    std::lock_guard lk(state.trading->mu);
    trading_tokens = services.open_position_tokens(state.trading->value);
  }
  std::shared_lock instruments(state.instruments->mu);
  std::lock_guard subs(state.subscriptions->mu);
  auto& current = state.subscriptions->value;
  auto rebuilt =
      rebuild_subscription_state(current, trading_tokens, state.instruments->value, services);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  return std::vector<std::uint32_t>(current.desired_tokens.begin(), current.desired_tokens.end());
}

// Sends only the difference between the desired set and what this socket already has. With {1,2}
// subscribed and {2,3} desired it unsubscribes 1, subscribes 3 and sets full mode for 3.
rt::Task<std::expected<void, ApiError>> update_full_mode_subscriptions(
    const net::WebSocket& socket, const app::ZerodhaState& state, const StreamContext& context,
    std::set<std::uint32_t>& subscribed) {
  auto refreshed = refresh_subscription_tokens(state, context.services);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  std::set<std::uint32_t> desired(refreshed->begin(), refreshed->end());
  if (desired == subscribed) co_return std::expected<void, ApiError>{};
  flog::info(
      kWorkersTarget, "Updating full-mode broker subscriptions",
      {flog::text("operation", "subscriptions"), flog::number("instruments", desired.size())});
  std::set<std::uint32_t> remove;
  std::set<std::uint32_t> add;
  for (auto t : subscribed) {
    if (!desired.contains(t)) remove.insert(t);
  }
  for (auto t : desired) {
    if (!subscribed.contains(t)) add.insert(t);
  }
  const auto failed = [] { return std::unexpected(ApiError::sync("Market socket send failed")); };
  // Removals go first, so the socket is not asked to carry the old and new sets together.
  if (!remove.empty()) {
    bool sent = co_await send_text(socket, subscription_frame("unsubscribe", remove));
    if (!sent) co_return failed();
  }
  if (!add.empty()) {
    bool sent = co_await send_text(socket, subscription_frame("subscribe", add));
    if (!sent) co_return failed();
    // Full mode is requested for the added tokens alone; the kept ones had it set when they were
    // added.
    sent = co_await send_text(socket, full_mode_frame(add));
    if (!sent) co_return failed();
  }
  // Recorded only after every send succeeded. A failure part way leaves the old set here, and both
  // callers then end the session.
  subscribed = std::move(desired);
  co_return std::expected<void, ApiError>{};
}

rt::Task<ApiError> run_broker_session(app::ZerodhaState state, StreamContext context,
                                      net::WebSocket socket, std::uint64_t generation, Feed feed) {
  const bool market = feed == Feed::Market;
  // Only signals given from now on count.
  auto signal = state.subscription_signal.subscribe();
  std::set<std::uint32_t> subscribed;

  // The signal receiver already exists at this point, so a change made while these first sends are
  // under way still wakes the watch later.
  if (market) {
    auto updated = co_await update_full_mode_subscriptions(socket, state, context, subscribed);
    if (!updated) co_return updated.error();
  }

  std::uint64_t connection_id = 0;
  {
    // The scope releases the lock before the next suspension. The copied epoch stays fixed for the
    // synchronisation even if the state moves on.
    std::lock_guard lk(state.trading->mu);
    connection_id = state.trading->value.connection_epoch;
  }
  // The positions synchronisation of this connection runs beside the frame loop; the session
  // abandons it when it ends.
  std::optional<rt::JoinHandle<void>> sync;
  if (!market && context.services.run_position_sync) {
    auto ex = co_await rt::asio::this_coro::executor;
    auto run = context.services.run_position_sync;
    // The task is spawned on its own, so it carries copies instead of references into this
    // coroutine. Its result is discarded: a failed synchronisation does not end the session.
    auto body = [run, state, connection_id, generation]() -> rt::Task<void> {
      (void)co_await run(state, connection_id, generation);
    };
    sync = rt::spawn(ex, std::move(body));
  }
  // Must stay a named local so that it lives until the session returns, on whichever path. Without
  // a synchronisation it holds an empty handle.
  const rt::AbortOnExit abort_on_exit(sync.value_or(rt::JoinHandle<void>()));

  // The frame loop and the watch run side by side; whichever ends first ends the session.
  LastFrame last_frame(context.timer().now());
  auto ended = co_await rt::race(
      frame_loop(state, context, socket, generation, market, last_frame),
      watch_session(state, context, socket, market, signal, subscribed, last_frame));
  // Index 0 is the frame loop's error, index 1 the watch's.
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return std::move(std::get<1>(ended));
}

namespace {

// Handles the socket's frames in message order until one ends the session; records the time of
// each for the silence watch. It waits on the socket alone: nothing is raced per frame.
rt::Task<ApiError> frame_loop(app::ZerodhaState& state, const StreamContext& context,
                              const net::WebSocket& socket, std::uint64_t generation, bool market,
                              LastFrame& last_frame) {
  TickBatch batch;
  const auto& clock = context.timer();
  for (;;) {
    auto item = co_await socket.receive();
    // Set before the frame is examined, so pings, pongs and frames skipped below also push the
    // silence deadline back.
    last_frame.set(clock.now());
    if (!item) {
      co_return item.error().kind == net::WsError::Kind::Closed
          ? ApiError::sync("Broker disconnected")
          : ApiError::sync("Broker socket receive failed");
    }
    net::Message& message = *item;
    switch (message.kind) {
      case net::FrameKind::Close:
        co_return ApiError::sync("Broker disconnected");
      case net::FrameKind::Ping:  // answered by the WebSocket layer as it was read
      case net::FrameKind::Pong:
        continue;
      case net::FrameKind::Binary: {
        if (!market) continue;
        auto decoded = decode_kite_message(std::as_bytes(std::span(message.data)), batch);
        // An undecodable binary frame ends the market session, whereas unreadable text on the same
        // feed is merely skipped.
        if (!decoded) co_return ApiError::input(std::string(kMalformedKiteFrame));
        // The frame's ticks arrived together: one lock and one clock reading store them all.
        if (context.market_data && !decoded->empty()) {
          std::lock_guard lk(context.market_data->mu);
          context.market_data->quotes.store_ticks(*decoded);
        }
        // Runs after the quotes are stored and their lock released, so a hook can already read the
        // new prices. The trading lock is taken per tick and not held while publishing.
        for (const Tick& tick : *decoded) {
          if (context.services.publish_market_update) {
            context.services.publish_market_update(state, context, tick);
          }
          if (context.services.mark_positions_to_market) {
            std::lock_guard lk(state.trading->mu);
            context.services.mark_positions_to_market(state.trading->value, tick.instrument_token,
                                                      tick.last_price);
          }
        }
        continue;
      }
      case net::FrameKind::Text:
        break;
    }

    // The house reader: a repeated member or nesting 128 deep makes the frame unreadable.
    auto read = foundation::json::parse(message.data);
    if (!read) {
      // The market feed can go on without a text message, but on the other feed it may have been
      // an order, so the session ends.
      if (market) continue;
      co_return ApiError::sync("Malformed broker text event");
    }
    const nlohmann::json& parsed = *read;
    if (!parsed.is_object()) continue;
    auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string()) continue;

    if (*type == "error") {
      // A dead token ends either feed with Unauthorized. Any other error ends the market feed,
      // while the order feed notifies and carries on.
      bool dead_token = co_await handle_token_exception(parsed, context, generation);
      if (dead_token) co_return ApiError::unauthorized();
      if (market) {
        publish_event(state.market_events, "notification",
                      error_notification("Kite rejected a market feed subscription"));
        co_return ApiError::sync("Kite rejected a market feed subscription");
      }
      publish_event(state.trading_events, "notification",
                    error_notification("Kite reported a stream error"));
      continue;
    }
    if (market || *type != "order") continue;

    static const nlohmann::json kNull;
    auto data = parsed.find("data");
    // A missing member is read as null, which read_postback_order refuses, so the session ends
    // with "Malformed order event".
    auto order = read_postback_order(data == parsed.end() ? kNull : *data);
    if (!order) co_return order.error();
    std::vector<std::uint32_t> tokens{order->instrument_token};
    // The instrument must be known before the order is applied, and a failed lookup ends the
    // session. A refusal by the order hook below only produces a notification.
    auto known = co_await trading::ensure_instruments_cached(
        state, std::move(tokens), context.services.lookup_instruments_by_tokens);
    if (!known) co_return known.error();
    if (context.services.apply_order_update) {
      auto applied = context.services.apply_order_update(state, *order);
      if (!applied) {
        publish_event(state.trading_events, "notification",
                      error_notification(error::api_error_text(applied.error())));
      }
    }
  }
}

// Ends the session after 45 s without a frame (one deadline, moved on by the frames as they
// come) and, on the market socket, brings the subscriptions to every new desired set.
rt::Task<ApiError> watch_session(const app::ZerodhaState& state, const StreamContext& context,
                                 const net::WebSocket& socket, bool market,
                                 rt::watch::Receiver<std::uint64_t>& signal,
                                 std::set<std::uint32_t>& subscribed, const LastFrame& last_frame) {
  const auto& clock = context.timer();
  for (;;) {
    // Recomputed on each pass from the latest frame. With the 45 s limit and a frame at second
    // 100, the wake is due at 145; if another frame came at 130, the next deadline is 175 and the
    // wait resumes.
    const rt::TimePoint silence_at = last_frame.get() + kBrokerSilenceLimit;
    if (clock.now() >= silence_at) co_return ApiError::sync("Broker heartbeat timed out");
    if (!market) {
      co_await clock.sleep_until(silence_at);
      continue;
    }
    WatchStep step = co_await next_watch_step(clock, silence_at, signal);
    // Reaching the deadline is not yet a timeout: the next pass rereads the last frame and
    // decides.
    if (std::holds_alternative<SilenceDue>(step)) continue;
    // After the session's first update only this loop touches the subscribed set, so it needs no
    // lock.
    auto updated = co_await update_full_mode_subscriptions(socket, state, context, subscribed);
    if (!updated) co_return updated.error();
  }
}

}  // namespace

}  // namespace zerodha_backend::market
