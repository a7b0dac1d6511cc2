#include "broker-core/src/events/event.h"

#include "foundation/src/time/time.h"

#include <mutex>
#include <new>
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

// The recycler's idle records, and the idle control blocks of the records it sent: a sent record
// is shared through a control block drawn from here, so sending allocates nothing either. Every
// sent record's control block holds the core (through its allocator), so the core outlives the
// records however long they are held.
struct EventRecycler::Core {
  static constexpr std::size_t kBlockBytes = 128;

  explicit Core(std::size_t k) : keep(k) {
    idle.reserve(keep);
    blocks.reserve(keep);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    for (Event* record : idle) delete record;
    for (void* block : blocks) ::operator delete(block);
  }

  template <class T>
  struct Blocks {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    explicit Blocks(std::shared_ptr<Core> c) : core(std::move(c)) {}
    template <class U>
    Blocks(const Blocks<U>& other) : core(other.core) {}  // NOLINT: rebinding is implicit

    T* allocate(std::size_t n) {
      if (n * sizeof(T) > kBlockBytes) return static_cast<T*>(::operator new(n * sizeof(T)));
      {
        std::lock_guard lk(core->mu);
        if (!core->blocks.empty()) {
          void* block = core->blocks.back();
          core->blocks.pop_back();
          return static_cast<T*>(block);
        }
      }
      return static_cast<T*>(::operator new(kBlockBytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
      if (n * sizeof(T) <= kBlockBytes) {
        std::lock_guard lk(core->mu);
        if (core->blocks.size() < core->keep) {
          core->blocks.push_back(p);
          return;
        }
      }
      ::operator delete(p);
    }
    template <class U>
    bool operator==(const Blocks<U>& other) const noexcept {
      return core == other.core;
    }

    std::shared_ptr<Core> core;
  };

  std::mutex mu;
  std::size_t keep;
  std::vector<Event*> idle;
  std::vector<void*> blocks;
};

EventRecycler::EventRecycler(std::size_t keep) : core_(std::make_shared<Core>(keep)) {}

void EventRecycler::GiveBack::operator()(Event* record) const noexcept {
  {
    std::lock_guard lk(core->mu);
    if (core->idle.size() < core->keep) {
      core->idle.push_back(record);
      return;
    }
  }
  delete record;
}

EventRecycler::Taken EventRecycler::take() {
  {
    std::lock_guard lk(core_->mu);
    if (!core_->idle.empty()) {
      Event* record = core_->idle.back();
      core_->idle.pop_back();
      return Taken(record, GiveBack{core_.get()});
    }
  }
  return Taken(new Event(), GiveBack{core_.get()});
}

void EventRecycler::stamp(Event& record, std::string_view event, const rt::Clock& clock) {
  record.event.assign(event);
  foundation::time::write_rfc3339(record.ts, clock.now(), foundation::time::Offset::Utc);
}

void EventRecycler::send(const EventSender& channel, Taken record) {
  // The shared pointer gives the record back through the same deleter, even when making it fails.
  Event* raw = record.release();
  EventPtr shared(raw, GiveBack{core_.get()}, Core::Blocks<Event>{core_});
  // No receiver is not a failure, as for publish_event: the record simply comes back.
  (void)channel.send(std::move(shared));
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
