// foundation/net shared frame texts: the serialized text of the recent events of one stream, so
// that the sessions forwarding that stream serialize each event once and queue one shared buffer
// (`Message::shared_text`) rather than a copy per session.
//
// Keyed by the event's own shared pointer, which the entry holds, so that a later event at a
// recycled address is never taken for an earlier one. A miss (an event older than the newest
// `kSlots`, or two sessions writing it at the same moment) costs only another serialization.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace foundation::net {

template <class Event>
class SharedFrameTexts {
 public:
  using Text = std::shared_ptr<const std::string>;

  // The text of `event`, written by `write(const Event&) -> std::string` unless a session has
  // written it already. The text never changes once made.
  template <class Write>
  [[nodiscard]] Text text_of(const std::shared_ptr<const Event>& event, Write&& write) {
    {
      std::lock_guard lk(mu_);
      // Newest first: sessions of one stream mostly ask for the event just published.
      for (std::size_t i = 0; i < kSlots; ++i) {
        const Slot& slot = slots_[(next_ + kSlots - 1 - i) % kSlots];
        if (slot.event == event) return slot.text;
      }
    }
    auto text = std::make_shared<const std::string>(std::forward<Write>(write)(*event));
    std::lock_guard lk(mu_);
    slots_[next_] = Slot{event, text};
    next_ = (next_ + 1) % kSlots;
    return text;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::shared_ptr<const Event> event;
    Text text;
  };
  std::mutex mu_;
  std::array<Slot, kSlots> slots_{};
  std::size_t next_ = 0;
};

}  // namespace foundation::net
