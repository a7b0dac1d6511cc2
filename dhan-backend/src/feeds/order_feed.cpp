/*
 * Runs one websocket connection for order updates as a set of port callbacks given to a
 * supervisor. open_feed builds a connection apart from the shared Reader, install moves it in, and
 * then receive_frame and handle_frame take turns until a step returns Lost. An order alert is
 * merged into the state and asks for a reconciliation, whose result comes back through a channel
 * as one more frame. The reason a connection ends travels in the Reader's end_text to
 * end_sequence, which takes the connected and synced flags down and publishes the change. The
 * Reader has no lock of its own, so its ports must not overlap.
 */
#include "dhan-backend/src/feeds/order_feed.h"

#include "broker-core/src/runtime/coalesced_runs.h"
#include "broker-core/src/runtime/feed_supervisor.h"
#include "broker-core/src/runtime/feed_wait.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/text/ascii.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace dhan_backend::feeds {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using nlohmann::json;

// Named inside the anonymous namespace: the market feed's file has helpers of the same names.
namespace {
namespace updates {

constexpr std::string_view kTarget = "dhan_backend::feeds::order_feed";

using Reconciled = std::expected<void, std::string>;
struct SessionChanged {};
struct Tick {};
using SocketItem = std::expected<net::Message, net::WsError>;
// What the session loop waited for: the session moved, the interval ticked, a reconciliation it
// asked for ended (none: never, the loop holds the sender), or the socket's next item.
using Frame = std::variant<SessionChanged, Tick, std::optional<Reconciled>, SocketItem>;

// What a finished attempt hands to install. A failed attempt drops it and leaves the Reader's own
// socket and epoch as they were.
struct Opened {
  net::WebSocket socket;
  std::uint64_t session_epoch = 0;
};

// What the ports share; the supervisor calls them one at a time.
struct Reader {
  lib::SharedDhanState state;
  rt::Executor ex;
  net::WebSocket socket;
  // The epoch of the session this connection logged in with; each wait compares the client's
  // notifier with it.
  std::uint64_t session_epoch = 0;
  // An absolute time on the client's clock, not a remaining duration.
  rt::TimePoint next_tick{};
  std::shared_ptr<broker_core::runtime::CoalescedRuns> runs;
  rt::mpsc::Receiver<Reconciled> results;
  broker_core::runtime::FeedWait<Frame> wait;
  // The text the connection ended with; none for a session change.
  std::optional<std::string> end_text;
};

using Ports = broker_core::runtime::FeedPorts<Opened, std::string, Frame>;
using broker_core::runtime::FeedStep;

// The shared pointer is taken by value so that the Reader, and the state reference taken from it,
// outlive every suspension.
rt::Task<std::expected<Opened, std::string>> open_feed(std::shared_ptr<Reader> r) {
  const auto& state = r->state;
  auto read = client::dhan_current_session_task(state->client);
  auto session = co_await std::move(read);
  if (!session) co_return std::unexpected(session.error());
  Opened opened;
  // Taken before the connect, the login and the reconciliation, so a session change during those
  // steps is newer than this value and the first wait can notice it.
  opened.session_epoch = state->client->session_changed.epoch();
  net::WsConnectOptions options;
  options.handshake_timeout = kOrderFeedConnectLimit;
  auto connecting = net::connect_websocket(state->settings().order_update_url, options);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::unexpected(
        std::string(connected.error().kind == net::WsConnectError::Kind::Timeout
                        ? kOrderFeedTimedOutText
                        : kOrderFeedConnectFailedText));
  }
  opened.socket = std::move(*connected);
  {
    // Only the sending is checked here. No reply is awaited: a refused login arrives later as a
    // text frame, which dhan_read_order_feed_text turns into End.
    std::string login = dhan_order_feed_login(state->settings().client_id, session->access_token);
    auto sending = opened.socket.send(net::Message::text(std::move(login)));
    auto sent = co_await std::move(sending);
    if (!sent) {
      opened.socket.abort();
      co_return std::unexpected(std::string(kOrderFeedLoginSendFailedText));
    }
  }
  // Set before the reconciliation, so it is already true while the snapshot is taken. If the
  // snapshot fails, attempt_failed takes it down again through end_sequence.
  state->order_feed_connected.store(true);
  auto reconciling = state::dhan_reconcile_snapshot(state);
  auto reconciled = co_await std::move(reconciling);
  if (!reconciled) {
    // The socket has not reached the Reader yet, so the lost port could not end it; the failing
    // attempt has to do so itself.
    opened.socket.abort();
    co_return std::unexpected(reconciled.error());
  }
  co_return opened;
}

// Offers all four sources to one wait. The receive callback holds its own pointer to the Reader,
// which keeps the socket alive while a receive is pending.
rt::Task<Frame> receive_frame(std::shared_ptr<Reader> r) {
  auto waiting = r->wait.next(r->state->client->session_changed, r->session_epoch,
                              *r->state->client->limits.clock, {r->next_tick}, r->results,
                              [r] { return r->socket.receive(); });
  co_return co_await std::move(waiting);
}

// Copies the text, because a caller's view may point into a local message that is gone by the time
// the lost port reads it.
FeedStep end_with(Reader& r, std::string_view text) {
  r.end_text = std::string(text);
  return FeedStep::Lost;
}

FeedStep handle_text(Reader& r, std::string_view payload) {
  auto message = dhan_read_order_feed_text(payload);
  switch (message.kind) {
    case DhanOrderFeedMessage::Kind::Ignore:
      return FeedStep::Go;
    case DhanOrderFeedMessage::Kind::End:
      return end_with(r, message.text);
    case DhanOrderFeedMessage::Kind::Alert:
      break;
  }
  auto order = normalize::dhan_normalize_order(message.data, r.state->settings().client_id);
  // One unreadable alert ends the connection instead of being skipped, so the reconciliation in
  // the next open_feed rebuilds what it would have changed.
  if (!order) return end_with(r, order.error());
  (void)state::dhan_apply_order_update(*r.state, std::move(*order));
  // Requested after the merge and not awaited; the outcome reaches handle_frame later as a
  // Reconciled frame.
  r.runs->request();
  return FeedStep::Go;
}

rt::Task<FeedStep> handle_frame(std::shared_ptr<Reader> r, Frame frame) {
  if (std::holds_alternative<SessionChanged>(frame)) {
    r->end_text.reset();
    co_return FeedStep::Lost;
  }
  if (std::holds_alternative<Tick>(frame)) {
    // Counted from now, not from the time the tick was due, so late ticks do not pile up: one due
    // at 100 s but handled at 104 s puts the next at 114 s, not 110 s.
    r->next_tick = r->state->client->limits.clock->now() + kOrderFeedReconcileInterval;
    r->runs->request();
    co_return FeedStep::Go;
  }
  // This index and the 3 below are positions in Frame, so reordering the variant means changing
  // both.
  if (auto* result = std::get_if<2>(&frame)) {
    // Two layers: an empty optional means the channel gave no result and is passed over, while a
    // present result holding an error ends the connection with that error.
    if (*result && !**result) co_return end_with(*r, (*result)->error());
    co_return FeedStep::Go;
  }
  auto& item = std::get<3>(frame);
  if (!item) {
    co_return end_with(*r, item.error().kind == net::WsError::Kind::Closed ? kOrderFeedClosedText
                                                                           : kOrderFeedFailedText);
  }
  switch (item->kind) {
    case net::FrameKind::Close:
      co_return end_with(*r, kOrderFeedClosedText);
    case net::FrameKind::Ping:
      // The Pong carries the Ping's own data back, as the websocket protocol requires. A Pong that
      // cannot be sent counts as a lost connection.
      if (!r->socket.try_send(net::Message(net::FrameKind::Pong, item->data))) {
        co_return end_with(*r, kOrderFeedHeartbeatText);
      }
      co_return FeedStep::Go;
    case net::FrameKind::Text:
      co_return handle_text(*r, item->payload());
    default:
      co_return FeedStep::Go;
  }
}

// The end of a connection or an attempt (see the header).
void end_sequence(const lib::DhanState& state, const std::optional<std::string>& text) {
  if (text) client::dhan_report_error(state, *text);
  state.order_feed_connected.store(false);
  {
    // The lock covers only the book's flag and is released before publishing. Both flags are down
    // before either event goes out.
    std::lock_guard trading_lock(state.trading_mutex);
    state.book.synced = false;
  }
  lib::dhan_publish_event(state, lib::kTradingChannel, "connection_status",
                          json{{"connected", false}, {"status", kOrderFeedReconnectingText}});
  lib::dhan_publish_event(
      state, lib::kTradingChannel, "sync_status",
      json{{"error", kOrderFeedDisconnectedText}, {"synced", false}, {"synchronizing", true}});
}

// Every callback that needs the Reader captures the shared pointer, so the Reader lives as long as
// the ports do.
Ports order_feed_ports(std::shared_ptr<Reader> r) {
  Ports p;
  p.open = [r] { return open_feed(r); };
  p.install = [r](Opened opened) -> rt::Task<bool> {
    r->socket = std::move(opened.socket);
    r->session_epoch = opened.session_epoch;
    // Without this reset, the text of an earlier connection could be reported again when this one
    // ends.
    r->end_text.reset();
    r->wait.clear();
    // Results of an earlier connection's runs go to its own, dropped, channel.
    auto [sender, receiver] = rt::mpsc::channel<Reconciled>(64);
    r->results = std::move(receiver);
    // The callback owns the sender, so the new channel stays open for as long as these runs keep
    // the callback. The results are sent without waiting, so a run is never held up by the frame
    // loop.
    r->runs = state::dhan_reconcile_requests(r->state, r->ex,
                                             [sender = std::move(sender)](Reconciled result) {
                                               (void)sender.try_send(std::move(result));
                                             });
    // The interval's first tick is due at once.
    r->next_tick = r->state->client->limits.clock->now();
    co_return true;
  };
  p.receive = [r] { return receive_frame(r); };
  p.handle = [r](Frame frame) { return handle_frame(r, std::move(frame)); };
  p.connected = [r] {
    lib::dhan_publish_event(*r->state, lib::kTradingChannel, "connection_status",
                            json{{"connected", true}, {"status", "Connected"}});
  };
  // end_text still holds what the last handled frame left there, so it must not be reset before
  // end_sequence has read it.
  p.lost = [r] {
    r->socket.abort();
    end_sequence(*r->state, r->end_text);
  };
  p.attempt_failed = [r](const std::string& text, rt::Duration) {
    // No session yet is the connect task's to report; the feed only waits for one.
    end_sequence(*r->state, text == client::kSessionUnavailableText
                                ? std::nullopt
                                : std::optional<std::string>(text));
    return true;
  };
  p.round_failed = [](std::uint64_t round, rt::Duration) {
    // The 3 s is literal text and has to be changed together with kOrderFeedPause.
    flog::warn(kTarget, "Dhan order feed connection attempt failed; retrying in 3 s",
               {flog::display("round", std::to_string(round))});
  };
  return p;
}

}  // namespace updates
}  // namespace

// The nested braces become JSON objects only because each element is a pair that starts with a
// string; an element of another shape would turn its list into an array.
std::string dhan_order_feed_login(std::string_view client_id, std::string_view token) {
  return foundation::json::write(
      json{{"LoginReq",
            {{"ClientId", std::string(client_id)}, {"MsgCode", 42}, {"Token", std::string(token)}}},
           {"UserType", "SELF"}});
}

// The checks run in a fixed order: JSON, object, alert, refusal. An "order_alert" that also
// carries an errorCode is therefore still an alert. Valid JSON that is not an object, such as a
// number, is ignored.
DhanOrderFeedMessage dhan_read_order_feed_text(std::string_view payload) {
  auto parsed = foundation::json::parse(payload);
  if (!parsed)
    return {DhanOrderFeedMessage::Kind::End, nullptr, std::string(kOrderFeedInvalidJsonText)};
  const json& message = *parsed;
  if (!message.is_object()) return {};
  if (const auto type = message.find("Type");
      type != message.end() && type->is_string() &&
      type->get_ref<const std::string&>() == "order_alert") {
    const auto data = message.find("Data");
    return {DhanOrderFeedMessage::Kind::Alert, data == message.end() ? json(nullptr) : *data, {}};
  }
  const auto status = message.find("status");
  const bool failure = status != message.end() && status->is_string() &&
                       foundation::text::iequals(status->get_ref<const std::string&>(), "failure");
  // The mere presence of errorCode is enough, even with a null value. A status of "FAILURE" also
  // ends the connection, while one that is not a string is passed over.
  if (message.contains("errorCode") || failure) {
    return {DhanOrderFeedMessage::Kind::End, nullptr, std::string(kOrderFeedRejectedText)};
  }
  return {};
}

rt::Task<void> dhan_run_order_feed(lib::SharedDhanState state) {
  auto r = std::make_shared<updates::Reader>();
  r->state = state;
  r->ex = co_await rt::asio::this_coro::executor;
  broker_core::runtime::FeedOptions options;
  // One attempt per round and equal delays give a constant pause, and make each failed attempt a
  // failed round with its own warning.
  options.policy = {
      .attempts_per_round = 1, .delay = kOrderFeedPause, .max_delay = kOrderFeedPause};
  options.clock = state->client->limits.clock;
  options.stop = state->token;
  // A sign-in (or a dropped session) ends the pause at once: the feed connects right after the
  // session it needs is stored, instead of after the rest of its pause.
  options.wake = std::shared_ptr<rt::Notify>(state->client, &state->client->session_changed);
  auto supervising =
      broker_core::runtime::supervise_feed(updates::order_feed_ports(r), std::move(options),
                                           broker_core::runtime::FeedStart::Connecting);
  co_await std::move(supervising);
  // Reached once supervision has ended. A socket that is still open gets an orderly close, limited
  // to one second so that shutdown cannot hang on the peer.
  if (r->socket.is_open()) {
    auto closing = r->socket.close(std::nullopt, std::chrono::seconds(1));
    (void)co_await std::move(closing);
  }
  // Null when no connection was ever installed. Stopping is awaited, so this task does not return
  // before the stop has completed.
  if (r->runs) {
    auto stopping = r->runs->stop();
    co_await std::move(stopping);
  }
}

}  // namespace dhan_backend::feeds
