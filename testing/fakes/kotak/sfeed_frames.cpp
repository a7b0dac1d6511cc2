/*
 * Builds binary feed frames for tests and decodes base64 sample packets. Each builder starts a
 * Writer with the 9-byte header, appends the fields in wire order, and lets finish write the total
 * length into the first two bytes. Field widths come from the C++ types of the Raw structs, so
 * changing a member's type there shifts every later offset.
 */
#include "testing/fakes/kotak/sfeed_frames.h"

#include "foundation/src/crypto/base64.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <bit>
#include <cstring>

namespace testing::fakes::kotak::sfeed {

namespace {

// Appends little-endian integers (and doubles by their bits) to a frame under construction.
class Writer {
 public:
  // Turns the value into an unsigned integer of the same size, doubles and floats by their bits,
  // and emits the lowest byte first. The uint16 value 7208 (0x1C28) becomes 28 1C.
  template <class T>
  Writer& put(T v) {
    using U = std::make_unsigned_t<
        std::conditional_t<std::is_floating_point_v<T>,
                           std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>, T>>;
    U bits = std::bit_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      out_.push_back(static_cast<char>(bits & 0xFF));
      if constexpr (sizeof(U) > 1) bits >>= 8;
    }
    return *this;
  }
  Writer& zeros(std::size_t n) {
    out_.append(n, '\0');
    return *this;
  }
  // Appends exactly width bytes: longer text is cut, shorter text is filled with zeros, and text
  // that fills the width has no terminating zero.
  Writer& text(std::string_view s, std::size_t width) {
    const auto n = s.size() < width ? s.size() : width;
    out_.append(s.substr(0, n));
    return zeros(width - n);
  }
  // The header with a length patched in by `finish`.
  Writer& header(std::uint16_t code, std::uint8_t segment, std::uint8_t level) {
    // Nine bytes: 2 length, 2 code, 1 segment, 1 level, 3 zero. The explicit types matter, since a
    // bare 0 is an int and would take four bytes.
    put<std::uint16_t>(0).put(code).put(segment).put(level).put<std::uint8_t>(0).zeros(2);
    return *this;
  }
  // The length counts the header and is kept in 16 bits, so a frame must stay below 65536 bytes.
  // Call it last and once: header must have run, and the buffer is moved out.
  std::string finish() {
    const auto n = static_cast<std::uint16_t>(out_.size());
    out_[0] = static_cast<char>(n & 0xFF);
    out_[1] = static_cast<char>(n >> 8);
    return std::move(out_);
  }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

}  // namespace

// The numbers beside the fields are byte offsets. The fixed part ends at 144 and each depth entry
// adds 16 bytes, so 8 entries give 272. Nothing ties q.level to the number of entries, which lets
// a test make them disagree.
std::string quote_frame(const RawQuote& q) {
  Writer w;
  w.header(q.code, q.segment, q.level);
  w.put(q.token)                   // 9
      .put(q.total_buy)            // 13
      .put(q.total_sell)           // 21
      .put(q.volume)               // 29
      .put(q.last_trade_time)      // 37
      .put(q.last_update_time)     // 45
      .put(q.open)                 // 53
      .put(q.close)                // 57
      .put(q.high)                 // 61
      .put(q.low)                  // 65
      .put(q.ltp)                  // 69
      .put(q.last_trade_quantity)  // 73
      .put(q.average_trade_price)  // 81
      .put<std::uint32_t>(0)       // 85
      .put(q.bid_count)            // 89
      .put(q.ask_count)            // 93
      .put<std::uint16_t>(0)       // 97
      .put(q.change_percent)       // 99
      .put(q.open_interest)        // 103
      .put(q.total_traded_value)   // 107
      .put(q.change)               // 115
      .zeros(16)                   // 119: circuits and yearly range
      .put<std::uint32_t>(1)       // 135: market lot
      .put<std::uint8_t>(2)        // 139: precision
      .put<std::uint32_t>(1);      // 140: multiplier
  for (const auto& d : q.depth) w.put(d.quantity).put(d.price).put(d.orders);
  return w.finish();
}

// Level 1 record: 25 bytes with the header and the three given fields, then 29 zero bytes, 54 in
// all.
std::string brief_frame(const RawBrief& b) {
  Writer w;
  w.header(b.code, b.segment, 1);
  w.put(b.token).put(b.last_trade_time).put(b.ltp).zeros(8 + 4 + 4 + 4 + 4 + 1 + 4);
  return w.finish();
}

// The 21 name bytes start at 66, which makes each index frame 87 bytes long.
std::string index_frame(const RawIndex& x) {
  Writer w;
  w.header(7207, x.segment, 0);
  w.put(x.token)
      .put(x.open)
      .put(x.close)
      .put(x.high)
      .put(x.low)
      .put(x.ltp)
      .put(x.timestamp)
      .put(x.yearly_high)
      .put(x.yearly_low)
      .put(x.change_percent)
      .zeros(8)
      .put<std::uint8_t>(2)    // 61: precision
      .put<std::int32_t>(100)  // 62: multiplier
      .text(x.name, 21);       // 66
  return w.finish();
}

std::string status_frame(std::uint8_t segment, std::uint16_t status, std::string_view text5) {
  Writer w;
  w.header(105, segment, 0);
  w.put(status).text(text5, 5);
  return w.finish();
}

std::string header_frame(std::uint16_t code, std::uint8_t segment, std::uint8_t level) {
  Writer w;
  w.header(code, segment, level);
  return w.finish();
}

std::string indicative_close_frame(const RawIndicativeClose& c) {
  Writer w;
  w.header(104, c.segment, 0);
  w.put(c.token).put(c.price).put(c.first_extra).put(c.second_extra);
  return w.finish();
}

// finish stores the real size, and the requested length then overwrites it. The two differ only
// below 9: a length of 4 still yields nine bytes, with a header that says 4.
std::string blank_frame(std::uint16_t length, std::uint16_t code, std::uint8_t segment,
                        std::uint8_t level) {
  Writer w;
  w.header(code, segment, level);
  if (length > w.size()) w.zeros(length - w.size());
  std::string out = w.finish();
  out[0] = static_cast<char>(length & 0xFF);
  out[1] = static_cast<char>(length >> 8);
  return out;
}

std::string decode_base64(std::string_view text) {
  // The fixture files wrap their lines and may drop the padding: keep the alphabet, pad again.
  std::string kept;
  // Any '=' is dropped here as well, so padding is rebuilt from the count alone: "QUI" becomes
  // "QUI=" and decodes to "AB".
  for (char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '+' || ch == '/') {
      kept.push_back(ch);
    }
  }
  if (kept.size() % 4 == 1) kept.pop_back();  // a lone sixth of a byte decodes to nothing
  while (kept.size() % 4 != 0) kept.push_back('=');
  // Text that still fails to decode gives an empty string, not an error.
  return foundation::crypto::base64_decode(kept).value_or(std::string());
}

std::string fixture_packet(std::string_view name) {
  return decode_base64(fixture(name));
}

}  // namespace testing::fakes::kotak::sfeed
