/*
 * Keeps the market-data connection going through callbacks handed to a feed supervisor: open a
 * socket, install it, wait for one item, handle it, clean up on loss. The callbacks share one
 * MarketWorker, which holds the socket, the timers, the signal epochs already seen and the reason
 * for the last loss. Subscriptions are the set difference between what the connection has and what
 * the shared state wants, while decoded ticks go out through the market publishers. Epochs are
 * recorded before the work they guard, so that a change arriving meanwhile is still noticed. If
 * the task is unwound with a socket open, a guard spawns a separate task to close it.
 */
#include "dhan-backend/src/feeds/market_feed.h"

#include "broker-core/src/runtime/feed_supervisor.h"
#include "dhan-backend/src/binary/feed.h"
#include "dhan-backend/src/catalog/segments.h"
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/select.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace dhan_backend::feeds {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "dhan_backend::feeds::market";
constexpr auto kCloseLimit = std::chrono::seconds(1);
constexpr auto kSecondPeriod = std::chrono::seconds(1);
constexpr auto kAnalyticsPeriod = std::chrono::milliseconds(500);

// What one wait of a connection yields.
struct SessionChanged {};
struct FeedChanged {};
struct SecondTick {};
struct AnalyticsTick {};
using Received = std::expected<net::Message, net::WsError>;
using Item = std::variant<SessionChanged, FeedChanged, SecondTick, AnalyticsTick, Received>;

// The ports' shared record; the supervisor calls them one at a time from its one task.
struct MarketWorker {
  lib::SharedDhanState state;
  MarketFeedOptions options;
  std::shared_ptr<const rt::MonotonicClock> clock;
  // The current connection and what belongs to it.
  net::WebSocket socket;
  // Set by install_socket and cleared wherever the socket is aborted. The unwind guard reads it to
  // decide whether a close frame is still owed.
  bool open = false;
  // The tokens this connection is subscribed to, replaced by the wanted set only after every
  // message of a change has been sent.
  std::set<std::uint32_t> subscribed;
  // Time of the install or of the latest binary or ping frame; the silence check measures from
  // here.
  rt::TimePoint last_frame{};
  // When the earlier of the two intervals' ticks is due next (as far as this task has seen them).
  rt::TimePoint next_tick{};
  rt::TimePoint next_second{};
  rt::TimePoint next_analytics{};
  // Both intervals are empty until the first install and are rebuilt for each connection.
  std::optional<rt::Interval> second;
  std::optional<rt::Interval> analytics;
  // A socket item that arrived while another branch won the wait. next_item hands it out before
  // reading the socket again, which keeps frames in order.
  rt::Pending<Received> pending;
  std::uint64_t session_seen = 0;
  std::uint64_t feed_seen = 0;
  binary::DhanTickBatch batch;
  // Why the connection ended: a text to report, none for a session change.
  std::optional<std::string> ended_because;
  // The text of the last failed attempt, for the round's log line.
  std::string last_text;
};

using Ports = broker_core::runtime::FeedPorts<net::WebSocket, std::string, Item>;
using broker_core::runtime::FeedStep;

// Steps 1-4 of every end with a text (none: a session change reports nothing).
void end_connection(MarketWorker& w, const std::optional<std::string>& text) {
  const auto& state = *w.state;
  if (text) {
    w.last_text = *text;
    client::dhan_report_error(state, *text);
  }
  // Clearing the flag also rearms the announcement: the next binary frame that decodes finds it
  // false and publishes "Connected" again.
  state.market_feed_connected.store(false);
  {
    // The lock covers the quote cache only and is released before the event is published.
    std::lock_guard lock(state.market_mutex);
    state.quotes.forget_receive_times();
  }
  lib::dhan_publish_event(state, lib::kMarketChannel, "connection_status",
                          json{{"connected", false}, {"status", std::string(kReconnectingStatus)}});
}

rt::Task<std::expected<net::WebSocket, std::string>> open_socket(std::shared_ptr<MarketWorker> w) {
  // The worker pointer is taken by value, so the worker and the state it shares outlast every
  // await below.
  const auto& state = *w->state;
  auto session = co_await client::dhan_current_session_task(state.client);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!lib::dhan_data_plan_active(session->profile)) {
    co_return std::unexpected(std::string(client::kInactivePlanText));
  }
  auto address = dhan_market_feed_address(state.settings().market_feed_url, session->access_token,
                                          state.settings().client_id);
  if (!address) co_return std::unexpected(std::string(kInvalidEndpointText));
  // Only changes from here on end or resynchronise the connection.
  w->session_seen = state.client->session_changed.epoch();
  // Suppose the epoch is 7 here and a change makes it 8 during the handshake: next_item then sees
  // 8 against 7, skips its shortcut and goes to the full wait, so the change is not missed.
  w->feed_seen = state.feed_resubscribe_signal.epoch();
  net::WsConnectOptions connect;
  connect.handshake_timeout = w->options.connect_limit;
  auto socket = co_await net::connect_websocket(std::move(*address), std::move(connect));
  if (socket) co_return std::move(*socket);
  co_return std::unexpected(std::string(socket.error().kind == net::WsConnectError::Kind::Timeout
                                            ? kConnectTimedOutText
                                            : kConnectFailedText));
}

// Sends what takes the connection to the wanted set: none when it is in step, else the text that
// ends the connection.
rt::Task<std::optional<std::string>> synchronise(MarketWorker& w) {
  // The wanted set is collected afresh on each call, so several changes since the last call
  // collapse into one difference.
  auto wanted = market::dhan_collect_feed_tokens(*w.state);
  if (!wanted) co_return std::move(wanted.error());
  auto messages = dhan_subscription_changes(w.subscribed, *wanted);
  if (!messages) co_return std::move(messages.error());
  for (const auto& message : *messages) {
    auto sent = co_await w.socket.send(net::Message::text(foundation::json::write(message)),
                                       w.options.send_limit);
    if (!sent) {
      co_return std::string(sent.error().kind == net::WsError::Kind::WriteTimeout
                                ? kSendTimedOutText
                                : kSendFailedText);
    }
  }
  // Reached only when every send succeeded. After a partial failure the old set stays although
  // some messages went out; both callers then give up the connection, and the next install starts
  // from an empty set.
  w.subscribed = std::move(*wanted);
  co_return std::nullopt;
}

rt::Task<bool> install_socket(std::shared_ptr<MarketWorker> w, net::WebSocket socket) {
  w->socket = std::move(socket);
  w->open = true;
  // A new socket has no subscriptions, so an empty set makes the whole wanted set count as
  // additions.
  w->subscribed.clear();
  // A leftover item came from the previous socket and must not be read as one of this socket's
  // frames.
  w->pending.reset();
  w->ended_because.reset();
  w->last_frame = w->clock->now();
  // With both ticks due now, next_tick stays in the past until each has been handled once, since
  // it is the minimum of the two. Until then next_item takes the full wait and cannot put frames
  // ahead of the first ticks.
  w->next_second = w->next_analytics = w->next_tick = w->last_frame;
  w->second.emplace(kSecondPeriod, w->clock);
  w->analytics.emplace(kAnalyticsPeriod, w->clock);
  auto failed = co_await synchronise(*w);
  if (!failed) co_return true;
  // A failed first subscription is cleaned up here: the socket is aborted, the flag cleared so
  // that the unwind guard does not close it again, and the failure reported.
  w->socket.abort();
  w->open = false;
  end_connection(*w, failed);
  co_return false;
}

rt::Task<Item> next_item(std::shared_ptr<MarketWorker> w) {
  const auto& state = *w->state;
  if (w->pending) {
    Item out(std::in_place_index<4>, std::move(*w->pending));
    w->pending.reset();
    co_return out;
  }
  // A frame already waiting while no tick is due and neither signal moved is taken without the
  // whole wait: under a burst the socket's backlog drains at once, and the other branches have
  // nothing to yield yet.
  if (w->clock->now() < w->next_tick && state.client->session_changed.epoch() == w->session_seen &&
      state.feed_resubscribe_signal.epoch() == w->feed_seen) {
    // The default time point is already past, so this takes only what is waiting. Elapsed means
    // nothing was there and control falls through to the full wait; any other error is a real
    // socket failure and is returned as an item.
    auto ready = co_await w->socket.receive_until(rt::TimePoint{});
    if (ready || ready.error().kind != net::WsError::Kind::Elapsed) {
      co_return Item(std::in_place_index<4>, std::move(ready));
    }
  }
  // The branches hold references into this coroutine's frame and must not outlive the select
  // below. A signal wait that yields false does not finish the selection, which leaves the outcome
  // to the other branches.
  auto session = [&state, seen = w->session_seen](rt::Selection<Item>& s) -> rt::Task<void> {
    if (co_await state.client->session_changed.wait(seen)) s.finish(Item(SessionChanged{}));
  };
  auto feed = [&state, seen = w->feed_seen](rt::Selection<Item>& s) -> rt::Task<void> {
    if (co_await state.feed_resubscribe_signal.wait(seen)) s.finish(Item(FeedChanged{}));
  };
  auto second = [&w](rt::Selection<Item>& s) -> rt::Task<void> {
    co_await w->second->tick();
    s.finish(Item(SecondTick{}));
  };
  auto analytics = [&w](rt::Selection<Item>& s) -> rt::Task<void> {
    co_await w->analytics->tick();
    s.finish(Item(AnalyticsTick{}));
  };
  auto socket =
      rt::item_branch<4, Item, Received>(w->pending, [&w] { return w->socket.receive(); });
  Item item =
      co_await rt::select_first<Item>(std::move(session), std::move(feed), std::move(second),
                                      std::move(analytics), std::move(socket));
  co_return item;
}

// Stores the reason before reporting the loss, because the lost port later passes it to
// end_connection. With no text no error is reported, but the disconnected status is still
// published.
FeedStep lost_with(MarketWorker& w, std::optional<std::string> text) {
  w.ended_because = std::move(text);
  return FeedStep::Lost;
}

// One frame of the socket.
rt::Task<FeedStep> handle_received(std::shared_ptr<MarketWorker> w, Received received) {
  auto& state = *w->state;
  if (!received) {
    const bool closed = received.error().kind == net::WsError::Kind::Closed;
    co_return lost_with(*w, std::string(closed ? kSocketClosedText : kSocketFailedText));
  }
  const net::Message& message = *received;
  switch (message.kind) {
    case net::FrameKind::Close:
      co_return lost_with(*w, std::string(kSocketClosedText));
    case net::FrameKind::Ping: {
      w->last_frame = w->clock->now();
      // The socket has answered already; a second pong is allowed and keeps the rule visible.
      if (!w->socket.try_send(net::Message::pong(std::string(message.payload())))) {
        co_return lost_with(*w, std::string(kHeartbeatFailedText));
      }
      co_return FeedStep::Go;
    }
    case net::FrameKind::Binary: {
      w->last_frame = w->clock->now();
      // The bytes are viewed in place; the by-value `received` parameter keeps the payload alive
      // through the decode.
      const auto payload = message.payload();
      const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(payload.data()),
                                             payload.size());
      auto ticks = binary::dhan_decode_feed_frame_into(bytes, w->batch);
      if (!ticks) co_return lost_with(*w, std::string(ticks.error().text()));
      if (!ticks->empty()) market::dhan_publish_ticks(state, *ticks);
      // exchange returns the previous value, so only the first frame decoded after a drop
      // publishes the event, even if it held no ticks. A completed handshake alone does not count
      // as connected.
      if (!state.market_feed_connected.exchange(true)) {
        lib::dhan_publish_event(state, lib::kMarketChannel, "connection_status",
                                json{{"connected", true}, {"status", "Connected"}});
      }
      co_return FeedStep::Go;
    }
    default:
      // Text frames and pongs do not count as frames.
      co_return FeedStep::Go;
  }
}

rt::Task<FeedStep> handle_item(std::shared_ptr<MarketWorker> w, Item item) {
  // The case numbers are positions in Item: session change, feed change, second tick, analytics
  // tick, then the socket's result at 4. Reordering the variant means changing these cases and the
  // index 4 used in next_item.
  switch (item.index()) {
    case 0:
      co_return lost_with(*w, std::nullopt);
    case 1: {
      // The epoch is read before the wanted set is collected. A change that lands during the sends
      // then leaves the signal ahead of this value and causes another pass; reading it afterwards
      // would swallow that change.
      w->feed_seen = w->state->feed_resubscribe_signal.epoch();
      auto failed = co_await synchronise(*w);
      if (failed) co_return lost_with(*w, std::move(failed));
      co_return FeedStep::Go;
    }
    case 2:
      // Estimates when the interval fires next, for the shortcut in next_item only; the interval
      // object itself decides when a tick comes.
      w->next_second = w->clock->now() + kSecondPeriod;
      w->next_tick = std::min(w->next_second, w->next_analytics);
      // Checked once a second with a strict comparison, so a loss is noticed up to about a second
      // late. With a 40 s limit and the last frame at 0.3 s, the tick at 40 s sees 39.7 s and goes
      // on, and the one at 41 s sees 40.7 s and ends the connection.
      if (w->clock->now() - w->last_frame > w->options.silence_limit) {
        co_return lost_with(*w, std::string(kHeartbeatTimedOutText));
      }
      co_return FeedStep::Go;
    case 3:
      w->next_analytics = w->clock->now() + kAnalyticsPeriod;
      w->next_tick = std::min(w->next_second, w->next_analytics);
      market::dhan_publish_chain_analytics(*w->state);
      co_return FeedStep::Go;
    default: {
      auto step = co_await handle_received(w, std::move(std::get<4>(item)));
      co_return step;
    }
  }
}

Ports market_ports(std::shared_ptr<MarketWorker> w) {
  Ports p;
  // Each port captures its own share of the worker, so the worker lives as long as any of them.
  p.open = [w] { return open_socket(w); };
  p.install = [w](net::WebSocket socket) { return install_socket(w, std::move(socket)); };
  p.receive = [w] { return next_item(w); };
  p.handle = [w](Item item) { return handle_item(w, std::move(item)); };
  p.lost = [w] {
    // Aborting and clearing the flag come first, so the unwind guard has no dead socket to close;
    // a pending item of that socket is dropped too.
    w->socket.abort();
    w->open = false;
    w->pending.reset();
    end_connection(*w, w->ended_because);
  };
  p.attempt_failed = [w](const std::string& text, rt::Duration) {
    // No socket was installed for a failed attempt, so there is nothing to abort; the answer is
    // the same whatever the failure.
    end_connection(*w, text);
    return true;
  };
  p.round_failed = [w](std::uint64_t round, rt::Duration) {
    flog::warn(kTarget, "Dhan market feed reconnecting",
               {flog::number("round", round), flog::text("reason", w->last_text)});
  };
  return p;
}

}  // namespace

std::expected<json, std::string> dhan_subscription_entry(std::uint32_t token) {
  // The top four bits of a token are the segment code and the security id sits below them:
  // 0x100004D2 gives segment code 1 and leaves 0x4D2, which is 1234.
  const auto segment = catalog::dhan_segment_name(static_cast<std::uint8_t>(token >> 28));
  if (!segment) return std::unexpected(std::string("Unsupported Dhan segment"));
  const std::uint32_t security_id = token & catalog::kSecurityIdLimit;
  if (security_id == 0) return std::unexpected(std::string("Invalid Dhan instrument token"));
  return json{{"ExchangeSegment", std::string(*segment)},
              {"SecurityId", std::to_string(security_id)}};
}

std::expected<json, std::string> dhan_subscription_list(std::span<const std::uint32_t> tokens) {
  json list = json::array();
  for (const std::uint32_t token : tokens) {
    auto entry = dhan_subscription_entry(token);
    // One bad token fails the whole list, so no partial list is returned.
    if (!entry) return std::unexpected(std::move(entry.error()));
    list.push_back(std::move(*entry));
  }
  return list;
}

json dhan_subscription_message(json list, std::uint32_t code) {
  // Counted before the list is moved into the message, after which its size could no longer be
  // relied on.
  const std::size_t count = list.size();
  return json{
      {"InstrumentCount", count}, {"InstrumentList", std::move(list)}, {"RequestCode", code}};
}

std::expected<std::vector<json>, std::string> dhan_subscription_changes(
    const std::set<std::uint32_t>& subscribed, const std::set<std::uint32_t>& wanted) {
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> added;
  // set_difference needs sorted input, which std::set provides, and its output is ascending too.
  // With {1, 2, 3} subscribed and {2, 3, 4} wanted, 1 is removed and 4 added.
  std::ranges::set_difference(subscribed, wanted, std::back_inserter(removed));
  std::ranges::set_difference(wanted, subscribed, std::back_inserter(added));
  std::vector<json> out;
  for (const auto& [tokens, code] :
       {std::pair{&removed, kUnsubscribeCode}, std::pair{&added, kSubscribeCode}}) {
    const std::span<const std::uint32_t> all(*tokens);
    // 250 tokens make runs of 100, 100 and 50; an empty difference makes no message at all.
    for (std::size_t at = 0; at < all.size(); at += kSubscriptionRun) {
      auto list =
          dhan_subscription_list(all.subspan(at, std::min(kSubscriptionRun, all.size() - at)));
      // Since all messages are built before synchronise sends any, an invalid token stops the
      // change before anything goes out.
      if (!list) return std::unexpected(std::move(list.error()));
      out.push_back(dhan_subscription_message(std::move(*list), code));
    }
  }
  return out;
}

std::optional<std::string> dhan_market_feed_address(std::string_view endpoint,
                                                    std::string_view access_token,
                                                    std::string_view client_id) {
  const auto url = net::parse_url(endpoint);
  // A fragment is refused because the pairs are appended at the end of the text and would become
  // part of the fragment instead of the query.
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->fragment) return std::nullopt;
  const std::string pairs = net::form_encode_pairs({{"version", "2"},
                                                    {"token", std::string(access_token)},
                                                    {"clientId", std::string(client_id)},
                                                    {"authType", "2"}});
  std::string address(endpoint);
  // An endpoint ending in /feed gets "?version=2...", while one ending in /feed?a=1 gets
  // "&version=2...".
  address += url->query ? "&" : "?";
  address += pairs;
  return address;
}

rt::Task<void> close_socket(net::WebSocket socket) {
  (void)co_await socket.close(net::CloseFrame(1000), kCloseLimit);
}

// Until the connect task stores the back end's first session: false when the token fired first.
rt::Task<bool> first_session(const lib::DhanState& state) {
  for (;;) {
    // Read before the session is looked up: a session stored between the lookup and the wait moves
    // the epoch past this value, so the wait does not sleep through it. A change that still leaves
    // no session goes round again.
    const std::uint64_t seen = state.client->session_changed.epoch();
    if (co_await client::dhan_current_session_task(state.client)) co_return true;
    auto stopped = state.token.cancelled();
    auto changed = state.client->session_changed.wait(seen);
    const auto first = co_await rt::race(std::move(stopped), std::move(changed));
    if (first.index() == 0) co_return false;
  }
}

rt::Task<void> dhan_run_market_feed(lib::SharedDhanState state, MarketFeedOptions options,
                                    std::shared_ptr<DhanMarketFeedClose> close) {
  // The first sign-in reports its own failure: an attempt before it would only say that no
  // session exists yet.
  if (!co_await first_session(*state)) co_return;
  auto w = std::make_shared<MarketWorker>();
  // One clock serves the supervisor, the intervals and the silence check, so their times can be
  // compared.
  w->clock = state->client->limits.clock;
  w->options = options;
  w->state = state;
  broker_core::runtime::FeedOptions feed;
  // The same pause before every attempt: no back-off and no limit.
  feed.policy = {5, options.pause, options.pause};
  feed.clock = w->clock;
  feed.stop = state->token;
  // The back end's stop aborts the task right after the token: a connection still open then gets
  // its close frame from a task of its own, which holds the socket until the frame is written
  // (at most 1 s) and the peer answered, and which the stop waits for through `close`.
  // (Not an aggregate built around a co_await: GCC 12 destroys such a temporary twice.)
  class CloseOnUnwind {
   public:
    CloseOnUnwind(std::shared_ptr<MarketWorker> worker, rt::Executor ex,
                  std::shared_ptr<DhanMarketFeedClose> close)
        : w_(std::move(worker)), ex_(std::move(ex)), close_(std::move(close)) {}
    CloseOnUnwind(const CloseOnUnwind&) = delete;
    CloseOnUnwind& operator=(const CloseOnUnwind&) = delete;
    ~CloseOnUnwind() {
      // A connection that was lost or never installed has already been dealt with, so only a live
      // one gets a close task.
      if (!w_->open) return;
      // A destructor cannot await, so the close runs as a spawned task on the executor obtained
      // beforehand.
      auto task = rt::spawn(ex_, close_socket(w_->socket));
      if (!close_) return;
      std::lock_guard lock(close_->mutex);
      close_->task = std::move(task);
    }

   private:
    std::shared_ptr<MarketWorker> w_;
    rt::Executor ex_;
    std::shared_ptr<DhanMarketFeedClose> close_;
  };
  const rt::Executor ex = co_await rt::asio::this_coro::executor;
  // Declared before the supervisor is awaited, so it is destroyed however this coroutine ends,
  // including when its frame is torn down while suspended.
  const CloseOnUnwind guard(w, ex, std::move(close));
  co_await broker_core::runtime::supervise_feed(market_ports(w), std::move(feed),
                                                broker_core::runtime::FeedStart::Connecting);
}

rt::Task<void> dhan_wait_market_feed_close(std::shared_ptr<DhanMarketFeedClose> close) {
  if (!close) co_return;
  std::optional<rt::JoinHandle<void>> task;
  {
    // The handle is taken out under the lock and joined after its release, so the mutex is not
    // held across the await. A second caller finds nothing and returns at once.
    std::lock_guard lock(close->mutex);
    task = std::exchange(close->task, std::nullopt);
  }
  if (task) (void)co_await task->join();
}

}  // namespace dhan_backend::feeds
