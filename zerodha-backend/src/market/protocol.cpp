#include "zerodha-backend/src/market/protocol.h"

#include "foundation/src/bytes/bytes.h"

#include <bit>

namespace zerodha_backend::market {

namespace {

namespace be = foundation::bytes::big_endian;
using Fault = MalformedFrame::Fault;

constexpr std::uint32_t kIndexSegment = 9;

constexpr std::size_t kLtpBytes = 8;
constexpr std::size_t kIndexQuoteBytes = 28;
constexpr std::size_t kIndexFullBytes = 32;
constexpr std::size_t kQuoteBytes = 44;
constexpr std::size_t kFullBytes = 184;
constexpr std::size_t kDepthEntryBytes = 12;
constexpr std::size_t kBidsOffset = 64;
constexpr std::size_t kOffersOffset = kBidsOffset + DepthSide::kCapacity * kDepthEntryBytes;
static_assert(kOffersOffset + DepthSide::kCapacity * kDepthEntryBytes == kFullBytes);

// Division, not multiplication by a reciprocal: 157315 / 100.0 must be exactly the double
// nearest 1573.15, as the broker's own clients compute it.
[[nodiscard]] inline double divisor_of(std::uint32_t segment) noexcept {
  switch (segment) {
    case 3:
      return 10'000'000.0;
    case 6:
    case 12:
      return 10'000.0;
    default:
      return 100.0;
  }
}

// Field readers over a packet whose length has already been checked to cover `offset + 4`.
[[nodiscard]] inline std::uint32_t u32_at(const std::byte* packet, std::size_t offset) noexcept {
  return be::load32(packet + offset);
}
[[nodiscard]] inline double price_at(const std::byte* packet, std::size_t offset,
                                     double divisor) noexcept {
  return static_cast<double>(be::load32(packet + offset)) / divisor;
}
// A timestamp field: absent when 0.
inline void set_timestamp(std::optional<std::uint32_t>& field, const std::byte* packet,
                          std::size_t offset) noexcept {
  const std::uint32_t v = be::load32(packet + offset);
  if (v == 0) {
    field.reset();
  } else {
    field.emplace(v);
  }
}

inline void set_depth(DepthSide& side, const std::byte* entries, double divisor) noexcept {
  side.assign_generated(DepthSide::kCapacity, [entries, divisor](std::size_t i) {
    const std::byte* e = entries + i * kDepthEntryBytes;
    return DepthLevel{
        .quantity = be::load32(e),
        .price = static_cast<double>(be::load32(e + 4)) / divisor,
        .orders = be::load16(e + 8),
    };
  });
}

// Overwrites every member of `t` (a live Tick of the output) from one checked packet. Members
// are set one by one, with emplace/reset on the optionals, rather than by building a new Tick:
// that would first zero all of its bytes, and the decoder would spend a sixth of its time there.
inline void build_tick(const std::byte* p, std::size_t length, std::uint32_t token,
                       Tick& t) noexcept {
  const std::uint32_t segment = token & 0xFFu;
  const double div = divisor_of(segment);
  t.instrument_token = token;
  t.last_price = price_at(p, 4, div);
  t.tradable = segment != kIndexSegment;
  switch (length) {
    case kLtpBytes:
      t.mode = TickMode::Ltp;
      t.open.reset();
      t.high.reset();
      t.low.reset();
      t.close.reset();
      t.price_change.reset();
      t.exchange_timestamp.reset();
      break;
    case kIndexQuoteBytes:
    case kIndexFullBytes:
      t.mode = length == kIndexFullBytes ? TickMode::Full : TickMode::Quote;
      t.high.emplace(price_at(p, 8, div));
      t.low.emplace(price_at(p, 12, div));
      t.open.emplace(price_at(p, 16, div));
      t.close.emplace(price_at(p, 20, div));
      t.price_change.emplace(std::bit_cast<std::int32_t>(u32_at(p, 24)));
      if (length == kIndexFullBytes) {
        set_timestamp(t.exchange_timestamp, p, 28);
      } else {
        t.exchange_timestamp.reset();
      }
      break;
    default:  // kQuoteBytes or kFullBytes: the caller admits no other length
      t.mode = length == kFullBytes ? TickMode::Full : TickMode::Quote;
      t.last_quantity.emplace(u32_at(p, 8));
      t.average_price.emplace(price_at(p, 12, div));
      t.volume.emplace(u32_at(p, 16));
      t.total_buy.emplace(u32_at(p, 20));
      t.total_sell.emplace(u32_at(p, 24));
      t.open.emplace(price_at(p, 28, div));
      t.high.emplace(price_at(p, 32, div));
      t.low.emplace(price_at(p, 36, div));
      t.close.emplace(price_at(p, 40, div));
      t.price_change.reset();
      if (length == kFullBytes) {
        set_timestamp(t.last_trade_time, p, 44);
        t.oi.emplace(u32_at(p, 48));
        t.oi_high.emplace(u32_at(p, 52));
        t.oi_low.emplace(u32_at(p, 56));
        set_timestamp(t.exchange_timestamp, p, 60);
        set_depth(t.buy, p + kBidsOffset, div);
        set_depth(t.sell, p + kOffersOffset, div);
        return;
      }
      t.exchange_timestamp.reset();
      break;
  }
  // Members that only the packet kinds handled above carry.
  if (length != kQuoteBytes) {
    t.last_quantity.reset();
    t.average_price.reset();
    t.volume.reset();
    t.total_buy.reset();
    t.total_sell.reset();
  }
  t.last_trade_time.reset();
  t.oi.reset();
  t.oi_high.reset();
  t.oi_low.reset();
  t.buy.clear();
  t.sell.clear();
}

// The packet lengths a segment admits: ltp for every instrument, 28/32 for indices only, 44/184
// for everything else.
[[nodiscard]] inline bool length_known(std::size_t length) noexcept {
  return length == kLtpBytes || length == kIndexQuoteBytes || length == kIndexFullBytes ||
         length == kQuoteBytes || length == kFullBytes;
}
[[nodiscard]] inline bool length_fits_segment(std::size_t length, std::uint32_t segment) noexcept {
  if (length == kLtpBytes) return true;
  const bool index_length = length == kIndexQuoteBytes || length == kIndexFullBytes;
  return index_length == (segment == kIndexSegment);
}

[[nodiscard]] inline std::unexpected<MalformedFrame> fail(Fault fault, std::size_t offset) {
  return std::unexpected(MalformedFrame{fault, offset});
}

// Checks the message head: the packet count, or the heartbeat (count 0 without a body).
[[nodiscard]] std::expected<std::size_t, MalformedFrame> packet_count(
    std::span<const std::byte> message) noexcept {
  if (message.size() == 1) return 0;  // heartbeat
  if (message.empty()) return fail(Fault::Empty, 0);
  if (message.size() > kMaxKiteMessageBytes) return fail(Fault::TooLong, 0);
  foundation::bytes::Cursor head(message);
  const auto count = head.read_be_u16();
  if (!count) return fail(Fault::ShortLength, 0);
  if (*count > kMaxKitePackets) return fail(Fault::TooManyPackets, 0);
  return *count;
}

// Decodes the `count` packets after the head into out[0..count). Every byte it reads lies
// inside `message`: a packet's fields are read only after its length prefix has been checked
// against the bytes that remain and its length against the fixed layouts.
[[nodiscard]] std::expected<void, MalformedFrame> decode_packets(std::span<const std::byte> message,
                                                                 std::size_t count,
                                                                 Tick* out) noexcept {
  if (message.size() == 1) return {};
  const std::byte* const base = message.data();
  const std::size_t size = message.size();
  std::size_t pos = 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (size - pos < 2) return fail(Fault::ShortLength, pos);
    const std::size_t length = be::load16(base + pos);
    if (!length_known(length)) return fail(Fault::BadLength, pos);
    if (size - pos - 2 < length) return fail(Fault::PastEnd, pos);
    const std::byte* packet = base + pos + 2;
    const std::uint32_t token = be::load32(packet);
    if (token == 0) return fail(Fault::ZeroToken, pos + 2);
    if (!length_fits_segment(length, token & 0xFFu)) return fail(Fault::SegmentMismatch, pos);
    build_tick(packet, length, token, out[i]);
    pos += 2 + length;
  }
  if (pos != size) return fail(Fault::TrailingBytes, pos);
  return {};
}

}  // namespace

std::string_view fault_name(MalformedFrame::Fault fault) noexcept {
  switch (fault) {
    case Fault::Empty:
      return "Empty";
    case Fault::TooLong:
      return "TooLong";
    case Fault::TooManyPackets:
      return "TooManyPackets";
    case Fault::ShortLength:
      return "ShortLength";
    case Fault::BadLength:
      return "BadLength";
    case Fault::PastEnd:
      return "PastEnd";
    case Fault::ZeroToken:
      return "ZeroToken";
    case Fault::SegmentMismatch:
      return "SegmentMismatch";
    case Fault::TrailingBytes:
      return "TrailingBytes";
  }
  return "Unknown";
}

TickBatch::TickBatch() : storage_(new Tick[kMaxKitePackets]) {}

std::expected<std::span<const Tick>, MalformedFrame> decode_kite_message(
    std::span<const std::byte> message, TickBatch& batch) noexcept {
  batch.size_ = 0;
  const auto count = packet_count(message);
  if (!count) return std::unexpected(count.error());
  if (auto done = decode_packets(message, *count, batch.storage_.get()); !done) {
    return std::unexpected(done.error());
  }
  batch.size_ = *count;
  return batch.ticks();
}

std::expected<std::vector<Tick>, MalformedFrame> parse_kite_ticks(
    std::span<const std::byte> message) {
  std::vector<Tick> ticks;
  if (auto done = parse_kite_ticks_into(message, ticks); !done) {
    return std::unexpected(done.error());
  }
  return ticks;
}

std::expected<void, MalformedFrame> parse_kite_ticks_into(std::span<const std::byte> message,
                                                          std::vector<Tick>& ticks) {
  const auto count = packet_count(message);
  if (!count) {
    ticks.clear();
    return std::unexpected(count.error());
  }
  // Ticks already in the list are overwritten as they stand (the decoder sets every member of
  // each one it writes); only a longer message adds, and value-initialises, new ones.
  if (ticks.size() < *count) ticks.resize(*count);
  if (auto done = decode_packets(message, *count, ticks.data()); !done) {
    ticks.clear();
    return std::unexpected(done.error());
  }
  ticks.resize(*count);
  return {};
}

}  // namespace zerodha_backend::market
