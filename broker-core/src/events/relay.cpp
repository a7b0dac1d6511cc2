#include "broker-core/src/events/relay.h"

#include "broker-core/src/events/envelope.h"

#include <expected>
#include <string>
#include <utility>

namespace broker_core::events {

namespace rt = foundation::runtime;

std::optional<nlohmann::json> pass_through(const Event& event) {
  return event_json(event);
}

namespace {

using Received = std::expected<EventPtr, rt::broadcast::RecvError>;

// Sends one received item on: the record through the transform, a lag as one resync notice.
// False when the channel is closed.
bool forward(Received next, const EnvelopeSender& out, const RelayTransform& transform) {
  if (!next) {
    if (next.error().kind != rt::broadcast::RecvError::Kind::Lagged) return false;  // closed
    (void)out.send(std::make_shared<const nlohmann::json>(
        event_envelope("resync_required", nlohmann::json::object())));
    return true;
  }
  // No client on the stream is not a failure: the record is simply gone, and no envelope (a
  // deep copy of its data) is made for nobody.
  if (out.receiver_count() == 0) return true;
  auto envelope = transform(**next);
  if (envelope) (void)out.send(std::make_shared<const nlohmann::json>(std::move(*envelope)));
  return true;
}

// Forwards until the channel closes or, with `drain`, until the drain is asked for and nothing is
// pending. After a look that forwarded something, a lingering relay does not wait on its channel
// but looks again `linger` later: the records sent meanwhile then wake nobody (a send wakes only a
// receiver that waits), so a burst costs its publishers one wake-up per period instead of one per
// record, each a post and a system call on the publisher's thread. A look that forwards nothing
// ends the lingering; the relay waits on the channel again and the next record wakes it at once.
rt::Task<void> relay_loop(EventReceiver in, EnvelopeSender out, RelayTransform transform,
                          std::optional<rt::CancellationToken> drain, rt::Duration linger) {
  const auto stop = [&drain] { return drain && drain->is_cancelled(); };
  // An idle relay waits on its channel alone; the drain wakes that wait. A race of the two waits
  // would start two tasks per event and unwind the loser by an exception.
  std::optional<rt::CancellationToken::Registration> wake_on_drain;
  if (drain) wake_on_drain.emplace(drain->on_cancel(in.waker()));
  // Whether the relay forwarded something since it last waited or slept.
  bool forwarded = false;
  for (;;) {
    for (;;) {
      Received next = in.try_recv();
      if (!next && next.error().kind == rt::broadcast::RecvError::Kind::Empty) break;
      if (!forward(std::move(next), out, transform)) co_return;
      forwarded = true;
    }
    // Empty: everything the channel held when the drain was asked for has gone out.
    if (stop()) co_return;
    if (std::exchange(forwarded, false) && linger > rt::Duration::zero()) {
      co_await rt::sleep(linger);
      continue;
    }
    // Awaited into a local first: GCC 12 mishandles a co_await inside a call's arguments.
    Received next = co_await in.recv_unless(stop);
    if (!next && next.error().kind == rt::broadcast::RecvError::Kind::Empty) co_return;
    if (!forward(std::move(next), out, transform)) co_return;
    forwarded = true;
  }
}

}  // namespace

rt::Task<void> relay_events(EventReceiver in, EnvelopeSender out, RelayTransform transform,
                            rt::Duration linger) {
  return relay_loop(std::move(in), std::move(out), std::move(transform), std::nullopt, linger);
}

rt::Task<void> relay_events(EventReceiver in, EnvelopeSender out, RelayTransform transform,
                            rt::CancellationToken drain, rt::Duration linger) {
  return relay_loop(std::move(in), std::move(out), std::move(transform), std::move(drain), linger);
}

std::vector<rt::JoinHandle<void>> spawn_event_relays(
    rt::Executor ex, std::vector<std::pair<EventSender, EnvelopeSender>> pairs,
    RelayTransform transform) {
  std::vector<rt::JoinHandle<void>> handles;
  handles.reserve(pairs.size());
  for (auto& [channel, stream] : pairs) {
    handles.push_back(rt::spawn(ex, relay_events(channel.subscribe(), stream, transform)));
  }
  return handles;
}

std::vector<rt::JoinHandle<void>> spawn_event_relays(
    const rt::TaskGroup& tasks, rt::Executor ex,
    std::vector<std::pair<EventSender, EnvelopeSender>> pairs, RelayTransform transform,
    std::optional<rt::CancellationToken> drain) {
  std::vector<rt::JoinHandle<void>> handles;
  handles.reserve(pairs.size());
  std::size_t index = 0;
  for (auto& [channel, stream] : pairs) {
    std::string name = index == 0   ? "market relay"
                       : index == 1 ? "trading relay"
                                    : "event relay " + std::to_string(index);
    // Market records are ticks, whose every microsecond counts; trading records are few and
    // come in bursts (a batch's slices, a reconciliation's orders).
    const rt::Duration linger = index == 1 ? kTradingRelayLinger : rt::Duration::zero();
    ++index;
    auto relay = drain ? relay_events(channel.subscribe(), stream, transform, *drain, linger)
                       : relay_events(channel.subscribe(), stream, transform, linger);
    auto handle = tasks.spawn(ex, std::move(name), std::move(relay));
    if (handle) handles.push_back(std::move(*handle));
  }
  return handles;
}

}  // namespace broker_core::events
