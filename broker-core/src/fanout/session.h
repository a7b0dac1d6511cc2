// broker_core::fanout session: one client of an event stream on one WebSocket, from the first
// message to the end. The front door's /ws/market and /ws/trading and every back end's own
// routes of those names run it; what differs between them is handed in.
//
// A session, in order:
//   1. its receiver of the stream was subscribed by the caller before anything is sent, so no
//      event published from then on is missed;
//   2. sends the greeting envelopes (what the client must hear at once, even while the snapshot
//      is built);
//   3. takes the snapshot (`SnapshotSource`) and applies the watermark policy to it: a source
//      that reads state under the lock its publishers hold calls `cover` under that lock, which
//      drops what the receiver holds so far (the snapshot has it); a `WatermarkPolicy` instead
//      picks from the snapshot what marks its moment, removes it, and yields the filter of live
//      events the snapshot already holds (stale ones are dropped);
//   4. sends the snapshot, then forwards the stream: one text frame per event, the event's text
//      written once for every session that shares the `texts` of the stream;
//   5. sends a heartbeat once the events waiting at the start are forwarded, then one every
//      period (ticks missed while a write was stuck are handled as `missed_heartbeats` says);
//   6. ends on the stop token, on the client's close or failure, on a failed write, when the
//      stream closes, when it falls further behind the stream than the stream keeps (the lag
//      rule below), or, when so set, after forwarding a `resync_required`.
//
// The lag rule: with a `resync_reason`, a session that fell behind sends `resync_required` with
// {"reason": text} and ends: its client reconnects for a fresh snapshot. Without one, the lost
// events are skipped and the session goes on with the oldest event still kept. Either way
// `on_lag` hears how many were lost.
//
// Closing: a session that the stop ends before its snapshot was sent, or whose greeting or
// snapshot could not be written, is dropped without a close frame. After that, the stop, a lag,
// a forwarded `resync_required` and the end of the stream send a close frame without status
// code (waited for at most `close_limit`); a client that closed or failed, and a write that
// failed, end the connection at once. Pings from the client are answered by the WebSocket layer
// as they are read; text, binary and pong frames mean nothing here.
//
// Events are forwarded by a task of the session's own that waits on the stream alone, so an
// event costs one wake-up and one queued write per client; the session task watches the stop,
// the client and the heartbeat, and ends the forwarding task on every way out. Writes the
// session task makes (greeting, snapshot, heartbeat) give way to the stop token.
//
// The stream carries shared immutable records of type V: envelopes (`nlohmann::json`,
// {data, event, ts}) or module events (`events::Event`, written as their envelope).
//
// Thread safety: each session runs in its caller's task plus its forwarding task; sessions share
// only the stream (a receiver each), their `texts` and whatever the sources hold.
#pragma once

#include "broker-core/src/events/event.h"
#include "foundation/src/net/frame_texts.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace broker_core::fanout {

// How a session ended.
enum class SessionEnd {
  GreetingWriteFailed,
  SnapshotWriteFailed,
  Shutdown,  // the stop token, at any point
  HeartbeatWriteFailed,
  EventWriteFailed,
  ClientReadFailed,
  ClientClosed,
  StreamClosed,     // every sender of the stream is gone
  ClientLagged,     // the lag rule with a resync reason
  ResyncForwarded,  // a forwarded `resync_required`, with `resync_ends_session`
};

using Envelopes = std::vector<nlohmann::json>;

// Drops everything the session's receiver holds at the moment of the call.
using Cover = std::function<void()>;

// The snapshot of the session's stream, in order. Called once, in the session's task.
using SnapshotSource = std::function<foundation::runtime::Task<Envelopes>(const Cover& cover)>;

// True for a live record the snapshot already holds.
template <class V>
using StaleFilter = std::function<bool(const V& record)>;

// Called once with the snapshot just taken: may remove envelopes from it (they are not sent),
// and yields the filter of stale live records (an empty filter drops nothing).
template <class V>
using WatermarkPolicy = std::function<StaleFilter<V>(Envelopes& snapshot)>;

// The writer of a frame's text from an envelope.
using EnvelopeWriter = std::string (*)(const nlohmann::json& envelope);

// What the route gives a session: the stream and what is sent before it.
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
template <class V>
struct SessionSource {
  SessionSource() {}
  foundation::runtime::broadcast::Receiver<std::shared_ptr<const V>> events;
  Envelopes greeting;
  SnapshotSource snapshot;       // none: no snapshot
  WatermarkPolicy<V> watermark;  // none: every live record is forwarded
  // The texts of the stream's recent records, shared by the route's sessions (none: the
  // session keeps its own).
  std::shared_ptr<foundation::net::SharedFrameTexts<V>> texts;
};

// How a route runs its sessions. Not an aggregate (see SessionSource).
struct SessionOptions {
  SessionOptions() {}
  std::string heartbeat_event = "heartbeat";
  nlohmann::json heartbeat_data = nlohmann::json::object();
  foundation::runtime::Duration heartbeat_period = std::chrono::seconds(10);
  foundation::runtime::MissedTicks missed_heartbeats = foundation::runtime::MissedTicks::Burst;
  // The heartbeat's schedule; the steady clock when null.
  std::shared_ptr<const foundation::runtime::MonotonicClock> heartbeat_clock;
  // The `ts` of the heartbeats and of `resync_required`; the system clock when null.
  std::shared_ptr<const foundation::runtime::Clock> clock;
  // The lag rule (see the top); none: lost events are skipped.
  std::optional<std::string> resync_reason;
  bool resync_ends_session = false;
  // The limit of each frame write; none: the socket's own write timeout.
  std::optional<foundation::runtime::Duration> write_limit;
  foundation::runtime::Duration close_limit = std::chrono::milliseconds(200);
  // The text of every frame; null: foundation/json's writer (members in byte order).
  EnvelopeWriter write = nullptr;
  // The back end's stop; a default token never stops.
  foundation::runtime::CancellationToken stop;
  // Told how many events a lag lost; none: nothing is told.
  std::function<void(std::uint64_t missed)> on_lag;
};

// Runs one session on an upgraded socket until it ends (see the top); yields why it ended.
template <class V>
[[nodiscard]] foundation::runtime::Task<SessionEnd> serve_session(foundation::net::WebSocket socket,
                                                                  SessionSource<V> source,
                                                                  SessionOptions options);

extern template foundation::runtime::Task<SessionEnd> serve_session<nlohmann::json>(
    foundation::net::WebSocket, SessionSource<nlohmann::json>, SessionOptions);
extern template foundation::runtime::Task<SessionEnd> serve_session<events::Event>(
    foundation::net::WebSocket, SessionSource<events::Event>, SessionOptions);

}  // namespace broker_core::fanout
