#include "broker-core/src/events/event.h"

#include "foundation/src/time/time.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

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

std::shared_ptr<Event> unstamped_event(std::string_view event, nlohmann::json data) {
  return std::make_shared<Event>(std::string(event), std::string(), std::move(data));
}

void publish_unstamped(const EventSender& channel, std::shared_ptr<Event> record,
                       const rt::Clock& clock) {
  record->ts = foundation::time::format_rfc3339(clock.now(), foundation::time::Offset::Utc);
  (void)channel.send(EventPtr(std::move(record)));
}

// The recycler's records in the order they were sent, the oldest first: records come back in
// about that order (a channel lets go of its oldest first), so the oldest is usually free, and
// when it is not, a new record keeps the order.
struct EventRecycler::Core {
  // How many records are looked at before a new one is made: one record held long (a receiver
  // that has not taken it yet) must not stop the others being reused.
  static constexpr std::size_t kLookAhead = 4;

  explicit Core(std::size_t k) : keep(k) {}

  std::mutex mu;
  std::size_t keep;
  std::deque<std::shared_ptr<Event>> records;
};

EventRecycler::EventRecycler(std::size_t keep) : core_(std::make_shared<Core>(keep)) {}

std::shared_ptr<Event> EventRecycler::take() {
  Core& core = *core_;
  std::lock_guard lk(core.mu);
  auto& records = core.records;
  for (std::size_t k = 0; k < std::min(records.size(), Core::kLookAhead); ++k) {
    // Only the recycler holds it. The last other holder let go with a release; this fence makes
    // everything it did with the record happen before the record is written again.
    if (records[k].use_count() != 1) continue;
    std::atomic_thread_fence(std::memory_order_acquire);
    std::shared_ptr<Event> record = std::move(records[k]);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(k));
    // Older records still held while a younger one is free are held long: to the back.
    for (std::size_t i = 0; i < k; ++i) {
      records.push_back(std::move(records.front()));
      records.pop_front();
    }
    // Grown past `keep` while receivers held many records, and now even the newest is free
    // (they have let go of all of them): the next one is given up, so the recycler shrinks back.
    if (records.size() + 1 > core.keep && !records.empty() && records.back().use_count() == 1 &&
        records.front().use_count() == 1) {
      records.pop_front();
    }
    records.push_back(record);  // the copy marks it taken for other publishers
    return record;
  }
  // Every record looked at is still held (the channel keeps up to its capacity): one more.
  records.push_back(std::make_shared<Event>());
  return records.back();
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
