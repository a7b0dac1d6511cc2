// app::automation market stream: the engine's one connection to the local market stream
// (ws://127.0.0.1:<port>/ws/market?session=<token>) and what its events write into the price
// state.
//
// The socket task connects (TCP and upgrade within the connect limit), marks the price state
// connected, and reads: every wait for the next frame has its own read limit, judged on the
// injected monotonic clock, so any frame (the relay's heartbeats included) keeps the connection.
// A text frame is one event envelope {"event", "data", "ts"}: "resync_required", and
// "connection_status" whose `data.connected` is the boolean false, end the connection; other
// events are applied; text that is not JSON is skipped. Pings are answered by the socket itself
// (with the same payload); binary frames and pongs are skipped. A close frame, a read error or a
// silence as long as the read limit ends the connection. At its end, under the price state's
// lock, `connected` becomes false, `connection_epoch` grows by one and the ticks, the streamed
// and the fetched chains and the spot values are emptied; then, as after a failed attempt, the
// task pauses (always the same pause) and connects again. It never ends by itself.
//
// A frame the read took in the very instant the silence limit was reached is kept (the waits
// race nothing that takes without keeping it) and handled; so is one already waiting in the
// socket's inbox then: the connection goes on.
//
// Events applied (`apply_market_event`):
//   market_data       data.instrument_id (a non-negative JSON integer, or decimal digits with at
//                     most one leading "+") in 1..4294967295, data.price a finite number above
//                     0, and the envelope's `ts` an RFC 3339 time from 0 to 1000 ms (whole ms,
//                     truncated) before the wall clock's now: ticks[token] := (price, now).
//   spot_update       data.index a text, data.spot a finite number above 0: keyed_prices[index
//                     upper-cased] := (spot, now).
//   option_chain_snapshot, atm_strike_update
//                     data.index and data.expiry texts, key (index upper-cased, expiry): with an
//                     array `rows`, stream_chains[key] := the whole `data`; otherwise only an
//                     existing snapshot's `atm_strike` := data.atm_strike (null when absent).
// Anything else is ignored without a trace. The event is read (and the JSON text parsed) before
// the lock is taken; under it only the store happens, and a snapshot it replaces is destroyed
// after the lock is released.
//
// Thread safety: the socket task takes only the price state's lock, never across a wait. The
// readers are pure; the store expects the caller to hold the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/automation/local_api_limits.h"
#include "app/src/automation/price_state.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

namespace app::automation {

// Not an aggregate, for the reason RuntimeOptions gives (runtime_loop.h).
struct MarketSocketOptions {
  MarketSocketOptions() = default;
  LocalApiLimits limits;  // `connect`, `read` and `pause`
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
      foundation::runtime::steady_monotonic_clock();  // receipt times, read limit, pause
  std::shared_ptr<const foundation::runtime::Clock> wall =
      foundation::runtime::system_clock();  // the freshness of market_data
};

// "ws://127.0.0.1:<port>/ws/market?session=" and the token as it is.
[[nodiscard]] std::string market_stream_url(std::uint16_t port, std::string_view session_token);

// The market socket task (see the top). Runs until aborted.
[[nodiscard]] foundation::runtime::Task<void> run_automation_market_socket(
    std::string session_token, std::uint16_t port, std::shared_ptr<PriceState> prices,
    MarketSocketOptions options = {});

// What one stream event asks of the price state, read without its lock.
namespace market_update {
struct Ignored {};
struct Tick {
  std::uint32_t token = 0;
  TimedPrice price;
};
struct Spot {
  std::string key;  // index name, upper-cased
  TimedPrice price;
};
struct Snapshot {
  ChainKey key;
  nlohmann::json chain;  // the event's whole `data`
};
struct AtmStrike {
  ChainKey key;
  nlohmann::json atm_strike;
};
// resync_required, or connection_status whose data.connected is false.
struct EndConnection {};
}  // namespace market_update

using MarketUpdate =
    std::variant<market_update::Ignored, market_update::Tick, market_update::Spot,
                 market_update::Snapshot, market_update::AtmStrike, market_update::EndConnection>;

// Reads one parsed message: `wall_now` judges market_data's `ts`, `received` is the monotonic
// time stored with a price. EndConnection only for the two events that end a connection.
[[nodiscard]] MarketUpdate read_market_event(nlohmann::json message,
                                             foundation::runtime::SystemTime wall_now,
                                             foundation::runtime::TimePoint received);

// One text frame: parsed (not JSON: Ignored) and read as above.
[[nodiscard]] MarketUpdate read_market_frame(std::string_view text,
                                             foundation::runtime::SystemTime wall_now,
                                             foundation::runtime::TimePoint received);

// Stores `update` (caller holds the lock). A chain snapshot it replaces moves into `update`, so
// that the caller destroys it once the lock is released. EndConnection and Ignored change
// nothing.
void store_market_update(PriceState& prices, MarketUpdate& update);

// read_market_event and store_market_update in one (caller holds the lock): the connection-ending
// events change nothing here.
void apply_market_event(PriceState& prices, nlohmann::json message,
                        foundation::runtime::SystemTime wall_now,
                        foundation::runtime::TimePoint received);

}  // namespace app::automation
