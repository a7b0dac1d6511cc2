/*
 * Builds a hub on two fresh broadcast channels and keeps just the first half of each pair, the
 * sender.
 */
#include "broker-core/src/events/hub.h"

#include <utility>

namespace broker_core::events {

namespace rt = foundation::runtime;

EventHub new_event_hub(SnapshotProvider snapshot) {
  EventHub hub;
  hub.market = rt::broadcast::channel<Envelope>(kMarketStreamCapacity).first;
  hub.trading = rt::broadcast::channel<Envelope>(kTradingStreamCapacity).first;
  hub.snapshot = std::move(snapshot);
  return hub;
}

}  // namespace broker_core::events
