#include "fyers-backend/src/feeds/order_socket.h"

#include "broker-core/src/runtime/coalesced_runs.h"
#include "broker-core/src/runtime/feed_supervisor.h"
#include "broker-core/src/runtime/feed_wait.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/select.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/feeds/socket_session.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/state/order_update.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/src/state/reconcile.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace fyers_backend::feeds {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
using nlohmann::json;
using state::FyersStream;

namespace {

constexpr std::string_view kTarget = "fyers_backend::feeds::order_socket";

// One reconciliation's result, numbered in the order the runs started (1 for the first).
struct Reconciled {
  std::uint64_t run = 0;
  std::expected<void, std::string> result;
};
struct SessionChanged {};
struct HeartbeatTick {};
struct ReconcileTick {};
using SocketItem = std::expected<net::Message, net::WsError>;
// What the connection waited for; a result is none only once its channel closed.
using Frame = std::variant<SessionChanged, HeartbeatTick, ReconcileTick, std::optional<Reconciled>,
                           SocketItem>;

struct Opened {
  net::WebSocket socket;
  std::uint64_t session_epoch = 0;
  std::uint64_t generation = 0;
};

// What the ports share; the supervisor calls them one at a time.
struct Reader {
  std::shared_ptr<state::FyersState> state;
  rt::Executor ex;
  net::WebSocket socket;
  std::uint64_t session_epoch = 0;
  std::uint64_t generation = 0;
  bool confirmed = false;
  // The run whose success announces "Connected"; none once announced (or before "ok").
  std::optional<std::uint64_t> announce_at;
  rt::TimePoint last_received{};
  rt::TimePoint next_heartbeat{};
  rt::TimePoint next_reconcile{};
  std::shared_ptr<broker_core::runtime::CoalescedRuns> runs;
  std::shared_ptr<std::atomic<std::uint64_t>> runs_begun;
  rt::mpsc::Receiver<Reconciled> results;
  broker_core::runtime::FeedWait<Frame> wait;
  // The text the connection ended with; none for a session change.
  std::optional<std::string> end_text;

  [[nodiscard]] const rt::MonotonicClock& clock() const { return *state->client->limits->clock; }
  [[nodiscard]] const lib::FyersSettings& settings() const { return state->client->settings; }
};

using Ports = broker_core::runtime::FeedPorts<Opened, std::optional<std::string>, Frame>;
using broker_core::runtime::FeedStep;

// Asks for a reconciliation; yields the number of the run that serves the request: the next one
// to start, whether one runs now (its follow-up) or none does.
std::uint64_t ask_reconciliation(Reader& r) {
  const std::uint64_t serving = r.runs->started() + 1;
  r.runs->request();
  return serving;
}

// A control character other than tab makes a header value invalid.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The connect, with its limit kept on the task's clock as well as by the library: the limit then
// holds on the clock every timer of this task runs on. The clock's limit reads as the library's
// time-out.
rt::Task<std::expected<net::WebSocket, net::WsConnectError>> connect_within_limit(
    std::shared_ptr<Reader> r, net::WsConnectOptions options) {
  using Connected = std::expected<net::WebSocket, net::WsConnectError>;
  const auto deadline = r->clock().now() + kFyersOrderConnectLimit;
  auto connect = [&r, &options](rt::Selection<Connected>& s) -> rt::Task<void> {
    auto connecting = net::connect_websocket(r->settings().order_socket_url, std::move(options));
    auto connected = co_await std::move(connecting);
    s.finish(std::move(connected));
  };
  auto limit = [&r, deadline](rt::Selection<Connected>& s) -> rt::Task<void> {
    co_await r->clock().sleep_until(deadline);
    net::WsConnectError timed_out;
    timed_out.kind = net::WsConnectError::Kind::Timeout;
    s.finish(std::unexpected(std::move(timed_out)));
  };
  auto racing = rt::select_first<Connected>(std::move(connect), std::move(limit));
  co_return co_await std::move(racing);
}

// None: no session, which is only waited for.
rt::Task<std::expected<Opened, std::optional<std::string>>> open_socket(std::shared_ptr<Reader> r) {
  using Failed = std::unexpected<std::optional<std::string>>;
  Opened opened;
  opened.session_epoch = r->state->client->session_changes.epoch();
  auto reading = client::fyers_current_session(r->state);
  auto session = co_await std::move(reading);
  if (!session) co_return Failed(std::nullopt);
  opened.generation = session->session_generation;
  net::WsConnectOptions options;
  options.handshake_timeout = kFyersOrderConnectLimit;
  {
    foundation::crypto::WipedString authorization(r->settings().app_id + ":" +
                                                  session->access_token);
    if (!valid_header_value(authorization)) {
      co_return Failed(std::string(kFyersSocketInvalidAuthorization));
    }
    options.headers.add("authorization", std::move(authorization));
  }
  auto connecting = connect_within_limit(r, std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // The library's message may name the request; the fixed texts say what a trader needs.
    switch (connected.error().kind) {
      case net::WsConnectError::Kind::InvalidUrl:
        co_return Failed(std::string(kFyersOrderSocketInvalidUrl));
      case net::WsConnectError::Kind::Timeout:
        co_return Failed(std::string(kFyersOrderSocketTimedOut));
      default:
        co_return Failed(std::string(kFyersOrderSocketAuthFailed));
    }
  }
  opened.socket = std::move(*connected);
  auto sending = opened.socket.send(net::Message::text(std::string(kFyersOrderSubscription)));
  auto sent = co_await std::move(sending);
  if (!sent) {
    opened.socket.abort();
    co_return Failed(std::string(kFyersOrderSubscriptionFailed));
  }
  co_return opened;
}

rt::Task<Frame> receive_frame(std::shared_ptr<Reader> r) {
  auto waiting = r->wait.next(r->state->client->session_changes, r->session_epoch, r->clock(),
                              {r->next_heartbeat, r->next_reconcile}, r->results,
                              [r] { return r->socket.receive(); });
  co_return co_await std::move(waiting);
}

FeedStep end_with(Reader& r, std::string_view text) {
  r.end_text = std::string(text);
  return FeedStep::Lost;
}

// The session tests of the heartbeat and of every text: its text when it is gone, the changed
// session's when it is another sign-in's.
rt::Task<std::optional<std::string>> session_fault(std::shared_ptr<Reader> r) {
  auto checking = fyers_socket_session_fault(r->state, r->generation);
  co_return co_await std::move(checking);
}

bool is_object_member(const json& message, std::string_view key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_object();
}

FeedStep handle_message(Reader& r, const json& message) {
  const bool object = message.is_object();
  const auto s = object ? message.find("s") : message.end();
  const bool has_s = object && s != message.end() && s->is_string();
  if (has_s && s->get_ref<const std::string&>() == "error") {
    return end_with(r, kFyersOrderSubscriptionRejected);
  }
  if (!r.confirmed && has_s && s->get_ref<const std::string&>() == "ok") {
    r.confirmed = true;
    r.state->order_feed_live.store(true);
    r.announce_at = ask_reconciliation(r);
  }
  if (!object) return FeedStep::Go;
  if (is_object_member(message, "orders")) {
    const auto catalog = state::fyers_catalog_snapshot(*r.state);
    auto order = normalize::fyers_normalize_order(message.at("orders"), r.settings().client_id,
                                                  catalog->symbols);
    if (!order) return end_with(r, order.error());
    const std::string id = lib::fyers_json_text(foundation::json::find_member(*order, "order_id"));
    state::fyers_apply_order_update(*r.state, std::move(*order));
    state::fyers_note_order_socket_report(*r.state, id);
    (void)ask_reconciliation(r);
    return FeedStep::Go;
  }
  if (is_object_member(message, "positions") || is_object_member(message, "trades")) {
    {
      std::lock_guard lock(r.state->trading_mu);
      r.state->trading.synced = false;
    }
    (void)ask_reconciliation(r);
  }
  return FeedStep::Go;
}

rt::Task<FeedStep> handle_text(std::shared_ptr<Reader> r, std::string payload) {
  auto checking = session_fault(r);
  if (auto fault = co_await std::move(checking)) co_return end_with(*r, *fault);
  r->last_received = r->clock().now();
  if (payload == "pong") co_return FeedStep::Go;
  auto parsed = foundation::json::parse(payload);
  if (!parsed) co_return end_with(*r, kFyersOrderSocketInvalidResponse);
  co_return handle_message(*r, *parsed);
}

void publish_connected(const state::FyersState& state) {
  state::fyers_publish_event(state, FyersStream::Trading, "connection_status",
                             json{{"connected", true}, {"status", "Connected"}});
}

rt::Task<FeedStep> handle_frame(std::shared_ptr<Reader> r, Frame frame) {
  if (std::holds_alternative<SessionChanged>(frame)) {
    r->end_text.reset();
    co_return FeedStep::Lost;
  }
  if (std::holds_alternative<HeartbeatTick>(frame)) {
    r->next_heartbeat = r->clock().now() + kFyersOrderHeartbeat;
    auto checking = session_fault(r);
    if (auto fault = co_await std::move(checking)) co_return end_with(*r, *fault);
    if (r->clock().now() - r->last_received > kFyersOrderSilenceLimit) {
      co_return end_with(*r, kFyersOrderHeartbeatTimedOut);
    }
    if (!r->socket.try_send(net::Message::text("ping"))) {
      co_return end_with(*r, kFyersOrderHeartbeatFailed);
    }
    co_return FeedStep::Go;
  }
  if (std::holds_alternative<ReconcileTick>(frame)) {
    r->next_reconcile = r->clock().now() + kFyersOrderReconcileInterval;
    if (r->confirmed) (void)ask_reconciliation(*r);
    co_return FeedStep::Go;
  }
  if (auto* reconciled = std::get_if<3>(&frame)) {
    if (!*reconciled) co_return FeedStep::Go;
    if (!(*reconciled)->result) co_return end_with(*r, (*reconciled)->result.error());
    if (r->announce_at && (*reconciled)->run >= *r->announce_at) {
      r->announce_at.reset();
      publish_connected(*r->state);
    }
    co_return FeedStep::Go;
  }
  auto& item = std::get<4>(frame);
  if (!item) {
    co_return end_with(*r, item.error().kind == net::WsError::Kind::Closed
                               ? kFyersOrderSocketClosed
                               : kFyersOrderSocketFailed);
  }
  switch (item->kind) {
    case net::FrameKind::Close:
      co_return end_with(*r, kFyersOrderSocketClosed);
    case net::FrameKind::Ping:
      r->last_received = r->clock().now();
      if (!r->socket.try_send(net::Message(net::FrameKind::Pong, item->data))) {
        co_return end_with(*r, kFyersOrderPongFailed);
      }
      co_return FeedStep::Go;
    case net::FrameKind::Text: {
      auto handling = handle_text(r, std::string(item->payload()));
      co_return co_await std::move(handling);
    }
    default:
      co_return FeedStep::Go;
  }
}

// The end of a connection or an attempt (see the header).
void end_sequence(state::FyersState& state, const std::optional<std::string>& text) {
  if (text) state::fyers_report_error(state, *text);
  state.order_feed_live.store(false);
  {
    std::lock_guard lock(state.trading_mu);
    state.trading.synced = false;
  }
  state::fyers_publish_event(state, FyersStream::Trading, "connection_status",
                             json{{"connected", false}, {"status", kFyersOrderFeedWaiting}});
  state::fyers_publish_event(
      state, FyersStream::Trading, "sync_status",
      json{{"error", kFyersOrderFeedDisconnected}, {"synced", false}, {"synchronizing", true}});
}

// A runner of its own per connection: the results of an earlier connection's runs go to its own,
// dropped, channel.
void start_runs(std::shared_ptr<Reader> r) {
  auto [sender, receiver] = rt::mpsc::channel<Reconciled>(64);
  r->results = std::move(receiver);
  auto begun = std::make_shared<std::atomic<std::uint64_t>>(0);
  r->runs_begun = begun;
  auto job = [state = r->state, sender = std::move(sender),
              begun](broker_core::runtime::CoalescedRuns::FollowUpDue due) -> rt::Task<void> {
    const std::uint64_t run = begun->fetch_add(1) + 1;
    auto reconciling = state::fyers_reconcile_snapshot(state);
    auto result = co_await std::move(reconciling);
    // A failure while messages came in meanwhile (fills between the three reads, typically) is
    // for the follow-up to settle: it reads again, and its own result counts.
    if (!result && due()) co_return;
    (void)sender.try_send(Reconciled{run, std::move(result)});
  };
  r->runs = std::make_shared<broker_core::runtime::CoalescedRuns>(
      r->ex, "fyers order reconciliation", std::move(job), r->state->tasks.tasks);
}

Ports order_socket_ports(std::shared_ptr<Reader> r) {
  Ports p;
  p.open = [r] { return open_socket(r); };
  p.install = [r](Opened opened) -> rt::Task<bool> {
    r->socket = std::move(opened.socket);
    r->session_epoch = opened.session_epoch;
    r->generation = opened.generation;
    r->confirmed = false;
    r->announce_at.reset();
    r->end_text.reset();
    r->wait.clear();
    start_runs(r);
    const auto now = r->clock().now();
    r->last_received = now;
    r->next_heartbeat = now;
    // A tick before the "ok" does nothing, so the first is due an interval after the connect: a
    // tick due at once could otherwise be served after an early "ok" and double its
    // reconciliation.
    r->next_reconcile = now + kFyersOrderReconcileInterval;
    co_return true;
  };
  p.receive = [r] { return receive_frame(r); };
  p.handle = [r](Frame frame) { return handle_frame(r, std::move(frame)); };
  p.lost = [r] {
    r->socket.abort();
    end_sequence(*r->state, r->end_text);
  };
  p.attempt_failed = [r](const std::optional<std::string>& text, rt::Duration) {
    end_sequence(*r->state, text);
    return true;
  };
  p.round_failed = [](std::uint64_t round, rt::Duration) {
    flog::warn(kTarget, "Fyers order socket connection attempt failed; retrying in 3 s",
               {flog::display("round", std::to_string(round))});
  };
  return p;
}

}  // namespace

rt::Task<void> fyers_run_order_socket(std::shared_ptr<state::FyersState> state) {
  auto r = std::make_shared<Reader>();
  r->state = state;
  r->ex = co_await rt::asio::this_coro::executor;
  auto options = fyers_socket_feed_options(state);
  auto supervising = broker_core::runtime::supervise_feed(
      order_socket_ports(r), std::move(options), broker_core::runtime::FeedStart::Connecting);
  co_await std::move(supervising);
  if (r->socket.is_open()) {
    auto closing = r->socket.close(std::nullopt, std::chrono::seconds(1));
    (void)co_await std::move(closing);
  }
  if (r->runs) {
    auto stopping = r->runs->stop();
    co_await std::move(stopping);
  }
  end_sequence(*state, std::nullopt);
}

}  // namespace fyers_backend::feeds
