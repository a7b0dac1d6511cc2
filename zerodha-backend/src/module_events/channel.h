// zerodha_backend::module_events: the two in-process channels on which the back end's modules
// publish what clients must hear about, and the one publishing operation.
//
// Which channel carries what (every publisher and every consumer follows this):
//   market_events   (32,768 events, `new_event_channel`): market data, option-chain snapshots and
//                   deltas, spot, open-interest, ATM and straddle updates, master generation, and
//                   the market feed's connection and session status. Relayed to the hub's market
//                   stream.
//   trading_events  (1,024 events, `new_trading_stream_channel`): `order`, `orders_snapshot`,
//                   `position`, `sync_status`, `notification`, `execution_status`, and the
//                   trading feed's connection and session status. Relayed to the hub's trading
//                   stream. Code that must see order updates (the margin-rejection retry, a
//                   batch waiting for its cancellations) subscribes here.
//
// Events travel as shared immutable records, so a receiver's copy is one reference count.
//
// Thread safety: senders may be cloned into any task and used from any thread; publishing never
// blocks and never fails from the publisher's point of view.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zerodha_backend::module_events {

// One module event: its name, the UTC time it was published (RFC 3339, +00:00, shortest exact
// fraction) and its payload.
struct BackendEvent {
  std::string event;
  std::string ts;
  nlohmann::json data;
};

using EventPtr = std::shared_ptr<const BackendEvent>;
using EventSender = foundation::runtime::broadcast::Sender<EventPtr>;
using EventReceiver = foundation::runtime::broadcast::Receiver<EventPtr>;

inline constexpr std::size_t kMarketEventCapacity = 32768;
inline constexpr std::size_t kTradingEventCapacity = 1024;

// Channel identifiers shared by the hub, the snapshots and the connected flags.
enum class Channel : int { Market = 0, Trading = 1 };

// The market module-event channel (32,768 events), with no receiver yet.
[[nodiscard]] EventSender new_event_channel();
// The trading module-event channel (1,024 events), with no receiver yet.
[[nodiscard]] EventSender new_trading_stream_channel();

// Stamps `data` with the current UTC time and sends it. A send without receivers is dropped
// silently; a full channel overwrites its oldest event.
void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data);
// The same with the time read from `clock` (for tests of the time text).
void publish_event(const EventSender& channel, std::string_view event, nlohmann::json data,
                   const foundation::runtime::Clock& clock);

}  // namespace zerodha_backend::module_events
