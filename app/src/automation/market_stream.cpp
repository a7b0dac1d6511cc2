/*
 * Keeps the price state fed from the local WebSocket: it connects, turns text frames into typed
 * updates, stores them, and after a connection ends clears the state and tries again. Reading and
 * storing are separate steps so that JSON is parsed with no lock held; the update variant carries
 * the result between them and brings a displaced snapshot back out. Each wait for a frame races
 * the socket against the read limit, with a slot that outlives the race to hold a frame taken by
 * the losing side. Wall time only judges how fresh a tick is, while stored prices carry monotonic
 * time.
 */
#include "app/src/automation/market_stream.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "app/src/automation/model/position.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/select.h"
#include "foundation/src/text/ascii.h"
#include "foundation/src/time/time.h"

namespace app::automation {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace mu = market_update;
using foundation::json::find_member;
using foundation::json::string_member;

namespace {

constexpr std::chrono::milliseconds kFreshStamp{1000};

// A finite JSON number above 0.
std::optional<double> positive_price(const nlohmann::json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double price = v->get<double>();
  // The finite test is needed for NaN too, because NaN <= 0.0 is false and would pass the second
  // test.
  if (!std::isfinite(price) || price <= 0.0) return std::nullopt;
  return price;
}

// Whether the envelope was published at most a second before `now` (and not after it).
bool fresh_stamp(const nlohmann::json& message, rt::SystemTime now) {
  const std::string* ts = string_member(message, "ts");
  if (!ts) return false;
  const auto stamp = foundation::time::parse_rfc3339(*ts);
  if (!stamp) return false;
  // The cast truncates toward zero before the limits are tested: an age of 1000.9 ms counts as
  // 1000 and passes, 1001 ms fails, and a stamp 0.4 ms ahead counts as 0 and passes.
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *stamp);
  return age.count() >= 0 && age <= kFreshStamp;
}

MarketUpdate read_tick(const nlohmann::json& message, const nlohmann::json& data,
                       rt::SystemTime wall_now, rt::TimePoint received) {
  const nlohmann::json* id = find_member(data, "instrument_id");
  if (!id) return mu::Ignored{};
  const auto token = model::token_from_value(*id);
  const auto price = positive_price(find_member(data, "price"));
  if (!token || !price || !fresh_stamp(message, wall_now)) return mu::Ignored{};
  return mu::Tick{*token, TimedPrice{*price, received}};
}

// Unlike a tick, a spot value is not tested against the envelope's time; its age counts from
// receipt alone.
MarketUpdate read_spot(const nlohmann::json& data, rt::TimePoint received) {
  const std::string* index = string_member(data, "index");
  const auto spot = positive_price(find_member(data, "spot"));
  if (!index || !spot) return mu::Ignored{};
  return mu::Spot{foundation::text::upper_ascii(*index), TimedPrice{*spot, received}};
}

MarketUpdate read_chain(nlohmann::json& data) {
  const std::string* index = string_member(data, "index");
  const std::string* expiry = string_member(data, "expiry");
  if (!index || !expiry) return mu::Ignored{};
  // The key copies both texts before `data` is moved below, because `index` and `expiry` point
  // into it.
  ChainKey key{foundation::text::upper_ascii(*index), *expiry};
  const nlohmann::json* rows = find_member(data, "rows");
  // An empty array still makes a snapshot; only a missing or non-array `rows` turns the event into
  // a strike update.
  if (rows && rows->is_array()) return mu::Snapshot{std::move(key), std::move(data)};
  const nlohmann::json* atm = find_member(data, "atm_strike");
  return mu::AtmStrike{std::move(key), atm ? *atm : nlohmann::json()};
}

// What one received frame means for the connection.
enum class Frame { Keep, End };

// Handles one frame: the store under the lock, the verdict for the connection.
Frame handle_frame(const net::Message& m, PriceState& prices, const MarketSocketOptions& options,
                   rt::TimePoint received) {
  switch (m.kind) {
    case net::FrameKind::Close:
      return Frame::End;
    case net::FrameKind::Text:
      break;
    case net::FrameKind::Ping:  // the socket has answered it with the same payload
    case net::FrameKind::Pong:
    case net::FrameKind::Binary:
      return Frame::Keep;
  }
  MarketUpdate update = read_market_frame(m.data, options.wall->now(), received);
  if (std::holds_alternative<mu::EndConnection>(update)) return Frame::End;
  if (std::holds_alternative<mu::Ignored>(update)) return Frame::Keep;
  {
    std::lock_guard lk(prices.mu);
    store_market_update(prices, update);
  }
  return Frame::Keep;  // a replaced snapshot goes with `update`, outside the lock
}

// A frame (or the read's end) and the monotonic time it was taken.
struct Taken {
  // A read error travels in `item` like a frame, so both take the same path through the reading
  // loop.
  std::expected<net::Message, net::WsError> item;
  rt::TimePoint at;
};
// Must stay the second alternative of Wait, since next_frame builds it by index 1.
struct Silence {};
using Wait = std::variant<Taken, Silence>;

// The next frame, or Silence once `deadline` has passed on the injected clock. A frame taken as
// the silence won goes to `slot`.
rt::Task<Wait> next_frame(const net::WebSocket& ws, const rt::MonotonicClock& clock,
                          rt::TimePoint deadline, rt::Pending<Taken>& slot) {
  // Both branches are named locals because a coroutine lambda reaches its captures through the
  // closure object, which has to live until the race is over. The time is taken as soon as the
  // read returns, so later handling does not count as part of the frame's arrival.
  auto read = rt::item_branch<0, Wait, Taken>(slot, [&ws, &clock]() -> rt::Task<Taken> {
    auto item = co_await ws.receive();
    co_return Taken{std::move(item), clock.now()};
  });
  auto silence = [&clock, deadline](rt::Selection<Wait>& s) -> rt::Task<void> {
    co_await clock.sleep_until(deadline);
    s.finish(Wait(std::in_place_index<1>));
  };
  Wait wait = co_await rt::select_first<Wait>(read, silence);
  co_return wait;
}

// Reads one open connection until it ends.
rt::Task<void> read_connection(net::WebSocket ws, std::shared_ptr<PriceState> prices,
                               const MarketSocketOptions& options) {
  const rt::MonotonicClock& clock = *options.clock;
  // Declared outside the loop so that a frame left by one race survives into the next turn.
  rt::Pending<Taken> slot;
  rt::TimePoint last = clock.now();
  for (;;) {
    std::optional<Taken> taken;
    // A held frame is handled before another read starts; otherwise a later frame could overtake
    // it.
    if (slot) {
      taken = std::move(*slot);
      slot.reset();
    } else {
      // The deadline runs from the last arrival: with a limit of 20 s, a frame at second 5 moves
      // it to second 25. The first wait counts from the start of reading.
      Wait wait = co_await next_frame(ws, clock, last + options.limits.read, slot);
      if (auto* t = std::get_if<Taken>(&wait)) {
        taken = std::move(*t);
      } else if (slot) {
        taken = std::move(*slot);
        slot.reset();
      } else {
        // The silence won before the read took anything; a frame that had reached the socket
        // by then still counts. A deadline long past returns at once.
        auto waiting = co_await ws.receive_until(rt::TimePoint{});
        // Elapsed means the inbox was empty, so the silence stands. Any other error is wrapped as
        // a taken item and ends the connection at the test below.
        if (!waiting && waiting.error().kind == net::WsError::Kind::Elapsed) co_return;
        taken = Taken{std::move(waiting), clock.now()};
      }
    }
    last = taken->at;
    if (!taken->item) co_return;
    if (handle_frame(*taken->item, *prices, options, taken->at) == Frame::End) co_return;
  }
}

// The end of a connection: what was learnt through it is forgotten at once. The emptied maps
// are destroyed after the lock is released.
void end_connection(PriceState& prices) {
  decltype(prices.ticks) ticks;
  ChainMap stream_chains;
  ChainMap chains;
  decltype(prices.keyed_prices) keyed_prices;
  // Locals are destroyed in reverse order, so the guard, declared after the four maps, unlocks
  // before they free their contents. Flag, epoch and maps change under one hold, so a reader with
  // the lock never sees the new epoch beside the old prices.
  std::lock_guard lk(prices.mu);
  prices.connected = false;
  ++prices.connection_epoch;
  prices.ticks.swap(ticks);
  prices.stream_chains.swap(stream_chains);
  prices.chains.swap(chains);
  prices.keyed_prices.swap(keyed_prices);
}

}  // namespace

std::string market_stream_url(std::uint16_t port, std::string_view session_token) {
  std::string url = "ws://127.0.0.1:";
  url += std::to_string(port);
  url += "/ws/market?session=";
  url += session_token;
  return url;
}

// The message is taken by value so that a chain's `data` can be moved out of it instead of copied.
MarketUpdate read_market_event(nlohmann::json message, rt::SystemTime wall_now,
                               rt::TimePoint received) {
  const std::string* event = string_member(message, "event");
  if (!event) return mu::Ignored{};
  static const nlohmann::json kNull;
  nlohmann::json* data = nullptr;
  if (auto it = message.find("data"); it != message.end()) data = &*it;
  const nlohmann::json& d = data ? *data : kNull;
  if (*event == "market_data") return read_tick(message, d, wall_now, received);
  if (*event == "spot_update") return read_spot(d, received);
  if (*event == "option_chain_snapshot" || *event == "atm_strike_update") {
    if (!data) return mu::Ignored{};
    return read_chain(*data);
  }
  if (*event == "resync_required") return mu::EndConnection{};
  if (*event == "connection_status") {
    const nlohmann::json* connected = find_member(d, "connected");
    // Only an explicit false ends the connection; a missing or non-boolean member leaves it open.
    if (connected && connected->is_boolean() && !connected->get<bool>()) {
      return mu::EndConnection{};
    }
  }
  return mu::Ignored{};
}

MarketUpdate read_market_frame(std::string_view text, rt::SystemTime wall_now,
                               rt::TimePoint received) {
  auto message = foundation::json::parse(text);
  if (!message) return mu::Ignored{};
  return read_market_event(std::move(*message), wall_now, received);
}

void store_market_update(PriceState& prices, MarketUpdate& update) {
  if (auto* tick = std::get_if<mu::Tick>(&update)) {
    // The last event stored wins; times are not compared.
    prices.ticks.insert_or_assign(tick->token, tick->price);
  } else if (auto* spot = std::get_if<mu::Spot>(&update)) {
    prices.keyed_prices.insert_or_assign(std::move(spot->key), spot->price);
  } else if (auto* snapshot = std::get_if<mu::Snapshot>(&update)) {
    // A new key starts with a null value, so the swap hands null back to the caller; for a known
    // key it hands back the previous snapshot.
    auto [it, inserted] = prices.stream_chains.try_emplace(std::move(snapshot->key));
    // The old snapshot leaves in `update` and is destroyed by the caller, after the lock.
    it->second.swap(snapshot->chain);
  } else if (auto* atm = std::get_if<mu::AtmStrike>(&update)) {
    auto it = prices.stream_chains.find(atm->key);
    // Without a snapshot the strike is dropped, not kept for later. The object test matters
    // because operator[] with a key throws on an array or a text.
    if (it != prices.stream_chains.end() && it->second.is_object()) {
      it->second["atm_strike"] = std::move(atm->atm_strike);
    }
  }
}

// Here the parsed message is read, and a replaced snapshot destroyed, while the caller still holds
// the lock; the socket task uses the two steps separately to avoid that.
void apply_market_event(PriceState& prices, nlohmann::json message, rt::SystemTime wall_now,
                        rt::TimePoint received) {
  MarketUpdate update = read_market_event(std::move(message), wall_now, received);
  store_market_update(prices, update);
}

rt::Task<void> run_automation_market_socket(std::string session_token, std::uint16_t port,
                                            std::shared_ptr<PriceState> prices,
                                            MarketSocketOptions options) {
  const std::string url = market_stream_url(port, session_token);
  for (;;) {
    // Built anew for each attempt, since the call below moves from it.
    net::WsConnectOptions connect;
    connect.handshake_timeout = options.limits.connect;
    auto ws = co_await net::connect_websocket(url, std::move(connect));
    if (ws) {
      {
        // The inner scope releases the mutex before the coroutine suspends in the read loop.
        std::lock_guard lk(prices->mu);
        prices->connected = true;
      }
      co_await read_connection(*ws, prices, options);
      ws->abort();
      // Runs after reading has returned, so no frame of the old connection can be stored behind
      // the clearing. A failed attempt skips it and leaves the epoch as it was.
      end_connection(*prices);
    }
    // The pause starts once the attempt is over: a connect that fails at second 3 is tried again
    // at second 4 with the default limits.
    const rt::TimePoint resume = options.clock->now() + options.limits.pause;
    co_await options.clock->sleep_until(resume);
  }
}

}  // namespace app::automation
