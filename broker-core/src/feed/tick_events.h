// broker_core::feed tick_events: what one merged market tick of a stream back end becomes on the
// market stream and in the chart history.
//
// A priced tick (its own price above 0): `market_data` {instrument_id, price, tick}, one "tick"
// chart record (key chart_record_key of the Kite-style row, payload {average_traded_price, oi,
// price, qty, timestamp, total_traded_quantity}, stamped with the clock's milliseconds), then
// `spot_update` {index, spot} for an index, or `option_chain_delta` {expiry, index,
// instrument_id, option_type, price, straddle null} and, when the tick has an open interest,
// `oi_update` {expiry, index, instrument_id, open_interest, option_type, strike} for a CE or PE
// contract; nothing more for any other instrument. An unpriced tick that only refreshed the
// cached values may be published as `depth_update` {instrument_id, tick}.
//
// The events are reused records (EventRecycler) written over in place member by member in key
// order, one recycler per event, so a steady feed allocates no event; the chart record is queued
// without waiting for the disk. The `tick` of `market_data` and `depth_update` is the quote record
// (tick_quote_json) embedded as its text (foundation::json::embed_record_text): written, the
// event reads as it would with the object, and neither the event nor a copy of it holds a node
// per member.
//
// Thread safety: a `TickEvents` may publish from several threads at once; call it after the
// quote-cache lock is released.
#pragma once

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/tick.h"
#include "foundation/src/runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace broker_core::feed {

using market::MasterInstrument;
using market::Tick;

// The common quote record of `tick` with the keys of broker core's tick_json, in ascending key
// order: absent values and floats that are not finite as null, `mode` as its text, `buy` and
// `sell` as arrays of {orders, price, quantity}.
[[nodiscard]] nlohmann::json tick_quote_json(const Tick& tick);
// The same written over `out`: an object made by either keeps its storage where the values allow.
void write_tick_quote_into(nlohmann::json& out, const Tick& tick);
// Appends the text the house writer (foundation::json::write) makes of tick_quote_json(tick).
void write_tick_quote_text(std::string& out, const Tick& tick);

// What the events of one tick say about its instrument, read from the back end's own catalog
// record (views into it, alive while the call runs).
struct TickContract {
  const MasterInstrument* row = nullptr;  // Kite-style record: the chart key
  std::string_view underlying;
  std::optional<std::string_view> expiry;
  std::optional<double> strike;
  std::string_view option;  // "CE" or "PE" for an option contract
  bool index = false;       // an index (spot) instrument
};

// Where the events and records of a feed go.
struct TickSinks {
  const events::EventSender* market = nullptr;
  const std::shared_ptr<const charts::ChartRecorder>* recorder = nullptr;  // may hold none
  const foundation::runtime::Clock* clock = nullptr;
};

// What a back end's merge made of one received tick of a frame: its merged tick, to be published
// as a priced tick of `contract` or, with `depth`, as `depth_update`.
struct MergedTick {
  Tick tick;
  TickContract contract;
  bool depth = false;
};

// The reused records of the per-tick events.
class TickEvents {
 public:
  // The events and the chart record of one priced tick (see above).
  void publish_priced(const TickSinks& sinks, const TickContract& contract, const Tick& tick);
  // `depth_update` {instrument_id, tick}.
  void publish_depth(const TickSinks& sinks, const Tick& tick);

  // The events of one frame of a feed, as publish_priced and publish_depth of each merged tick in
  // frame order. `merge(received, merged)` runs for every received tick in order, all under one
  // hold of `quotes` (the lock of the back end's quote cache), and appends to `merged` what is to
  // be published (nothing for a tick to drop); the events go out once the lock is released. The
  // contracts' views must outlive the call (the caller holds its catalog for the frame).
  template <class Ticks, class Merge>
  void publish_frame(const TickSinks& sinks, std::mutex& quotes, Ticks&& ticks, Merge&& merge) {
    std::vector<MergedTick>& merged = frame_buffer();
    merged.clear();
    {
      std::lock_guard quotes_lock(quotes);
      for (auto&& received : ticks) merge(received, merged);
    }
    publish_merged(sinks, merged);
  }

 private:
  events::EventRecycler market_data_;
  events::EventRecycler spot_update_;
  events::EventRecycler option_chain_delta_;
  events::EventRecycler oi_update_;
  events::EventRecycler depth_update_;

  // This thread's merged ticks of a frame, kept with their room from frame to frame (publishing
  // never merges, so a frame never runs inside another on one thread).
  static std::vector<MergedTick>& frame_buffer();
  void publish_merged(const TickSinks& sinks, const std::vector<MergedTick>& merged);
};

// The chart record of a priced tick at `now_ms`; its payload is embedded text
// (foundation::json::embed_record_text), written as the house writer writes that object.
[[nodiscard]] charts::ChartRecord tick_chart_record(const MasterInstrument& row, const Tick& tick,
                                                    std::int64_t now_ms);

}  // namespace broker_core::feed
