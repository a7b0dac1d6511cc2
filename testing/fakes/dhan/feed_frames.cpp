/*
 * Builds binary feed packets as strings, each from a plain struct of field values. Every builder
 * creates a `Packet`, which zeroes the buffer and writes the 8-byte header, stores its fields at
 * fixed offsets and moves the bytes out with `take`. `with_length` and `feed_message` then work on
 * finished packets, to alter a length field or join several into one message. The fixture
 * functions read stored samples from a folder fixed at build time.
 */
#include "testing/fakes/dhan/feed_frames.h"

#include "foundation/src/bytes/bytes.h"
#include "foundation/src/crypto/base64.h"
#include "foundation/src/fs/fs.h"

#include <bit>
#include <cstring>

namespace testing::fakes::dhan::feed {

namespace {

namespace le = foundation::bytes::little_endian;

// A packet of fixed size under construction: zeros, then fields stored at their offsets.
class Packet {
 public:
  // A length under 8 is raised to 8 so the header fits, and the length field reports the raised
  // size. The setters do not check offsets: each field must end within the length given here.
  Packet(std::uint8_t code, std::size_t length, std::uint8_t segment, std::int32_t security_id)
      : bytes_(length < 8 ? 8 : length, '\0') {
    u8(0, code).u16(1, static_cast<std::uint16_t>(bytes_.size())).u8(3, segment);
    u32(4, std::bit_cast<std::uint32_t>(security_id));
  }
  Packet& u8(std::size_t offset, std::uint8_t v) {
    bytes_[offset] = static_cast<char>(v);
    return *this;
  }
  Packet& u16(std::size_t offset, std::uint16_t v) {
    le::store16(at(offset), v);
    return *this;
  }
  Packet& u32(std::size_t offset, std::uint32_t v) {
    le::store32(at(offset), v);
    return *this;
  }
  // Stores the float's bit pattern unchanged, so NaN or infinity can be sent too.
  Packet& f32(std::size_t offset, float v) { return u32(offset, std::bit_cast<std::uint32_t>(v)); }
  // Callable only on an rvalue, hence the `std::move(p).take()` in the builders: the packet is
  // spent afterwards.
  [[nodiscard]] std::string take() && { return std::move(bytes_); }

 private:
  std::byte* at(std::size_t offset) { return reinterpret_cast<std::byte*>(bytes_.data() + offset); }
  std::string bytes_;
};

// The fields after the header that quote and full packets share.
void trade_fields(Packet& p, const RawQuote& q) {
  // Fills bytes 8 to 33. The sell total comes before the buy total.
  p.f32(8, q.last_price)
      .u16(12, q.last_quantity)
      .u32(14, q.last_trade_time)
      .f32(18, q.average_price)
      .u32(22, q.volume)
      .u32(26, q.total_sell)
      .u32(30, q.total_buy);
}

void day_prices(Packet& p, std::size_t base, const RawQuote& q) {
  // Sixteen bytes in the order open, close, high, low; close is second, not last.
  p.f32(base, q.open).f32(base + 4, q.close).f32(base + 8, q.high).f32(base + 12, q.low);
}

}  // namespace

std::string ticker_packet(const RawTicker& t) {
  Packet p(t.code, 16, t.segment, t.security_id);
  p.f32(8, t.last_price).u32(12, t.last_trade_time);
  return std::move(p).take();
}

std::string quote_packet(const RawQuote& q) {
  Packet p(kQuoteCode, 50, q.segment, q.security_id);
  trade_fields(p, q);
  day_prices(p, 34, q);
  return std::move(p).take();
}

std::string full_packet(const RawFull& f) {
  Packet p(kFullCode, 162, f.quote.segment, f.quote.security_id);
  trade_fields(p, f.quote);
  p.u32(34, f.oi).u32(38, f.oi_high).u32(42, f.oi_low);
  day_prices(p, 46, f.quote);
  for (std::size_t i = 0; i < f.depth.size(); ++i) {
    const RawDepthLevel& d = f.depth[i];
    // Five levels of 20 bytes follow the 62 bytes before them: the last starts at 62 + 4 * 20 =
    // 142 and ends at 162, the packet's full length.
    const std::size_t at = 62 + i * 20;
    p.u32(at, d.bid_quantity)
        .u32(at + 4, d.ask_quantity)
        .u16(at + 8, d.bid_orders)
        .u16(at + 10, d.ask_orders)
        .f32(at + 12, d.bid_price)
        .f32(at + 16, d.ask_price);
  }
  return std::move(p).take();
}

std::string open_interest_packet(const RawOpenInterest& o) {
  Packet p(kOpenInterestCode, 12, o.segment, o.security_id);
  p.u32(8, o.oi);
  return std::move(p).take();
}

std::string previous_close_packet(const RawPreviousClose& c) {
  Packet p(kPreviousCloseCode, 16, c.segment, c.security_id);
  p.f32(8, c.close).u32(12, c.oi);
  return std::move(p).take();
}

std::string status_packet(std::uint8_t segment, std::int32_t security_id, std::uint16_t length) {
  // `blank_packet` takes the length before the segment, unlike this function.
  return blank_packet(kStatusCode, length, segment, security_id);
}

std::string disconnect_packet(std::uint16_t reason) {
  Packet p(kDisconnectCode, 10, 0, 0);
  p.u16(8, reason);
  return std::move(p).take();
}

std::string blank_packet(std::uint8_t code, std::uint16_t length, std::uint8_t segment,
                         std::int32_t security_id) {
  return Packet(code, length, segment, security_id).take();
}

std::string with_length(std::string packet, std::uint16_t length) {
  // Only ever grows the packet: 16 bytes with length 50 become 50 bytes, while with length 8 all
  // 16 stay and only the header says 8.
  if (packet.size() < length) packet.resize(length, '\0');
  // The length field occupies bytes 1 and 2, so a shorter string has no room for it and is
  // returned without one.
  if (packet.size() >= 3) {
    le::store16(reinterpret_cast<std::byte*>(packet.data() + 1), length);
  }
  return packet;
}

std::string feed_message(std::initializer_list<std::string_view> packets) {
  std::string out;
  // Nothing separates the packets; a reader finds the next one through the length field of the one
  // before.
  for (std::string_view p : packets) out += p;
  return out;
}

std::string fixture_text(std::string_view file_name) {
  auto text = foundation::fs::read_file(std::filesystem::path(HZ_DHAN_FIXTURES_DIR) / file_name);
  // A missing file and an empty one look the same to the caller, so a test should check for an
  // empty result.
  return text ? std::move(*text) : std::string();
}

std::string fixture_packet(std::string_view name) {
  std::string text = fixture_text(std::string(name) + ".packet");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Decoded after the trailing line ends are cut off, as they belong to the text file and not to
  // the base64 data.
  return foundation::crypto::base64_decode(text).value_or(std::string());
}

}  // namespace testing::fakes::dhan::feed
