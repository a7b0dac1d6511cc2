/*
 * Serves one WebSocket client of an event stream in two phases. serve_session fills in the
 * defaults and writes greeting and snapshot in the caller's task, while new records queue in the
 * receiver; live then moves that receiver into a spawned forward_records. From there live loops
 * over next_step, which races the stop, the heartbeat, the client's frames and the end of the
 * forwarding task. The drained watch holds the heartbeat back until the queued records are out,
 * and the SessionEnd that live yields decides between a close frame and an abort.
 */
#include "broker-core/src/fanout/session.h"

#include "broker-core/src/events/envelope.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/runtime/abort_on_exit.h"
#include "foundation/src/runtime/select.h"

#include <utility>
#include <variant>

namespace broker_core::fanout {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using events::Event;
using Kind = rt::broadcast::RecvError::Kind;

namespace {

template <class V>
using Texts = net::SharedFrameTexts<V>;
template <class V>
using Receiver = rt::broadcast::Receiver<std::shared_ptr<const V>>;

std::string house_write(const nlohmann::json& envelope) {
  return foundation::json::write(envelope);
}

std::string record_text(const nlohmann::json& envelope, EnvelopeWriter write) {
  return write(envelope);
}
// Together with the envelope form above, this lets forward_records handle both record types with
// one body; an Event is turned into JSON here, when its text is written.
std::string record_text(const Event& event, EnvelopeWriter write) {
  return write(events::event_json(event));
}

bool is_resync(const nlohmann::json& envelope) {
  const std::string* event = foundation::json::string_member(envelope, "event");
  return event && *event == "resync_required";
}
bool is_resync(const Event& event) {
  return event.event == "resync_required";
}

// Stopped is kept apart from Failed so that callers can report Shutdown instead of a write
// failure.
enum class Wrote { Yes, Failed, Stopped };

// A write of the session task: it gives way to the stop token.
rt::Task<Wrote> write_or_stop(const net::WebSocket& socket, net::Message message,
                              const SessionOptions& options) {
  // With the token already cancelled no write is started, rather than leaving the outcome to the
  // race below.
  if (options.stop.is_cancelled()) co_return Wrote::Stopped;
  using Out = std::variant<std::monostate, bool>;  // stopped, or whether the frame went out
  auto stop = [&options](rt::Selection<Out>& s) -> rt::Task<void> {
    co_await options.stop.cancelled();
    s.finish(Out(std::in_place_index<0>));
  };
  auto write = [&socket, &message, &options](rt::Selection<Out>& s) -> rt::Task<void> {
    auto sent = co_await socket.send(std::move(message), options.write_limit);
    s.finish(Out(std::in_place_index<1>, sent.has_value()));
  };
  Out out = co_await rt::select_first<Out>(stop, write);
  if (out.index() == 0) co_return Wrote::Stopped;
  co_return std::get<1>(out) ? Wrote::Yes : Wrote::Failed;
}

rt::Task<Wrote> write_envelope(const net::WebSocket& socket, const nlohmann::json& envelope,
                               const SessionOptions& options) {
  Wrote wrote =
      co_await write_or_stop(socket, net::Message::text(options.write(envelope)), options);
  co_return wrote;
}

// Forwards the stream until the session must end. It tells `drained` once the records waiting
// at its start are forwarded, which starts the heartbeat.
template <class V>
rt::Task<SessionEnd> forward_records(net::WebSocket socket, Receiver<V> records,
                                     StaleFilter<V> stale, std::shared_ptr<Texts<V>> texts,
                                     SessionOptions options, rt::watch::Sender<bool> drained) {
  bool waiting_sent = false;
  for (;;) {
    auto item = records.try_recv();
    // The first Empty marks the end of the backlog. With three records waiting, three passes send
    // them, the fourth finds Empty and reports drained, and the task then waits in recv;
    // waiting_sent keeps later Empty results from reporting again.
    if (!item && item.error().kind == Kind::Empty) {
      if (!waiting_sent) {
        waiting_sent = true;
        drained.send(true);
      }
      auto next = co_await records.recv();
      item = std::move(next);
    }
    if (!item) {
      // An Empty was replaced by the result of recv above, so an error other than a lag means the
      // stream is over.
      if (item.error().kind != Kind::Lagged) co_return SessionEnd::StreamClosed;
      if (options.on_lag) options.on_lag(item.error().missed);
      if (!options.resync_reason) continue;
      // The result of this write is ignored because the session ends as ClientLagged either way.
      // The clock can be dereferenced here since serve_session has replaced a null one.
      auto resync = events::event_envelope(
          "resync_required", nlohmann::json{{"reason", *options.resync_reason}}, *options.clock);
      (void)co_await socket.send(net::Message::text(options.write(resync)), options.write_limit);
      co_return SessionEnd::ClientLagged;
    }
    const auto& record = *item;
    // The filter is tested before it is called because calling an empty std::function throws. A
    // stale resync_required is dropped here too, so it does not end the session.
    if (!record || (stale && stale(*record))) continue;
    const bool ends = options.resync_ends_session && is_resync(*record);
    // Sessions that share texts must use the same writer: the text made by the first of them to
    // need a record is what the others send.
    auto text = texts->text_of(
        record, [write = options.write](const V& r) { return record_text(r, write); });
    // This write does not watch the stop token; on a stop, live aborts this whole task instead.
    auto sent =
        co_await socket.send(net::Message::shared_text(std::move(text)), options.write_limit);
    if (!sent) co_return SessionEnd::EventWriteFailed;
    if (ends) co_return SessionEnd::ResyncForwarded;
  }
}

// Waits until the records waiting at the start are forwarded; forever when the forwarding task
// ended first (its end is the session's).
rt::Task<void> wait_drained(rt::watch::Receiver<bool>& drained) {
  // The watch keeps its last value, so once the backlog is out every later pass of next_step gets
  // through here without waiting.
  while (!drained.borrow()) {
    auto changed = co_await drained.changed();
    // The sender is gone, so no change can come. A fresh token that nobody cancels parks this
    // branch; returning would let a heartbeat become due for a stream that has ended.
    if (!changed) co_await rt::CancellationToken().cancelled();
  }
}

// The order of the alternatives in Step matters: client items are built by position, as index 2,
// so a new alternative must not go before ClientItem.
struct StopStep {};
struct HeartbeatDue {};
using ClientItem = std::expected<net::Message, net::WsError>;
struct ForwardEnded {
  SessionEnd end;
};
using Step = std::variant<StopStep, HeartbeatDue, ClientItem, ForwardEnded>;

// Waits for the next thing the session task must act on. A client frame, a forwarding end or a
// heartbeat tick that a branch took in the very instant another branch won is kept in its slot
// and handled on the next pass.
rt::Task<Step> next_step(const SessionOptions& options, const rt::JoinHandle<SessionEnd>& forward,
                         const net::WebSocket& client, rt::watch::Receiver<bool>& drained,
                         rt::Interval& heartbeat, std::optional<ClientItem>& client_slot,
                         std::optional<SessionEnd>& forward_slot, bool& heartbeat_owed) {
  auto stop = [&options](rt::Selection<Step>& s) -> rt::Task<void> {
    co_await options.stop.cancelled();
    s.finish(StopStep{});
  };
  auto beat = [&drained, &heartbeat, &heartbeat_owed](rt::Selection<Step>& s) -> rt::Task<void> {
    co_await wait_drained(drained);
    co_await heartbeat.tick();
    if (!s.finish(HeartbeatDue{})) heartbeat_owed = true;
  };
  auto message = [&client, &client_slot](rt::Selection<Step>& s) -> rt::Task<void> {
    auto item = co_await client.receive();
    // The race is decided before the item is moved, so a losing branch still owns the frame and
    // can put it in the slot.
    if (s.claim()) {
      s.set(Step(std::in_place_index<2>, std::move(item)));
    } else {
      client_slot.emplace(std::move(item));
    }
  };
  auto forwarded = [&forward, &forward_slot](rt::Selection<Step>& s) -> rt::Task<void> {
    auto joined = co_await forward.join();
    // A forwarding task that did not end by itself was aborted, which only the session does.
    const SessionEnd end = joined ? *joined : SessionEnd::StreamClosed;
    if (!s.finish(ForwardEnded{end})) forward_slot.emplace(end);
  };
  Step step = co_await rt::select_first<Step>(stop, beat, message, forwarded);
  co_return step;
}

// The remaining ends come from a client that closed or a read or write that failed, where a
// closing handshake has no use.
bool closes_with_a_frame(SessionEnd end) {
  return end == SessionEnd::Shutdown || end == SessionEnd::ClientLagged ||
         end == SessionEnd::ResyncForwarded || end == SessionEnd::StreamClosed;
}

// The live part of a session, once its snapshot is sent.
template <class V>
rt::Task<SessionEnd> live(const net::WebSocket& socket, Receiver<V> records, StaleFilter<V> stale,
                          std::shared_ptr<Texts<V>> texts, const SessionOptions& options) {
  auto [drained_tx, drained] = rt::watch::channel(false);
  const rt::Executor ex = co_await rt::asio::this_coro::executor;
  auto forward = rt::spawn(ex, forward_records<V>(socket, std::move(records), std::move(stale),
                                                  std::move(texts), options, drained_tx));
  drained_tx = rt::watch::Sender<bool>();  // the forwarding task holds the only one
  // The forwarding task never outlives the session: aborted on every way out.
  const rt::AbortOnExit abort_on_exit(forward);

  // The interval lives outside next_step, whose branches start anew on each pass, so frames from
  // the client do not restart the period.
  rt::Interval heartbeat(options.heartbeat_period, options.heartbeat_clock,
                         options.missed_heartbeats);
  std::optional<ClientItem> client_slot;
  std::optional<SessionEnd> forward_slot;
  bool heartbeat_owed = false;
  for (;;) {
    Step step;
    // Kept items go before a new race, or the next branch to lose could overwrite them. If a Close
    // frame arrives just as the heartbeat wins, the heartbeat is written first and the next pass
    // takes the frame from the slot and ends as ClientClosed.
    if (client_slot) {
      step = Step(std::in_place_index<2>, std::move(*client_slot));
      client_slot.reset();
    } else if (forward_slot) {
      step = Step(ForwardEnded{*forward_slot});
      forward_slot.reset();
    } else if (heartbeat_owed) {
      step = Step(HeartbeatDue{});
      heartbeat_owed = false;
    } else {
      step = co_await next_step(options, forward, socket, drained, heartbeat, client_slot,
                                forward_slot, heartbeat_owed);
    }

    if (std::holds_alternative<StopStep>(step)) {
      // Joining after the abort makes sure the forwarding task has finished before serve_session
      // sends the close frame on the same socket.
      forward.abort();
      (void)co_await forward.join();
      co_return SessionEnd::Shutdown;
    }
    if (std::holds_alternative<HeartbeatDue>(step)) {
      auto envelope =
          events::event_envelope(options.heartbeat_event, options.heartbeat_data, *options.clock);
      const Wrote wrote = co_await write_envelope(socket, envelope, options);
      if (wrote == Wrote::Yes) continue;
      forward.abort();
      (void)co_await forward.join();
      co_return wrote == Wrote::Stopped ? SessionEnd::Shutdown : SessionEnd::HeartbeatWriteFailed;
    }
    if (auto* ended = std::get_if<ForwardEnded>(&step)) co_return ended->end;
    auto& client = std::get<ClientItem>(step);
    // The two ends below skip the join: they lead to socket.abort, not to a close frame, and
    // abort_on_exit stops the forwarding task.
    if (!client) {
      co_return client.error().kind == net::WsError::Kind::Closed ? SessionEnd::ClientClosed
                                                                  : SessionEnd::ClientReadFailed;
    }
    if (client->kind == net::FrameKind::Close) co_return SessionEnd::ClientClosed;
  }
}

}  // namespace

template <class V>
rt::Task<SessionEnd> serve_session(net::WebSocket socket, SessionSource<V> source,
                                   SessionOptions options) {
  // The code below calls write and dereferences both clocks without checking, so these defaults
  // must be set before the first envelope is written.
  if (!options.write) options.write = house_write;
  if (!options.clock) options.clock = rt::system_clock();
  if (!options.heartbeat_clock) options.heartbeat_clock = rt::steady_monotonic_clock();

  // Before the snapshot is out, every end drops the connection.
  auto drop = [&socket](SessionEnd end) {
    socket.abort();
    return end;
  };
  for (const auto& envelope : source.greeting) {
    const Wrote wrote = co_await write_envelope(socket, envelope, options);
    if (wrote != Wrote::Yes) {
      co_return drop(wrote == Wrote::Stopped ? SessionEnd::Shutdown
                                             : SessionEnd::GreetingWriteFailed);
    }
  }

  Envelopes snapshot;
  if (source.snapshot) {
    // A lag report does not end the loop, since the records still kept come after it. The receiver
    // is captured by reference and moved into live later, so a source must not call cover once it
    // has yielded its snapshot.
    Cover cover = [&records = source.events] {
      for (;;) {
        auto r = records.try_recv();
        if (!r && (r.error().kind == Kind::Empty || r.error().kind == Kind::Closed)) return;
      }
    };
    auto taken = co_await rt::race(source.snapshot(cover), options.stop.cancelled());
    // The second test catches a stop that came while the snapshot won the race, so no part of the
    // snapshot is written.
    if (taken.index() == 1 || options.stop.is_cancelled()) co_return drop(SessionEnd::Shutdown);
    snapshot = std::move(std::get<0>(taken));
  }
  StaleFilter<V> stale;
  // This must run before the sending loop because the policy may remove envelopes. Without a
  // snapshot source it is called with an empty list.
  if (source.watermark) stale = source.watermark(snapshot);
  for (const auto& envelope : snapshot) {
    const Wrote wrote = co_await write_envelope(socket, envelope, options);
    if (wrote != Wrote::Yes) {
      co_return drop(wrote == Wrote::Stopped ? SessionEnd::Shutdown
                                             : SessionEnd::SnapshotWriteFailed);
    }
  }

  auto texts = source.texts ? std::move(source.texts) : std::make_shared<Texts<V>>();
  const SessionEnd end = co_await live<V>(socket, std::move(source.events), std::move(stale),
                                          std::move(texts), options);
  if (closes_with_a_frame(end)) {
    (void)co_await socket.close(std::nullopt, options.close_limit);
  } else {
    socket.abort();
  }
  co_return end;
}

// The template body is visible in this source file alone, so another record type needs its own
// instantiation here, an extern declaration in the header, and overloads of record_text and
// is_resync.
template rt::Task<SessionEnd> serve_session<nlohmann::json>(net::WebSocket,
                                                            SessionSource<nlohmann::json>,
                                                            SessionOptions);
template rt::Task<SessionEnd> serve_session<Event>(net::WebSocket, SessionSource<Event>,
                                                   SessionOptions);

}  // namespace broker_core::fanout
