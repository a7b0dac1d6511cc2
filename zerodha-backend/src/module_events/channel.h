// zerodha_backend::module_events: the two in-process channels on which the back end's modules
// publish what clients must hear about. The record, the channels and the publishing operation
// are broker core's (broker-core/src/events/event.h); the names here are the back end's own.
//
// Which channel carries what (every publisher and every consumer follows this):
//   market_events   (`new_event_channel`): market data, option-chain snapshots and deltas, spot,
//                   open-interest, ATM and straddle updates, master generation, and the market
//                   feed's connection and session status. Relayed to the hub's market stream.
//   trading_events  (`new_trading_stream_channel`): `order`, `orders_snapshot`, `position`,
//                   `sync_status`, `notification`, `execution_status`, and the trading feed's
//                   connection and session status. Relayed to the hub's trading stream. Code
//                   that must see order updates (the margin-rejection retry, a batch waiting for
//                   its cancellations) subscribes here.
// Both hold the module-channel capacity of every back end (32,768 events).
//
// Thread safety: senders may be cloned into any task and used from any thread; publishing never
// blocks and never fails from the publisher's point of view.
#pragma once

#include "broker-core/src/events/event.h"
#include "broker-core/src/events/hub.h"

#include <cstddef>

namespace zerodha_backend::module_events {

using BackendEvent = broker_core::events::Event;
using EventPtr = broker_core::events::EventPtr;
using EventSender = broker_core::events::EventSender;
using EventReceiver = broker_core::events::EventReceiver;
using broker_core::events::publish_event;

inline constexpr std::size_t kMarketEventCapacity = broker_core::events::kModuleChannelCapacity;
inline constexpr std::size_t kTradingEventCapacity = broker_core::events::kModuleChannelCapacity;

// Channel identifiers shared by the hub, the snapshots and the connected flags.
using Channel = broker_core::events::Stream;

// The market module-event channel, with no receiver yet.
[[nodiscard]] EventSender new_event_channel();
// The trading module-event channel, with no receiver yet.
[[nodiscard]] EventSender new_trading_stream_channel();

}  // namespace zerodha_backend::module_events
