// broker_core::events event: the record a back end's modules publish for clients, and the module
// channels that carry it from the producers (feed consumers, order services, schedulers) to the
// relays (relay.h) and to whoever else listens (a batch waiting for its order updates).
//
// An `Event` is an event name, the UTC time it was made (RFC 3339, "+00:00", the shortest exact
// fraction of 0, 3, 6 or 9 digits) and a JSON payload. Events travel as shared immutable records,
// so a receiver's copy is one reference count.
//
// Every back end has two module channels, market and trading, both made by `new_module_channel`
// with the one default capacity (32,768 events). A receiver that falls further behind loses the
// oldest events and is told how many (foundation's broadcast lag); the relays turn that into
// `resync_required`. The capacity is what lets a relay or a client sit out a stall of a few
// seconds at full feed rate without a lag: a lag disconnects clients, so it must not happen in
// normal load.
//
// Thread safety: senders may be copied into any task and used from any thread; publishing never
// waits and never fails from the publisher's point of view.
#pragma once

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace broker_core::events {

// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct Event {
  Event() = default;
  Event(std::string e, std::string t, nlohmann::json d)
      : event(std::move(e)), ts(std::move(t)), data(std::move(d)) {}
  Event(const Event&) = default;
  Event(Event&&) = default;
  Event& operator=(const Event&) = default;
  Event& operator=(Event&&) = default;
  // The data is freed the faster way (json.h's free_value): an event's data may be a snapshot of
  // a thousand orders, freed by whichever receiver lets go of it last.
  ~Event() { foundation::json::free_value(data); }
  std::string event;
  std::string ts;
  nlohmann::json data;
};

using EventPtr = std::shared_ptr<const Event>;
using EventSender = foundation::runtime::broadcast::Sender<EventPtr>;
using EventReceiver = foundation::runtime::broadcast::Receiver<EventPtr>;

// The capacity of every module channel, market and trading, of every back end.
inline constexpr std::size_t kModuleChannelCapacity = 32768;

// A new module channel with no receiver yet.
[[nodiscard]] EventSender new_module_channel(std::size_t capacity = kModuleChannelCapacity);

// The record of (`event`, `data`) stamped with the time `clock` reads now. No error result.
[[nodiscard]] EventPtr make_event(
    std::string_view event, nlohmann::json data,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

// Sends make_event(event, data, clock) on `channel`. A send while nobody subscribes is dropped
// without notice; a full channel overwrites its oldest event.
void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data,
                   const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

// The record of (`event`, `data`) not stamped yet, for a publisher that hands its data to another
// holder before it is sent: an order cache keeps the very data an "order" event carries (an
// aliasing pointer to `data`) instead of a copy of it. `publish_unstamped` stamps it with the time
// `clock` reads then and sends it as publish_event does; until then only its maker touches `ts`
// (the other holder reads `data` alone, which nobody writes again).
[[nodiscard]] std::shared_ptr<Event> unstamped_event(std::string_view event, nlohmann::json data);
void publish_unstamped(
    const EventSender& channel, std::shared_ptr<Event> record,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

// Reused records for a publisher that sends one kind of event at a high rate (the per-tick events
// of a market feed). The recycler keeps its records itself, each made once with its control block
// in the same allocation; a record is free again once every other holder has let go of it (the
// channel has dropped it, every receiver has dropped it) and is handed out again with its data as
// it was left, so a writer that assigns the same members over it in place (json.h's assign_text
// and embed_record_text_into, a number over a number) reuses their storage, and a steady stream
// of such events allocates nothing. Letting go of a record is one reference count: a receiver on
// another thread never takes a lock of the recycler. The receivers see ordinary records. The
// recycler grows to as many records as its receivers hold at once (a module channel keeps up to
// its capacity) and, past `keep`, gives free ones up again as it publishes once they hold none. The
// recycler may go before the records it made.
//
// Thread safety: one recycler may publish from several threads at once; records may be dropped
// on any thread.
class EventRecycler {
 public:
  static constexpr std::size_t kDefaultKeep = 1024;
  explicit EventRecycler(std::size_t keep = kDefaultKeep);

  // Sends the record of `event` stamped with the time `clock` reads now, its data what
  // `write_data(nlohmann::json&)` writes over the data it is handed: the data of a record this
  // recycler sent before (of the same event when a recycler serves one event), or null. The
  // writer must write every member each time. Sent as publish_event sends.
  template <class WriteData>
  void publish(const EventSender& channel, std::string_view event, WriteData&& write_data,
               const foundation::runtime::Clock& clock = *foundation::runtime::system_clock()) {
    std::shared_ptr<Event> record = take();
    stamp(*record, event, clock);
    write_data(record->data);
    send(channel, std::move(record));
  }

 private:
  struct Core;
  [[nodiscard]] std::shared_ptr<Event> take();
  static void stamp(Event& record, std::string_view event, const foundation::runtime::Clock& clock);
  static void send(const EventSender& channel, std::shared_ptr<Event> record);
  std::shared_ptr<Core> core_;
};

// The record as an envelope, {"data", "event", "ts"}, its members unchanged (its own `ts`).
[[nodiscard]] nlohmann::json event_json(const Event& event);

// The data of "connection_status": {"connected": b, "status": "Connected" | "Disconnected"}.
[[nodiscard]] nlohmann::json connection_status_data(bool connected);

}  // namespace broker_core::events
