// zerodha_backend::market::protocol: Kite ticker binary messages into `Tick` records (the common
// tick of every back end, broker-core/src/market/tick.h).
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

#include "broker-core/src/market/tick.h"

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

using broker_core::market::depth_level_json;
using broker_core::market::DepthLevel;
using broker_core::market::DepthSide;
using broker_core::market::Tick;
using broker_core::market::tick_json;
using broker_core::market::tick_mode_text;
using broker_core::market::TickMode;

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
// The same into `ticks`, replacing what it held: its capacity and its ticks are reused, so a
// caller that keeps one list allocates only while the largest message grows it. On an error
// `ticks` is left empty. Errors: MalformedFrame, as above.
[[nodiscard]] std::expected<void, MalformedFrame> parse_kite_ticks_into(
    std::span<const std::byte> message, std::vector<Tick>& ticks);

}  // namespace zerodha_backend::market
