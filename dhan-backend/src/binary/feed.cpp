#include "dhan-backend/src/binary/feed.h"

#include "dhan-backend/src/catalog/segments.h"
#include "foundation/src/bytes/bytes.h"

#include <bit>
#include <limits>
#include <optional>

namespace dhan_backend::binary {

namespace {

namespace le = foundation::bytes::little_endian;
using broker_core::market::DepthLevel;
using broker_core::market::DepthSide;
using broker_core::market::TickMode;
using Fault = DhanFeedFault;

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kTickerBytes = 16;
constexpr std::size_t kQuoteBytes = 50;
constexpr std::size_t kOpenInterestBytes = 12;
constexpr std::size_t kPreviousCloseBytes = 16;
constexpr std::size_t kFullBytes = 162;
constexpr std::size_t kDepthOffset = 62;
constexpr std::size_t kDepthLevelBytes = 20;
static_assert(kDepthOffset + DepthSide::kCapacity * kDepthLevelBytes == kFullBytes);

constexpr std::uint8_t kStatusCode = 7;
constexpr std::uint8_t kDisconnectCode = 50;

[[nodiscard]] inline std::unexpected<DhanFeedError> fail(Fault fault, std::size_t offset) {
  return std::unexpected(DhanFeedError{fault, offset});
}

// The mode and the least length of a code that yields a tick; nothing for any other code.
struct Layout {
  TickMode mode;
  std::size_t min_length;
};
[[nodiscard]] inline std::optional<Layout> layout_of(std::uint8_t code) noexcept {
  switch (code) {
    case 1:
      return Layout{TickMode::DhanIndex, kTickerBytes};
    case 2:
      return Layout{TickMode::DhanTicker, kTickerBytes};
    case 4:
      return Layout{TickMode::DhanQuote, kQuoteBytes};
    case 5:
      return Layout{TickMode::DhanOpenInterest, kOpenInterestBytes};
    case 6:
      return Layout{TickMode::DhanPreviousClose, kPreviousCloseBytes};
    case 8:
      return Layout{TickMode::DhanFull, kFullBytes};
    default:
      return std::nullopt;
  }
}

// Field readers over a packet whose length has been checked to cover the field.
[[nodiscard]] inline std::uint32_t u32_at(const std::byte* p, std::size_t offset) noexcept {
  return le::load32(p + offset);
}
// A price: false for one that is negative, infinite or NaN (zero and negative zero pass).
[[nodiscard]] inline bool price_at(const std::byte* p, std::size_t offset, double& out) noexcept {
  const float v = std::bit_cast<float>(le::load32(p + offset));
  if (!(v >= 0.0F && v <= std::numeric_limits<float>::max())) return false;
  out = v;
  return true;
}
[[nodiscard]] inline bool price_at(const std::byte* p, std::size_t offset,
                                   std::optional<double>& out) noexcept {
  double v = 0.0;
  if (!price_at(p, offset, v)) return false;
  out.emplace(v);
  return true;
}

// Leaves a live Tick of the output with no optional member and no depth. Members are reset one
// by one rather than by assigning a new Tick, which would zero every byte of it first.
inline void reset_optionals(Tick& t) noexcept {
  t.last_quantity.reset();
  t.average_price.reset();
  t.volume.reset();
  t.total_buy.reset();
  t.total_sell.reset();
  t.open.reset();
  t.high.reset();
  t.low.reset();
  t.close.reset();
  t.price_change.reset();
  t.last_trade_time.reset();
  t.exchange_timestamp.reset();
  t.oi.reset();
  t.oi_high.reset();
  t.oi_low.reset();
  t.buy.clear();
  t.sell.clear();
}

// The fields after last_price that quote and full packets share.
inline bool read_trade_fields(const std::byte* p, Tick& t) noexcept {
  t.last_quantity.emplace(le::load16(p + 12));
  t.last_trade_time.emplace(u32_at(p, 14));
  if (!price_at(p, 18, t.average_price)) return false;
  t.volume.emplace(u32_at(p, 22));
  t.total_sell.emplace(u32_at(p, 26));
  t.total_buy.emplace(u32_at(p, 30));
  return true;
}

// Open, close, high and low from `base` on.
inline bool read_day_prices(const std::byte* p, std::size_t base, Tick& t) noexcept {
  return price_at(p, base, t.open) && price_at(p, base + 4, t.close) &&
         price_at(p, base + 8, t.high) && price_at(p, base + 12, t.low);
}

[[nodiscard]] inline bool valid_price(const std::byte* p) noexcept {
  const float v = std::bit_cast<float>(le::load32(p));
  return v >= 0.0F && v <= std::numeric_limits<float>::max();
}

// The five levels, bid side into `buy` and ask side into `sell`. All ten prices are checked
// before a level is written, and each level is built in place: a level assembled beside the
// tick and copied in costs more than the rest of the packet.
inline bool read_depth(const std::byte* p, Tick& t) noexcept {
  const std::byte* levels = p + kDepthOffset;
  bool valid = true;
  for (std::size_t i = 0; i < DepthSide::kCapacity; ++i) {
    const std::byte* level = levels + i * kDepthLevelBytes;
    valid &= valid_price(level + 12) & valid_price(level + 16);
  }
  if (!valid) return false;
  const auto side = [levels](std::size_t quantity, std::size_t orders, std::size_t price) {
    return [=](std::size_t i) {
      const std::byte* level = levels + i * kDepthLevelBytes;
      return DepthLevel{
          .quantity = u32_at(level, quantity),
          .price = std::bit_cast<float>(le::load32(level + price)),
          .orders = le::load16(level + orders),
      };
    };
  };
  t.buy.assign_generated(DepthSide::kCapacity, side(0, 8, 12));
  t.sell.assign_generated(DepthSide::kCapacity, side(4, 10, 16));
  return true;
}

// Overwrites every member of `t` from one packet whose length covers the code's layout; false
// when a price fails its check (then `t` holds a part of the packet and is not to be used).
[[nodiscard]] bool build_tick(const std::byte* p, std::uint8_t code, Layout layout,
                              std::uint32_t token, bool tradable, Tick& t) noexcept {
  t.instrument_token = token;
  t.last_price = 0.0;
  t.tradable = tradable;
  t.mode = layout.mode;
  reset_optionals(t);
  switch (code) {
    case 1:
    case 2:
      if (!price_at(p, 8, t.last_price)) return false;
      t.last_trade_time.emplace(u32_at(p, 12));
      return true;
    case 4:
      return price_at(p, 8, t.last_price) && read_trade_fields(p, t) && read_day_prices(p, 34, t);
    case 5:
      t.oi.emplace(u32_at(p, 8));
      return true;
    case 6:
      if (!price_at(p, 8, t.close)) return false;
      t.oi.emplace(u32_at(p, 12));
      return true;
    default:  // 8: layout_of admits no other code
      if (!price_at(p, 8, t.last_price) || !read_trade_fields(p, t)) return false;
      t.oi.emplace(u32_at(p, 34));
      t.oi_high.emplace(u32_at(p, 38));
      t.oi_low.emplace(u32_at(p, 42));
      return read_day_prices(p, 46, t) && read_depth(p, t);
  }
}

// How many packets the message's length fields walk before the end or the first length that
// cannot be right: no decode of it yields more ticks.
[[nodiscard]] std::size_t packet_bound(std::span<const std::byte> message) noexcept {
  foundation::bytes::Cursor cursor(message);
  std::size_t packets = 0;
  while (cursor.remaining() >= kHeaderBytes) {
    const std::size_t length = le::load16(cursor.rest().data() + 1);
    if (length < kHeaderBytes || !cursor.skip(length)) break;
    ++packets;
  }
  return packets;
}

// Decodes every packet into out[0..n) and yields n; `out` has room for packet_bound(message)
// ticks. Every byte read lies inside `message`: a packet's fields are read only after its
// length has been checked against what remains and against its code's layout.
[[nodiscard]] std::expected<std::size_t, DhanFeedError> decode_packets(
    std::span<const std::byte> message, Tick* out) noexcept {
  foundation::bytes::Cursor cursor(message);
  std::size_t n = 0;
  while (!cursor.empty()) {
    const std::size_t offset = cursor.position();
    if (cursor.remaining() < kHeaderBytes) return fail(Fault::TruncatedHeader, offset);
    const std::byte* head = cursor.rest().data();
    const std::size_t length = le::load16(head + 1);
    if (length < kHeaderBytes) return fail(Fault::TruncatedPacket, offset);
    const auto packet = cursor.take(length);
    if (!packet) return fail(Fault::TruncatedPacket, offset);

    const auto code = static_cast<std::uint8_t>(head[0]);
    if (code == kStatusCode) continue;
    if (code == kDisconnectCode) return fail(Fault::Disconnected, offset);
    const auto layout = layout_of(code);
    if (!layout) return fail(Fault::UnsupportedCode, offset);
    if (length < layout->min_length) return fail(Fault::TruncatedPayload, offset);

    const auto segment = static_cast<std::uint8_t>(head[3]);
    // A negative security id reads as an unsigned one above the limit.
    const auto token = catalog::dhan_feed_token(segment, le::load32(head + 4));
    if (!token) {
      return fail(token.error() == catalog::TokenFault::UnsupportedSegment
                      ? Fault::UnsupportedSegment
                      : Fault::InvalidSecurityId,
                  offset);
    }
    if (!build_tick(packet->data(), code, *layout, *token, segment != 0, out[n])) {
      return fail(Fault::InvalidPrice, offset);
    }
    ++n;
  }
  return n;
}

}  // namespace

std::string_view dhan_feed_fault_text(DhanFeedFault fault) noexcept {
  switch (fault) {
    case Fault::TruncatedHeader:
      return "Truncated Dhan feed header";
    case Fault::TruncatedPacket:
      return "Truncated Dhan feed packet";
    case Fault::Disconnected:
      return "Dhan feed disconnected; check token validity and data subscription.";
    case Fault::UnsupportedCode:
      return "Unsupported Dhan feed response code";
    case Fault::TruncatedPayload:
      return "Truncated Dhan feed payload";
    case Fault::UnsupportedSegment:
      return "Unsupported Dhan segment";
    case Fault::InvalidSecurityId:
      return "Invalid Dhan security ID";
    case Fault::InvalidPrice:
      return "Invalid Dhan feed price";
  }
  return "Unsupported Dhan feed response code";
}

std::expected<std::span<const Tick>, DhanFeedError> dhan_decode_feed_frame_into(
    std::span<const std::byte> message, DhanTickBatch& batch) {
  batch.size_ = 0;
  const std::size_t bound = packet_bound(message);
  if (batch.storage_.size() < bound) batch.storage_.resize(bound);
  const auto decoded = decode_packets(message, batch.storage_.data());
  if (!decoded) return std::unexpected(decoded.error());
  batch.size_ = *decoded;
  return batch.ticks();
}

std::expected<std::vector<Tick>, std::string> dhan_decode_feed_frame(
    std::span<const std::byte> message) {
  std::vector<Tick> ticks(packet_bound(message));
  const auto decoded = decode_packets(message, ticks.data());
  if (!decoded) return std::unexpected(std::string(decoded.error().text()));
  ticks.resize(*decoded);
  return ticks;
}

}  // namespace dhan_backend::binary
