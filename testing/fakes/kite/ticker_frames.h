// testing::fakes::kite ticker frames: builds Kite ticker binary messages for the fake ticker
// and for decoder tests.
//
// Written from the broker's published packet layout and sharing no code with the back end's
// decoder, so a layout mistake in one shows up against the other. Packets are described in wire
// units (raw big-endian integers, prices as the broker's scaled integers), so tests state the
// exact bytes and check the decoder's scaling on their own. Malformed messages (lying counts and
// lengths, arbitrary packet bytes) are built with the same builder.
//
// Layout, all integers big-endian:
//   message: u16 packet count, then per packet u16 length + the packet bytes; 1 byte = heartbeat
//   ltp (8):          token, last_price
//   index quote (28): token, last_price, high, low, open, close, i32 change
//   index full (32):  index quote + exchange_timestamp
//   quote (44):       token, last_price, last_quantity, average_price, volume, total_buy,
//                     total_sell, open, high, low, close
//   full (184):       quote + last_trade_time, oi, oi_high, oi_low, exchange_timestamp,
//                     5 bid entries, 5 offer entries (each u32 quantity, u32 price, u16 orders,
//                     u16 padding)
//
// Thread safety: values and pure functions; a MessageBuilder is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kite {

struct WireDepth {
  std::uint32_t quantity = 0;
  std::uint32_t price = 0;  // scaled integer
  std::uint16_t orders = 0;
  std::uint16_t padding = 0;  // sent as is; receivers ignore it
};

struct LtpPacket {
  std::uint32_t token = 0;
  std::uint32_t last_price = 0;
};

struct IndexQuotePacket {
  std::uint32_t token = 0;
  std::uint32_t last_price = 0;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::uint32_t open = 0;
  std::uint32_t close = 0;
  std::int32_t change = 0;
};

struct IndexFullPacket {
  IndexQuotePacket quote;
  std::uint32_t exchange_timestamp = 0;
};

struct QuotePacket {
  std::uint32_t token = 0;
  std::uint32_t last_price = 0;
  std::uint32_t last_quantity = 0;
  std::uint32_t average_price = 0;
  std::uint32_t volume = 0;
  std::uint32_t total_buy = 0;
  std::uint32_t total_sell = 0;
  std::uint32_t open = 0;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::uint32_t close = 0;
};

struct FullPacket {
  QuotePacket quote;
  std::uint32_t last_trade_time = 0;
  std::uint32_t oi = 0;
  std::uint32_t oi_high = 0;
  std::uint32_t oi_low = 0;
  std::uint32_t exchange_timestamp = 0;
  std::array<WireDepth, 5> buy{};
  std::array<WireDepth, 5> sell{};
};

// The packet bytes (without the length prefix): 8, 28, 32, 44 or 184 bytes.
[[nodiscard]] std::string encode(const LtpPacket& p);
[[nodiscard]] std::string encode(const IndexQuotePacket& p);
[[nodiscard]] std::string encode(const IndexFullPacket& p);
[[nodiscard]] std::string encode(const QuotePacket& p);
[[nodiscard]] std::string encode(const FullPacket& p);

// Lesser modes of one instrument's full state, for a fake that streams each subscriber the mode
// it asked for.
[[nodiscard]] LtpPacket as_ltp(const FullPacket& p);
[[nodiscard]] QuotePacket as_quote(const FullPacket& p);
[[nodiscard]] LtpPacket as_ltp(const IndexFullPacket& p);
[[nodiscard]] IndexQuotePacket as_quote(const IndexFullPacket& p);

// The broker's scaled integer of a price for `token` (its low byte is the segment: 3 is scaled
// by 10^7, 6 and 12 by 10^4, any other by 100), rounded to the nearest unit; negative prices
// give 0.
[[nodiscard]] std::uint32_t wire_price(double price, std::uint32_t token);

// Collects packets and frames them as one message.
class MessageBuilder {
 public:
  MessageBuilder& add(const LtpPacket& p) { return add_raw(encode(p)); }
  MessageBuilder& add(const IndexQuotePacket& p) { return add_raw(encode(p)); }
  MessageBuilder& add(const IndexFullPacket& p) { return add_raw(encode(p)); }
  MessageBuilder& add(const QuotePacket& p) { return add_raw(encode(p)); }
  MessageBuilder& add(const FullPacket& p) { return add_raw(encode(p)); }
  // Any bytes as one packet, prefixed with their true length (at most 65,535 bytes).
  MessageBuilder& add_raw(std::string_view packet);
  // Bytes prefixed with a declared length that need not match them.
  MessageBuilder& add_raw_with_length(std::uint16_t declared_length, std::string_view bytes);

  [[nodiscard]] std::size_t packet_count() const { return count_; }

  // The message: the number of packets added, then the packets.
  [[nodiscard]] std::string build() const;
  // The same with another declared packet count.
  [[nodiscard]] std::string build_with_count(std::uint16_t declared_count) const;

 private:
  std::string body_;
  std::size_t count_ = 0;
};

// A heartbeat message (one byte).
[[nodiscard]] std::string heartbeat();

}  // namespace testing::fakes::kite
