// zerodha_backend::market::protocol: Kite ticker binary messages into `Tick` records.
//
// `Tick` is the common market tick of every back end (the Dhan and Fyers feeds fill the same
// record). It is plain data: the mode is an enumeration and each depth side holds its levels
// inline, so a tick is trivially copyable, copies without allocating, and a batch of them is one
// flat array.
//
// Message layout (every integer big-endian):
//   message  := u16 packet_count, packet{packet_count}      -- exactly, no bytes left over
//   packet   := u16 length L, L bytes                       -- L in {8, 28, 32, 44, 184}
//   ltp      (L=8):   u32 token, u32 last_price
//   index    (L=28):  ltp, u32 high, u32 low, u32 open, u32 close, i32 price_change
//   index    (L=32):  index(28), u32 exchange_timestamp
//   quote    (L=44):  ltp, u32 last_quantity, u32 average_price, u32 volume, u32 total_buy,
//                     u32 total_sell, u32 open, u32 high, u32 low, u32 close
//   full     (L=184): quote, u32 last_trade_time, u32 oi, u32 oi_high, u32 oi_low,
//                     u32 exchange_timestamp, depth{5} bid, depth{5} offer
//   depth    (12):    u32 quantity, u32 price, u16 orders, u16 padding
// A one-byte message is a heartbeat. The segment is the token's low byte; segment 9 is the
// index segment, whose packets are 8, 28 or 32 bytes, while every other segment's are 8, 44 or
// 184. Prices are unsigned and divided by 10,000,000 (segment 3), 10,000 (segments 6 and 12) or
// 100 (any other segment). The two timestamps are absent when 0; every other field a packet
// carries is present, zero included.
//
// Decoding checks the message length, then each packet's length prefix against the bytes that
// remain, then its length against its segment, before reading any field, so no declared count
// or length can make it read outside the message. A message decodes completely or not at all.
//
// Thread safety: the decoder is a pure function (no state, no locks, no I/O). A `TickBatch` is
// owned by one reader at a time; the ticks it holds may be read from any thread while no decode
// into it runs.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zerodha_backend::market {

// Which packet a tick came from.
enum class TickMode : std::uint8_t { Ltp, Quote, Full };

// "ltp", "quote" or "full".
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

// Limits of one message, checked before anything is allocated.
inline constexpr std::size_t kMaxKiteMessageBytes = 600'000;
inline constexpr std::size_t kMaxKitePackets = 3'000;

// The one text of every decoding failure. The market stream worker reports it as
// ApiError::input(std::string(kMalformedKiteFrame)).
inline constexpr std::string_view kMalformedKiteFrame = "Malformed Kite binary frame";

// Why a message was refused. Every fault means the same to callers (kMalformedKiteFrame); the
// kind and the offset are kept for logs and tests.
struct MalformedFrame {
  enum class Fault : std::uint8_t {
    Empty,            // 0 bytes
    TooLong,          // more than kMaxKiteMessageBytes
    TooManyPackets,   // declared count above kMaxKitePackets
    ShortLength,      // fewer than 2 bytes where a packet length was due
    BadLength,        // packet length not 8, 28, 32, 44 or 184
    PastEnd,          // packet runs beyond the message
    ZeroToken,        // instrument token 0
    SegmentMismatch,  // index length for a non-index token, or the reverse
    TrailingBytes,    // bytes left after the last declared packet
  };
  Fault fault = Fault::Empty;
  std::size_t offset = 0;  // byte offset in the message where the fault was found

  [[nodiscard]] static constexpr std::string_view text() noexcept { return kMalformedKiteFrame; }
  friend bool operator==(const MalformedFrame&, const MalformedFrame&) = default;
};

// The name of a fault ("TooManyPackets", ...), for logs and test messages.
[[nodiscard]] std::string_view fault_name(MalformedFrame::Fault fault) noexcept;

// A reusable decode target with room for the largest message (kMaxKitePackets ticks, about
// 1.3 MB), allocated once at construction; decoding into it never allocates. A moved-from batch
// may only be destroyed or assigned to.
class TickBatch {
 public:
  TickBatch();
  TickBatch(TickBatch&&) noexcept = default;
  TickBatch& operator=(TickBatch&&) noexcept = default;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const Tick* begin() const noexcept { return storage_.get(); }
  [[nodiscard]] const Tick* end() const noexcept { return storage_.get() + size_; }
  [[nodiscard]] const Tick& operator[](std::size_t i) const noexcept { return storage_[i]; }
  [[nodiscard]] std::span<const Tick> ticks() const noexcept { return {storage_.get(), size_}; }

 private:
  friend std::expected<std::span<const Tick>, MalformedFrame> decode_kite_message(
      std::span<const std::byte>, TickBatch&) noexcept;

  std::unique_ptr<Tick[]> storage_;
  std::size_t size_ = 0;
};

// Decodes one ticker message into `batch`, replacing what it held. Yields the ticks, one per
// packet in packet order (none for a heartbeat or a message of zero packets); the span views
// `batch` and lives until the next decode into it. On failure `batch` is left empty and the
// MalformedFrame says where and why. Never allocates, never reads outside `message`.
[[nodiscard]] std::expected<std::span<const Tick>, MalformedFrame> decode_kite_message(
    std::span<const std::byte> message, TickBatch& batch) noexcept;

// The same into a new list sized to the declared packet count (at most kMaxKitePackets), for
// callers that keep the ticks. Errors: MalformedFrame, as above.
[[nodiscard]] std::expected<std::vector<Tick>, MalformedFrame> parse_kite_ticks(
    std::span<const std::byte> message);

// JSON forms. A tick is an object with all 21 keys in declared order: absent optionals and
// floats that are not finite as null, integers as integers, `mode` as its text, `buy` and
// `sell` as arrays of {quantity, price, orders}. Never fail.
[[nodiscard]] nlohmann::ordered_json depth_level_json(const DepthLevel& level);
[[nodiscard]] nlohmann::ordered_json tick_json(const Tick& tick);

}  // namespace zerodha_backend::market
