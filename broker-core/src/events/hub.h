// broker_core::events hub: what a started back end hands the front door for its clients.
//
// Two broadcast streams of ready envelopes ({data, event, ts}, see envelope.h): market (32,768)
// and trading (4,096), fed from the back end's module channels by its relays (relay.h), and a
// snapshot provider that tells a newly connected client the present state of a stream. The
// front door's relay and the back ends' own WebSocket routes subscribe to the streams (one
// fan-out session per client, fanout/session.h); a slow client never blocks a publisher.
//
// Thread safety: the streams' senders and the provider may be used from any task at once.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace broker_core::events {

// An envelope on a hub stream, shared by every client that receives it.
using Envelope = std::shared_ptr<const nlohmann::json>;
using EnvelopeSender = foundation::runtime::broadcast::Sender<Envelope>;
using EnvelopeReceiver = foundation::runtime::broadcast::Receiver<Envelope>;

inline constexpr std::size_t kMarketStreamCapacity = 32768;
inline constexpr std::size_t kTradingStreamCapacity = 4096;

// The streams of a hub by number, as providers are called with them and as clients name them.
struct Stream {
  enum Id : std::uint8_t { Market = 0, Trading = 1 };
};

// Stream number (0 market, any other trading) -> the envelopes a new client of that stream
// receives first, in order. May be called any number of times, from any task.
using SnapshotProvider =
    std::function<foundation::runtime::Task<std::vector<nlohmann::json>>(std::uint8_t stream)>;

struct EventHub {
  EnvelopeSender market;
  EnvelopeSender trading;
  SnapshotProvider snapshot;
};

// Both streams without subscribers, and `snapshot` as the provider.
[[nodiscard]] EventHub new_event_hub(SnapshotProvider snapshot);

}  // namespace broker_core::events
