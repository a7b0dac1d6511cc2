// broker_core::market tick: the common market tick of every back end.
//
// Every feed fills the same record (the Kite decoder, the Dhan and Fyers feeds). It is plain
// data: the mode is an enumeration and each depth side holds its levels inline, so a tick is
// trivially copyable, copies without allocating, and a batch of them is one flat array.
//
// Thread safety: plain values; the functions are pure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace broker_core::market {

// Which packet a tick came from: Kite's three packet sizes (Fyers' full snapshot is Full), a
// depth-only update (five levels a side, no trade prices), or the response code of a Dhan feed
// packet (index and ticker 1 and 2, quote 4, open interest 5, previous close 6, full 8).
enum class TickMode : std::uint8_t {
  Ltp,
  Quote,
  Full,
  DhanIndex,
  DhanTicker,
  DhanQuote,
  DhanOpenInterest,
  DhanPreviousClose,
  DhanFull,
  Depth,
};

// "ltp", "quote", "full" or "depth"; the response code in decimal for Dhan's ("1", "2", "4",
// "5", "6", "8").
[[nodiscard]] std::string_view tick_mode_text(TickMode mode) noexcept;

// One depth entry.
struct DepthLevel {
  std::uint32_t quantity = 0;
  double price = 0.0;
  std::uint16_t orders = 0;  // number of orders at that price

  friend bool operator==(const DepthLevel&, const DepthLevel&) = default;
};

// One side of the market depth, in packet order. Every feed the system reads sends at most five
// levels per side, so they are kept inline rather than in a heap list.
class DepthSide {
 public:
  static constexpr std::size_t kCapacity = 5;

  constexpr DepthSide() noexcept = default;

  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] constexpr const DepthLevel* begin() const noexcept { return levels_.data(); }
  [[nodiscard]] constexpr const DepthLevel* end() const noexcept { return levels_.data() + size_; }
  // Level i; requires i < size().
  [[nodiscard]] constexpr const DepthLevel& operator[](std::size_t i) const noexcept {
    return levels_[i];
  }

  // Appends a level; false (and no change) when the side already holds kCapacity levels.
  [[nodiscard]] constexpr bool push_back(const DepthLevel& level) noexcept {
    if (size_ == kCapacity) return false;
    levels_[size_++] = level;
    return true;
  }
  constexpr void clear() noexcept { size_ = 0; }
  // Replaces the levels with level_at(0), ..., level_at(n - 1); n is capped at kCapacity.
  template <class LevelAt>
  constexpr void assign_generated(std::size_t n, LevelAt&& level_at) noexcept {
    if (n > kCapacity) n = kCapacity;
    for (std::size_t i = 0; i < n; ++i) levels_[i] = level_at(i);
    size_ = static_cast<std::uint8_t>(n);
  }

  // Equal when both hold the same levels (unused slots do not count).
  friend constexpr bool operator==(const DepthSide& a, const DepthSide& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.levels_[i] == b.levels_[i])) return false;
    }
    return true;
  }

 private:
  std::array<DepthLevel, kCapacity> levels_{};
  std::uint8_t size_ = 0;
};

// One market update for one instrument; members in declared order, which is also the order of
// the keys of its JSON form.
struct Tick {
  std::uint32_t instrument_token = 0;
  double last_price = 0.0;  // for an index: the index value
  bool tradable = false;    // false for index instruments
  TickMode mode = TickMode::Ltp;
  std::optional<std::uint32_t> last_quantity;
  std::optional<double> average_price;
  std::optional<std::uint32_t> volume;
  std::optional<std::uint32_t> total_buy;
  std::optional<std::uint32_t> total_sell;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> close;
  std::optional<std::int32_t> price_change;         // raw integer of index packets, not scaled
  std::optional<std::uint32_t> last_trade_time;     // Unix seconds
  std::optional<std::uint32_t> exchange_timestamp;  // Unix seconds
  std::optional<std::uint32_t> oi;
  std::optional<std::uint32_t> oi_high;
  std::optional<std::uint32_t> oi_low;
  DepthSide buy;   // bids; empty unless a full non-index tick
  DepthSide sell;  // offers; empty unless a full non-index tick

  friend bool operator==(const Tick&, const Tick&) = default;
};

static_assert(std::is_trivially_copyable_v<Tick> && std::is_trivially_destructible_v<Tick>);

// JSON forms. A tick is an object with all 21 keys in declared order: absent optionals and
// floats that are not finite as null, integers as integers, `mode` as its text, `buy` and
// `sell` as arrays of {quantity, price, orders}. Never fail.
[[nodiscard]] nlohmann::ordered_json depth_level_json(const DepthLevel& level);
[[nodiscard]] nlohmann::ordered_json tick_json(const Tick& tick);

}  // namespace broker_core::market
