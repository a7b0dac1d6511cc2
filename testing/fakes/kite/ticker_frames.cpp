/*
 * Serialises packet structs field by field into byte strings and frames them into one message.
 * Each encode overload writes its members in wire order through put16 and put32, and
 * MessageBuilder appends the bytes behind a length prefix to one growing body while counting the
 * packets. The count is put in front only when a message is built, so building leaves the builder
 * unchanged and more packets may follow. Prices are written as they stand, so any scaling with
 * wire_price has to come before encode.
 */
#include "testing/fakes/kite/ticker_frames.h"

#include <cmath>
#include <limits>

namespace testing::fakes::kite {

namespace {

// Big-endian by shifts, on purpose not through the decoder's byte helpers.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  // High byte first: 184 is 0x00B8 and goes out as 0x00, 0xB8.
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_quote_fields(std::string& out, const QuotePacket& p) {
  put32(out, p.token);
  put32(out, p.last_price);
  put32(out, p.last_quantity);
  put32(out, p.average_price);
  put32(out, p.volume);
  put32(out, p.total_buy);
  put32(out, p.total_sell);
  put32(out, p.open);
  put32(out, p.high);
  put32(out, p.low);
  put32(out, p.close);
}

// The index layout puts open after high and low, while put_quote_fields has it before them, so the
// two orders must stay separate.
void put_index_fields(std::string& out, const IndexQuotePacket& p) {
  put32(out, p.token);
  put32(out, p.last_price);
  put32(out, p.high);
  put32(out, p.low);
  put32(out, p.open);
  put32(out, p.close);
  // The cast wraps modulo 2^32, which keeps the two's complement bits: a change of -1 goes out as
  // four 0xFF bytes.
  put32(out, static_cast<std::uint32_t>(p.change));
}

void put_depth(std::string& out, const WireDepth& d) {
  put32(out, d.quantity);
  put32(out, d.price);
  put16(out, d.orders);
  put16(out, d.padding);
}

}  // namespace

std::string encode(const LtpPacket& p) {
  std::string out;
  put32(out, p.token);
  put32(out, p.last_price);
  return out;
}

std::string encode(const IndexQuotePacket& p) {
  std::string out;
  put_index_fields(out, p);
  return out;
}

std::string encode(const IndexFullPacket& p) {
  std::string out;
  put_index_fields(out, p.quote);
  put32(out, p.exchange_timestamp);
  return out;
}

std::string encode(const QuotePacket& p) {
  std::string out;
  put_quote_fields(out, p);
  return out;
}

std::string encode(const FullPacket& p) {
  std::string out;
  // 44 quote bytes, five more u32 fields (20) and ten depth entries of 12 bytes each (120) make
  // 184.
  out.reserve(184);
  put_quote_fields(out, p.quote);
  put32(out, p.last_trade_time);
  put32(out, p.oi);
  put32(out, p.oi_high);
  put32(out, p.oi_low);
  put32(out, p.exchange_timestamp);
  for (const WireDepth& d : p.buy) put_depth(out, d);
  for (const WireDepth& d : p.sell) put_depth(out, d);
  return out;
}

LtpPacket as_ltp(const FullPacket& p) {
  return {p.quote.token, p.quote.last_price};
}
QuotePacket as_quote(const FullPacket& p) {
  return p.quote;
}
LtpPacket as_ltp(const IndexFullPacket& p) {
  return {p.quote.token, p.quote.last_price};
}
IndexQuotePacket as_quote(const IndexFullPacket& p) {
  return p.quote;
}

std::uint32_t wire_price(double price, std::uint32_t token) {
  const std::uint32_t segment = token & 0xFF;
  // With a token whose low byte is 6, a price of 1.2345 becomes 12345.
  const double scale = segment == 3 ? 1e7 : (segment == 6 || segment == 12) ? 1e4 : 1e2;
  const double scaled = std::round(price * scale);
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(scaled > 0)) return 0;
  // Converting a double beyond the target's range is undefined, so large prices stop at the
  // maximum: 430 in segment 3 would need 4,300,000,000, above 4,294,967,295.
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

MessageBuilder& MessageBuilder::add_raw(std::string_view packet) {
  return add_raw_with_length(static_cast<std::uint16_t>(packet.size()), packet);
}

MessageBuilder& MessageBuilder::add_raw_with_length(std::uint16_t declared_length,
                                                    std::string_view bytes) {
  put16(body_, declared_length);
  body_.append(bytes);
  ++count_;
  return *this;
}

std::string MessageBuilder::build() const {
  // The count field has 16 bits, so a message should hold at most 65,535 packets.
  return build_with_count(static_cast<std::uint16_t>(count_));
}

std::string MessageBuilder::build_with_count(std::uint16_t declared_count) const {
  std::string out;
  out.reserve(2 + body_.size());
  put16(out, declared_count);
  out += body_;
  return out;
}

std::string heartbeat() {
  return std::string(1, '\0');
}

}  // namespace testing::fakes::kite
