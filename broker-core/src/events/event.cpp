#include "broker-core/src/events/event.h"

#include "foundation/src/time/time.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace broker_core::events {

namespace rt = foundation::runtime;

EventSender new_module_channel(std::size_t capacity) {
  return rt::broadcast::channel<EventPtr>(capacity).first;
}

EventPtr make_event(std::string_view event, nlohmann::json data, const rt::Clock& clock) {
  return std::make_shared<const Event>(
      std::string(event),
      foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc),
      std::move(data));
}

void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data,
                   const rt::Clock& clock) {
  // No receiver (no relay, no client) is not a failure: the event is simply gone.
  (void)channel.send(make_event(event, std::move(data), clock));
}

// The recycler's records, visited in the order they were sent: records come back roughly in that
// order, so the next one to hand out is usually free.
struct EventRecycler::Core {
  // How many records past the next one are looked at before a new one is made: one record held
  // long (a receiver that has not taken it yet) must not stop the others being reused.
  static constexpr std::size_t kLookAhead = 4;

  explicit Core(std::size_t k) : keep(k) { records.reserve(std::min<std::size_t>(keep, 64)); }

  std::mutex mu;
  std::size_t keep;
  std::size_t next = 0;
  std::vector<std::shared_ptr<Event>> records;
};

EventRecycler::EventRecycler(std::size_t keep) : core_(std::make_shared<Core>(keep)) {}

std::shared_ptr<Event> EventRecycler::take() {
  Core& core = *core_;
  std::lock_guard lk(core.mu);
  const std::size_t kept = core.records.size();
  for (std::size_t k = 0; k < std::min(kept, Core::kLookAhead); ++k) {
    const std::size_t at = (core.next + k) % kept;
    std::shared_ptr<Event>& record = core.records[at];
    // Only the recycler holds it. The last other holder let go with a release; this fence makes
    // everything it did with the record happen before the record is written again.
    if (record.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      core.next = (at + 1) % kept;
      return record;  // the copy marks it taken for any other publishing thread
    }
  }
  auto fresh = std::make_shared<Event>();
  if (kept < core.keep) core.records.push_back(fresh);
  return fresh;
}

void EventRecycler::stamp(Event& record, std::string_view event, const rt::Clock& clock) {
  record.event.assign(event);
  foundation::time::write_rfc3339(record.ts, clock.now(), foundation::time::Offset::Utc);
}

void EventRecycler::send(const EventSender& channel, std::shared_ptr<Event> record) {
  // No receiver is not a failure, as for publish_event: the record is simply free again.
  (void)channel.send(EventPtr(std::move(record)));
}

nlohmann::json event_json(const Event& event) {
  nlohmann::json out = nlohmann::json::object();
  out["data"] = event.data;
  out["event"] = event.event;
  out["ts"] = event.ts;
  return out;
}

nlohmann::json connection_status_data(bool connected) {
  return {{"connected", connected}, {"status", connected ? "Connected" : "Disconnected"}};
}

}  // namespace broker_core::events
