/*
 * Keeps the Fyers market WebSocket running under broker core's feed supervisor, which drives it
 * through a set of ports. Opening a connection queues the login and mode requests; installing it
 * resets the shared `Reader`; then each turn receives one event, handles it and, once the login is
 * accepted, brings the topic subscription in line with the feed tokens. Decoded ticks are
 * published to the state, and the feed counts as live only when login, mode and every subscription
 * frame have been answered. Every way a connection ends goes through one end sequence that clears
 * the live flag and the quotes' receive times.
 */
#include "fyers-backend/src/feeds/market_socket.h"

#include "broker-core/src/runtime/feed_supervisor.h"
#include "foundation/src/crypto/wiped_string.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/select.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/feeds/socket_session.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/events.h"
#include "fyers-backend/src/market/feed_tokens.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/src/wire/hsm.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fyers_backend::feeds {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using nlohmann::json;
using state::FyersStream;

// Named apart from the order socket's helpers, which share their names: the two files may be
// compiled as one unit.
namespace market_socket_detail {
namespace {

constexpr std::string_view kTarget = "fyers_backend::feeds::market_socket";
constexpr auto kCloseLimit = std::chrono::seconds(1);

// The tags' order in `Frame` matters: `handle_frame_only` switches on the index (0 session, 1
// feed, 2 timer), and socket items are built by the fixed index 3. Reordering the variant means
// changing all of these places.
struct SessionChanged {};
struct FeedChanged {};
// The earlier of the heartbeat and the analytics tick came due (one wait for both: every branch
// of the wait costs the next frame a wake-up).
struct TimerDue {};
using SocketItem = std::expected<net::Message, net::WsError>;
using Frame = std::variant<SessionChanged, FeedChanged, TimerDue, SocketItem>;

// What one successful attempt hands to `install`. It is kept apart from `Reader` so that a failed
// attempt leaves the reader's connection fields untouched.
struct Opened {
  net::WebSocket socket;
  std::uint64_t session_epoch = 0;
  std::uint64_t feed_epoch = 0;
  std::uint64_t generation = 0;
  std::size_t token_length = 0;
  std::optional<wire::HsmIndexNames> index_names;
};

// What the ports share; the supervisor calls them one at a time.
struct Reader {
  std::shared_ptr<state::FyersState> state;
  net::WebSocket socket;
  std::uint64_t session_epoch = 0;
  std::uint64_t feed_epoch = 0;
  std::uint64_t generation = 0;
  std::size_t token_length = 0;
  std::optional<wire::HsmIndexNames> index_names;
  wire::HsmDecoder decoder;
  wire::HsmFrameOutcome outcome;
  // Never changed in place: `resubscribe` and `install` replace the whole object. It must match
  // what was requested from the server, since it is both the base of the next difference and the
  // decoder's topic table.
  std::shared_ptr<const wire::HsmSubscriptions> subscriptions =
      std::make_shared<const wire::HsmSubscriptions>();
  // Subscription frames sent but not yet acknowledged, raised in `send_topics` and lowered in
  // `handle_binary`. The feed is not marked live while it is above zero.
  std::size_t pending_answers = 0;
  bool login_done = false;
  bool mode_done = false;
  // A request to recompute the topics, acted on at the end of a turn by `handle_frame`. It stays
  // set until the login is accepted and a recomputation succeeds.
  bool resubscribe = false;
  rt::TimePoint last_received{};
  rt::TimePoint next_heartbeat{};
  rt::TimePoint next_analytics{};
  // A socket item that the wait took in but did not return because another branch finished first.
  // `receive_frame` hands it out before reading more, so no frame is lost or overtaken.
  rt::Pending<SocketItem> pending_item;
  // The text the connection ended with; none for a new or dropped session.
  std::optional<std::string> end_text;

  [[nodiscard]] const rt::MonotonicClock& clock() const { return *state->client->limits->clock; }
  [[nodiscard]] const lib::FyersSettings& settings() const { return state->client->settings; }
};

using Ports = broker_core::runtime::FeedPorts<Opened, std::optional<std::string>, Frame>;
using broker_core::runtime::FeedStep;
using Failed = std::unexpected<std::optional<std::string>>;

// A view, not a copy: the text must outlive the returned span.
std::span<const std::byte> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Only Fyers' public-files host (or a loopback stand-in) is asked for the mapping.
bool mapping_host_allowed(std::string_view base) {
  // The character after the origin must be a slash, so that a longer host name that merely begins
  // with the origin does not match. With origin O, "O/sym" passes, while "O.example/sym" and a
  // bare "O" fall through to the loopback test.
  if (base.starts_with(kFyersPublicFilesOrigin) && base.size() > kFyersPublicFilesOrigin.size() &&
      base[kFyersPublicFilesOrigin.size()] == '/') {
    return true;
  }
  const auto url = net::parse_url(base);
  return url && (url->scheme == "http" || url->scheme == "https") &&
         net::url_host_is_loopback(base);
}

// The index name mapping, or none on any failure (silently: the built-in names serve).
rt::Task<std::optional<wire::HsmIndexNames>> fetch_index_names(
    std::shared_ptr<state::FyersState> state) {
  const std::string& base = state->client->settings.symbol_details_base_url;
  if (!mapping_host_allowed(base)) co_return std::nullopt;
  auto sending = state->client->http.send(net::HttpRequest::get(base + "/index_hsm_mapping.json"));
  auto answered = co_await std::move(sending);
  if (!answered || answered->status < 200 || answered->status > 299) co_return std::nullopt;
  auto parsed = foundation::json::parse(answered->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  wire::HsmIndexNames names;
  for (const auto& [key, value] : parsed->items()) {
    // One value that is not a string discards the whole mapping, so a partly read one is never
    // used.
    if (!value.is_string()) co_return std::nullopt;
    names.emplace(key, value.get<std::string>());
  }
  co_return names;
}

rt::Task<std::expected<Opened, std::optional<std::string>>> open_socket(std::shared_ptr<Reader> r) {
  Opened opened;
  // Only changes from here on end the connection or resubscribe it.
  opened.session_epoch = r->state->client->session_changes.epoch();
  opened.feed_epoch = r->state->feed_generation.epoch();
  // The session is read after both epochs. A change that lands during this read or the connection
  // attempt then differs from the saved epoch, and the first `receive_frame` notices it; the other
  // order would miss it.
  auto reading = client::fyers_current_session(r->state);
  auto session = co_await std::move(reading);
  // A failure without text: the end sequence publishes the waiting status but reports no error,
  // since being signed out is not a connection fault.
  if (!session) co_return Failed(std::nullopt);
  opened.generation = session->session_generation;
  opened.token_length = session->access_token.size();
  net::WsConnectOptions options;
  options.handshake_timeout = kFyersMarketConnectLimit;
  auto connecting = net::connect_websocket(r->settings().market_socket_url, options);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // The library's message may name the URL; the fixed texts say what a trader needs.
    co_return Failed(std::string(connected.error().kind == net::WsConnectError::Kind::Timeout
                                     ? kFyersMarketSocketTimedOut
                                     : kFyersMarketConnectFailed));
  }
  opened.socket = std::move(*connected);
  {
    auto login = wire::hsm_login_request(session->hsm_key);
    if (!login) {
      opened.socket.abort();
      co_return Failed(std::move(login.error()));
    }
    // Queued as the wiped frame itself, so no plain copy of the key outlives the send.
    net::Message frame(net::FrameKind::Binary, {});
    frame.shared = std::make_shared<const foundation::crypto::WipedString>(std::move(*login));
    if (!opened.socket.try_send(std::move(frame))) {
      opened.socket.abort();
      co_return Failed(std::string(kFyersLoginSendFailed));
    }
  }
  // Queued right behind the login without waiting for its answer. Both answers arrive as ordinary
  // binary frames and are noted in `handle_binary`.
  if (!opened.socket.try_send(net::Message::binary(wire::hsm_mode_request()))) {
    opened.socket.abort();
    co_return Failed(std::string(kFyersModeSendFailed));
  }
  // A missing mapping does not fail the attempt; topics are then built with a null name table.
  auto fetching = fetch_index_names(r->state);
  opened.index_names = co_await std::move(fetching);
  co_return opened;
}

// A frame already waiting while no timer is due and neither signal moved is taken without the
// whole wait: under a burst the socket's backlog drains at once.
rt::Task<Frame> receive_frame(std::shared_ptr<Reader> r) {
  if (r->pending_item) {
    Frame f(std::in_place_index<3>, std::move(*r->pending_item));
    r->pending_item.reset();
    co_return f;
  }
  const auto now = r->clock().now();
  // All four tests must hold before the short path is taken, so a steady stream of frames cannot
  // hold back a heartbeat, an analytics tick or a session change.
  if (now < r->next_heartbeat && now < r->next_analytics &&
      r->state->client->session_changes.epoch() == r->session_epoch &&
      r->state->feed_generation.epoch() == r->feed_epoch) {
    // The default time point is a deadline long past, so this returns a waiting frame or `Elapsed`
    // at once. Any other error is a real end of the socket and is passed on as an item for
    // `handle_item` to name.
    auto peeking = r->socket.receive_until(rt::TimePoint{});
    auto ready = co_await std::move(peeking);
    if (ready || ready.error().kind != net::WsError::Kind::Elapsed) {
      co_return Frame(std::in_place_index<3>, std::move(ready));
    }
  }
  auto changed = [r](rt::Selection<Frame>& s) -> rt::Task<void> {
    if (co_await r->state->client->session_changes.wait(r->session_epoch)) {
      s.finish(Frame(SessionChanged{}));
    }
  };
  auto feed = [r](rt::Selection<Frame>& s) -> rt::Task<void> {
    if (co_await r->state->feed_generation.wait(r->feed_epoch)) s.finish(Frame(FeedChanged{}));
  };
  auto timers = [r](rt::Selection<Frame>& s) -> rt::Task<void> {
    // Sleeps to the earlier of the two times; `handle_frame_only` compares both with the clock to
    // learn which came due.
    co_await r->clock().sleep_until(std::min(r->next_heartbeat, r->next_analytics));
    s.finish(Frame(TimerDue{}));
  };
  auto item = rt::item_branch<3, Frame>(r->pending_item, [r] { return r->socket.receive(); });
  auto waiting = rt::select_first<Frame>(std::move(changed), std::move(feed), std::move(timers),
                                         std::move(item));
  co_return co_await std::move(waiting);
}

// Only stores the text. The supervisor's `lost` port reports it later through `end_sequence`, so a
// caller must return the step it gets here.
FeedStep end_with(Reader& r, std::string text) {
  r.end_text = std::move(text);
  return FeedStep::Lost;
}

// The session tests of the heartbeat and of every binary message.
rt::Task<std::optional<std::string>> session_fault(std::shared_ptr<Reader> r) {
  auto checking = fyers_socket_session_fault(r->state, r->generation);
  co_return co_await std::move(checking);
}

void forget_receive_times(state::FyersState& state) {
  std::lock_guard lock(state.quotes_mu);
  state.quotes.forget_receive_times();
}

// An empty topic set never counts as live, which covers the time between login and the first
// subscription. `exchange` gives the earlier value, so the connected event goes out only on a
// change from false to true, and only when the caller asks for it.
void mark_live_if_ready(Reader& r, bool announce) {
  if (!r.login_done || !r.mode_done || r.pending_answers != 0 ||
      r.subscriptions->topics().empty()) {
    return;
  }
  const bool was = r.state->market_feed_live.exchange(true);
  if (announce && !was) {
    state::fyers_publish_event(*r.state, FyersStream::Market, "connection_status",
                               json{{"connected", true}, {"status", "Connected"}});
  }
}

// The topics the feed tokens need now, or the text that ends the connection.
std::expected<wire::HsmSubscriptions::Map, std::string> wanted_topics(const Reader& r) {
  auto tokens = market::fyers_collect_feed_tokens(*r.state);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  const auto catalog = state::fyers_catalog_snapshot(*r.state);
  const wire::HsmIndexNames* names = r.index_names ? &*r.index_names : nullptr;
  wire::HsmSubscriptions::Map wanted;
  for (const std::uint32_t token : *tokens) {
    auto instrument = state::fyers_find_instrument(*catalog, token);
    if (!instrument) return std::unexpected(std::move(instrument.error()));
    auto topic = wire::fyers_feed_topic(*instrument, names);
    if (!topic) return std::unexpected(std::move(topic.error()));
    // An instrument outside the index segment can bring two topics, its own and a depth topic,
    // both mapped to the same token; an index brings only its own.
    if (instrument->segment != "IDX_I") {
      if (auto depth = wire::fyers_depth_topic(*topic)) wanted.emplace(std::move(*depth), token);
    }
    wanted.emplace(std::move(*topic), token);
  }
  return wanted;
}

// Sends `topics` in frames of at most kFyersTopicsPerFrame; none, or the text that ends the
// connection.
std::optional<std::string> send_topics(Reader& r, const std::vector<std::string>& topics,
                                       wire::HsmSubscriptionKind kind) {
  const std::span<const std::string> all(topics);
  // With a limit of N, 2N + 1 topics go out as frames of N, N and 1, which leaves three answers
  // pending. An empty list sends nothing and adds none.
  for (std::size_t at = 0; at < all.size(); at += kFyersTopicsPerFrame) {
    // Counted before the frame is built or sent. A failure below leaves the count too high, which
    // does no harm because it ends the connection and `install` sets it back to zero.
    ++r.pending_answers;
    auto frame = wire::hsm_subscription_request(
        all.subspan(at, std::min(kFyersTopicsPerFrame, all.size() - at)), kind, r.token_length);
    if (!frame) return std::move(frame.error());
    if (!r.socket.try_send(net::Message::binary(std::move(*frame)))) {
      return std::string(kFyersSubscriptionSendFailed);
    }
  }
  return std::nullopt;
}

// Takes the subscription to what the feed tokens need: none, or the text that ends the connection.
std::optional<std::string> resubscribe(Reader& r) {
  // Only the difference is sent. With topics {A, B} subscribed and {B, C} wanted, A is
  // unsubscribed, C is subscribed and B is left alone.
  auto wanted = wanted_topics(r);
  if (!wanted) return std::move(wanted.error());
  const auto& current = r.subscriptions->topics();
  std::vector<std::string> removed;
  std::vector<std::string> added;
  for (const auto& [topic, token] : current) {
    if (!wanted->contains(topic)) removed.push_back(topic);
  }
  for (const auto& [topic, token] : *wanted) {
    if (!current.contains(topic)) added.push_back(topic);
  }
  if (auto failed = send_topics(r, removed, wire::HsmSubscriptionKind::Unsubscribe)) return failed;
  if (auto failed = send_topics(r, added, wire::HsmSubscriptionKind::Subscribe)) return failed;
  // The maps also differ when a topic stays but its token changes. Then no frame is sent and no
  // answer is awaited, yet the table must be replaced; `mark_live_if_ready` below can turn the
  // flag on again at once, without an event.
  if (*wanted != current) {
    r.state->market_feed_live.store(false);
    forget_receive_times(*r.state);
    // `current` refers into the object released here, so it must not be read after this line.
    r.subscriptions = std::make_shared<const wire::HsmSubscriptions>(std::move(*wanted));
  }
  r.resubscribe = false;
  mark_live_if_ready(r, false);
  return std::nullopt;
}

// `payload` is a view into the item held by `handle_item`, which awaits this call and so keeps the
// bytes alive across the suspension. The session is tested before decoding, so no tick is
// published from a connection whose session no longer holds.
rt::Task<FeedStep> handle_binary(std::shared_ptr<Reader> r, std::string_view payload) {
  r->last_received = r->clock().now();
  auto checking = session_fault(r);
  if (auto fault = co_await std::move(checking)) co_return end_with(*r, std::move(*fault));
  auto decoded =
      wire::decode_hsm_frame_into(r->decoder, bytes_of(payload), *r->subscriptions, r->outcome);
  if (!decoded) co_return end_with(*r, std::move(decoded.error()));
  auto& out = r->outcome;
  if (out.login_accepted) {
    r->login_done = true;
    // Lets `handle_frame` send the first subscription in the same turn that accepted the login.
    r->resubscribe = true;
  }
  if (out.mode_acknowledged) r->mode_done = true;
  // The guard keeps an acknowledgement that nothing is waiting for from wrapping the unsigned
  // count below zero, which would keep the feed from going live.
  if (out.subscription_acknowledged && r->pending_answers > 0) --r->pending_answers;
  mark_live_if_ready(*r, true);
  market::fyers_publish_ticks(*r->state, std::span<broker_core::market::Tick>(out.ticks));
  if (out.ack_due &&
      !r->socket.try_send(net::Message::binary(wire::hsm_ack_request(*out.ack_due)))) {
    co_return end_with(*r, std::string(kFyersMarketAckFailed));
  }
  co_return FeedStep::Go;
}

rt::Task<FeedStep> handle_item(std::shared_ptr<Reader> r, SocketItem item) {
  if (!item) {
    co_return end_with(*r, std::string(item.error().kind == net::WsError::Kind::Closed
                                           ? kFyersMarketSocketClosed
                                           : kFyersMarketSocketFailed));
  }
  switch (item->kind) {
    case net::FrameKind::Close:
      co_return end_with(*r, std::string(kFyersMarketSocketClosed));
    case net::FrameKind::Ping:
      // Pings count as traffic just as binary frames do, so a quiet market with regular pings does
      // not reach the silence limit.
      r->last_received = r->clock().now();
      // The socket has answered already; a second pong is allowed and keeps the rule visible.
      if (!r->socket.try_send(net::Message(net::FrameKind::Pong, item->data))) {
        co_return end_with(*r, std::string(kFyersMarketPongFailed));
      }
      co_return FeedStep::Go;
    case net::FrameKind::Binary: {
      auto handling = handle_binary(r, item->payload());
      co_return co_await std::move(handling);
    }
    default:
      // Text, pongs and raw frames are not traffic.
      co_return FeedStep::Go;
  }
}

// The heartbeat tick: the session tests, the silence limit, a resubscription and the frame.
rt::Task<FeedStep> heartbeat(std::shared_ptr<Reader> r) {
  // Set from the present time, not from the missed due time, so a late turn is followed by a full
  // period instead of a run of catch-up heartbeats.
  r->next_heartbeat = r->clock().now() + kFyersMarketHeartbeat;
  auto checking = session_fault(r);
  if (auto fault = co_await std::move(checking)) co_return end_with(*r, std::move(*fault));
  if (r->clock().now() - r->last_received > kFyersMarketSilenceLimit) {
    co_return end_with(*r, std::string(kFyersMarketHeartbeatTimedOut));
  }
  // Recomputing the topics on each heartbeat picks up feed tokens that changed without
  // `feed_generation` being raised. When nothing differs, no subscription frame is sent.
  r->resubscribe = true;
  if (!r->socket.try_send(net::Message::binary(std::string(wire::kHsmHeartbeat)))) {
    co_return end_with(*r, std::string(kFyersMarketHeartbeatFailed));
  }
  co_return FeedStep::Go;
}

rt::Task<FeedStep> handle_frame_only(std::shared_ptr<Reader> r, Frame frame) {
  switch (frame.index()) {
    case 0:
      // Clearing the text makes this a silent end: the next attempt reads the new session and no
      // error is reported.
      r->end_text.reset();
      co_return FeedStep::Lost;
    case 1:
      // Taken before `handle_frame` recomputes the topics, so a signal raised during that work
      // causes another round.
      r->feed_epoch = r->state->feed_generation.epoch();
      r->resubscribe = true;
      co_return FeedStep::Go;
    case 2: {
      const auto now = r->clock().now();
      // Both timers can be due in one wake-up, so each is tested on its own. A failed heartbeat
      // has already set the end text, and the analytics are then skipped.
      if (now >= r->next_heartbeat) {
        auto beating = heartbeat(r);
        if (co_await std::move(beating) != FeedStep::Go) co_return FeedStep::Lost;
      }
      if (now >= r->next_analytics) {
        r->next_analytics = now + kFyersAnalyticsPeriod;
        market::fyers_publish_chain_analytics(*r->state);
      }
      co_return FeedStep::Go;
    }
    default: {
      auto handling = handle_item(r, std::move(std::get<3>(frame)));
      co_return co_await std::move(handling);
    }
  }
}

// One turn: the frame, then the subscription when it must be recomputed.
rt::Task<FeedStep> handle_frame(std::shared_ptr<Reader> r, Frame frame) {
  auto handling = handle_frame_only(r, std::move(frame));
  const FeedStep step = co_await std::move(handling);
  // Before the login is accepted the request is left standing, not dropped, so a feed change in
  // that time is covered by the first subscription.
  if (step != FeedStep::Go || !r->resubscribe || !r->login_done) co_return step;
  if (auto failed = resubscribe(*r)) co_return end_with(*r, std::move(*failed));
  co_return FeedStep::Go;
}

// The end of a connection or an attempt (see the header).
void end_sequence(state::FyersState& state, const std::optional<std::string>& text) {
  if (text) state::fyers_report_error(state, *text);
  state.market_feed_live.store(false);
  forget_receive_times(state);
  state::fyers_publish_event(state, FyersStream::Market, "connection_status",
                             json{{"connected", false}, {"status", kFyersMarketWaiting}});
}

void install(Reader& r, Opened opened) {
  r.socket = std::move(opened.socket);
  r.session_epoch = opened.session_epoch;
  r.feed_epoch = opened.feed_epoch;
  r.generation = opened.generation;
  r.token_length = opened.token_length;
  r.index_names = std::move(opened.index_names);
  // A fresh decoder: nothing of an earlier connection's topics or counter survives.
  r.decoder = wire::HsmDecoder();
  // Starting from an empty set makes the first `resubscribe` treat every wanted topic as new, as a
  // new connection has no subscriptions.
  r.subscriptions = std::make_shared<const wire::HsmSubscriptions>();
  r.pending_answers = 0;
  r.login_done = r.mode_done = r.resubscribe = false;
  r.end_text.reset();
  r.pending_item.reset();
  const auto now = r.clock().now();
  // Both timers are due at once, so an early turn runs the first heartbeat and analytics. Silence
  // is counted from here, which leaves out the time spent connecting and fetching the mapping.
  r.last_received = r.next_heartbeat = r.next_analytics = now;
}

Ports market_socket_ports(std::shared_ptr<Reader> r) {
  Ports p;
  p.open = [r] { return open_socket(r); };
  p.install = [r](Opened opened) -> rt::Task<bool> {
    install(*r, std::move(opened));
    co_return true;
  };
  p.receive = [r] { return receive_frame(r); };
  p.handle = [r](Frame frame) { return handle_frame(r, std::move(frame)); };
  // The socket is aborted before the end is announced, and an item still held from it is dropped
  // so that it cannot reach the next connection.
  p.lost = [r] {
    r->socket.abort();
    r->pending_item.reset();
    end_sequence(*r->state, r->end_text);
  };
  p.attempt_failed = [r](const std::optional<std::string>& text, rt::Duration) {
    end_sequence(*r->state, text);
    return true;
  };
  p.round_failed = [](std::uint64_t round, rt::Duration) {
    flog::warn(kTarget, "Fyers market socket connection attempt failed; retrying in 3 s",
               {flog::display("round", std::to_string(round))});
  };
  return p;
}

}  // namespace
}  // namespace market_socket_detail

rt::Task<void> fyers_run_market_socket(std::shared_ptr<state::FyersState> state) {
  auto r = std::make_shared<market_socket_detail::Reader>();
  // Must be set before the ports run: `clock()` and `settings()` both read through it.
  r->state = state;
  auto options = fyers_socket_feed_options(state);
  auto supervising = broker_core::runtime::supervise_feed(
      market_socket_detail::market_socket_ports(r), std::move(options),
      broker_core::runtime::FeedStart::Connecting);
  co_await std::move(supervising);
  // A connection that was lost has been aborted by its port, so this closes one still open when
  // supervision ends, waiting for the closing handshake no longer than the limit.
  if (r->socket.is_open()) {
    auto closing = r->socket.close(net::CloseFrame(1000), market_socket_detail::kCloseLimit);
    (void)co_await std::move(closing);
  }
  // Run once more without a text, so the flag, the receive times and the published status show a
  // disconnected feed however the supervision ended.
  market_socket_detail::end_sequence(*state, std::nullopt);
}

}  // namespace fyers_backend::feeds
