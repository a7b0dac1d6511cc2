// dhan_backend::binary feed: Dhan's binary market-feed messages into `Tick` records (the common
// tick of every back end, broker-core/src/market/tick.h).
//
// One socket message holds packets back to back; every integer and float is little-endian and
// every float an IEEE single, widened to double. A packet starts with an 8-byte header:
//   header        := u8 code, u16 length L (header included), u8 segment, i32 security id
//   ticker (1, 2) := header, f32 last_price, i32 last_trade_time                   -- L >= 16
//   quote  (4)    := header, f32 last_price, u16 last_quantity, i32 last_trade_time,
//                    f32 average_price, i32 volume, i32 total_sell, i32 total_buy,
//                    f32 open, f32 close, f32 high, f32 low                          -- L >= 50
//   oi     (5)    := header, i32 oi                                                -- L >= 12
//   close  (6)    := header, f32 close, i32 oi                                     -- L >= 16
//   full   (8)    := header, the quote's fields up to total_buy, i32 oi, i32 oi_high,
//                    i32 oi_low, f32 open, f32 close, f32 high, f32 low, depth{5}   -- L >= 162
//   depth  (20)   := i32 bid_quantity, i32 ask_quantity, u16 bid_orders, u16 ask_orders,
//                    f32 bid_price, f32 ask_price
//   status (7)    := skipped whatever follows its header                          -- L >= 8
//   disconnect (50) ends the message with its own text; its reason is not read.
// Bytes of a packet past its layout are skipped. The token is the segment number * 2^28 + the
// security id (catalog/segments.h); `tradable` is false for segment 0 (indices) only; `mode` is
// the code; the 32-bit integers are copied bit for bit; every member a packet does not carry is
// absent (last_price 0.0, no depth).
//
// Each packet is checked in this order, before any of its fields is read: a whole header, its
// length (8 up to what remains), its code, its length against the code's layout, the segment,
// the security id; then every price as it is read must be neither negative, infinite nor NaN
// (zero and negative zero pass). The first fault ends the message: a message decodes completely
// or yields its fault, never part of its ticks.
//
// Thread safety: the decoder is a pure function (no state, no locks, no I/O, no clock). A
// `DhanTickBatch` is owned by one reader at a time; its ticks may be read from any thread while
// no decode into it runs.
#pragma once

#include "broker-core/src/market/tick.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::binary {

using broker_core::market::Tick;

// Why a message was refused; each fault has its own text (dhan_feed_fault_text).
enum class DhanFeedFault : std::uint8_t {
  TruncatedHeader,     // "Truncated Dhan feed header": 1 to 7 bytes where a packet was due
  TruncatedPacket,     // "Truncated Dhan feed packet": length below 8 or past the message
  Disconnected,        // code 50: "Dhan feed disconnected; check token validity and ..."
  UnsupportedCode,     // "Unsupported Dhan feed response code"
  TruncatedPayload,    // "Truncated Dhan feed payload": length below the code's layout
  UnsupportedSegment,  // "Unsupported Dhan segment": a segment number outside 0-5, 7, 8
  InvalidSecurityId,   // "Invalid Dhan security ID": outside 1..2^28 - 1
  InvalidPrice,        // "Invalid Dhan feed price": negative, infinite or NaN
};

// The fault's text, as the market socket reports it to the user.
[[nodiscard]] std::string_view dhan_feed_fault_text(DhanFeedFault fault) noexcept;

// A refusal and the byte offset of the packet it was found in, for logs and tests.
struct DhanFeedError {
  DhanFeedFault fault = DhanFeedFault::TruncatedHeader;
  std::size_t offset = 0;

  [[nodiscard]] std::string_view text() const noexcept { return dhan_feed_fault_text(fault); }
  friend bool operator==(const DhanFeedError&, const DhanFeedError&) = default;
};

// A reusable decode target. Its storage grows to the largest message decoded into it and is then
// reused, so a socket decoding every message into one batch allocates only while its messages
// grow. A moved-from batch may only be destroyed or assigned to.
class DhanTickBatch {
 public:
  DhanTickBatch() = default;
  DhanTickBatch(DhanTickBatch&&) noexcept = default;
  DhanTickBatch& operator=(DhanTickBatch&&) noexcept = default;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const Tick* begin() const noexcept { return storage_.data(); }
  [[nodiscard]] const Tick* end() const noexcept { return storage_.data() + size_; }
  [[nodiscard]] const Tick& operator[](std::size_t i) const noexcept { return storage_[i]; }
  [[nodiscard]] std::span<const Tick> ticks() const noexcept { return {storage_.data(), size_}; }

 private:
  friend std::expected<std::span<const Tick>, DhanFeedError> dhan_decode_feed_frame_into(
      std::span<const std::byte>, DhanTickBatch&);

  std::vector<Tick> storage_;
  std::size_t size_ = 0;
};

// Decodes one socket message into `batch`, replacing what it held. Yields the ticks in packet
// order (none for an empty message or one of status packets only); the span views `batch` and
// lives until the next decode into it. On failure `batch` is left empty. Never reads outside
// `message`; allocates only when the message has more packets than the batch has held before.
[[nodiscard]] std::expected<std::span<const Tick>, DhanFeedError> dhan_decode_feed_frame_into(
    std::span<const std::byte> message, DhanTickBatch& batch);

// The same into a new list. Errors: the fault's text (dhan_feed_fault_text).
[[nodiscard]] std::expected<std::vector<Tick>, std::string> dhan_decode_feed_frame(
    std::span<const std::byte> message);

}  // namespace dhan_backend::binary
