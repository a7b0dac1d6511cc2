// testing::fakes::dhan feed frames: the fake Dhan market feed's packet builder.
//
// Builds the binary packets Dhan's market feed sends, in its little-endian layout (an 8-byte
// header of response code, u16 length with the header, segment number and i32 security id, then
// the packet's fields; floats are IEEE singles, written as given). Each packet's length field is
// its layout's size. Tests concatenate packets into one socket message, change length fields, pad,
// cut or garble them; the fake feed sends what this builds.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace testing::fakes::dhan::feed {

// Dhan's response codes.
inline constexpr std::uint8_t kIndexCode = 1;
inline constexpr std::uint8_t kTickerCode = 2;
inline constexpr std::uint8_t kQuoteCode = 4;
inline constexpr std::uint8_t kOpenInterestCode = 5;
inline constexpr std::uint8_t kPreviousCloseCode = 6;
inline constexpr std::uint8_t kStatusCode = 7;
inline constexpr std::uint8_t kFullCode = 8;
inline constexpr std::uint8_t kDisconnectCode = 50;

// Codes 1 (index) and 2 (ticker): 16 bytes.
struct RawTicker {
  std::uint8_t code = kTickerCode;
  std::uint8_t segment = 1;
  std::int32_t security_id = 0;
  float last_price = 0.0F;
  std::uint32_t last_trade_time = 0;
};

// Code 4: 50 bytes.
struct RawQuote {
  std::uint8_t segment = 2;
  std::int32_t security_id = 0;
  float last_price = 0.0F;
  std::uint16_t last_quantity = 0;
  std::uint32_t last_trade_time = 0;
  float average_price = 0.0F;
  std::uint32_t volume = 0;
  std::uint32_t total_sell = 0;
  std::uint32_t total_buy = 0;
  float open = 0.0F;
  float close = 0.0F;
  float high = 0.0F;
  float low = 0.0F;
};

// One of the five depth levels of a full packet (20 bytes).
struct RawDepthLevel {
  std::uint32_t bid_quantity = 0;
  std::uint32_t ask_quantity = 0;
  std::uint16_t bid_orders = 0;
  std::uint16_t ask_orders = 0;
  float bid_price = 0.0F;
  float ask_price = 0.0F;
};

// Code 8: 162 bytes: the quote's fields up to total_buy, then the open interest, the quote's four
// day prices and the five depth levels.
struct RawFull {
  RawQuote quote;
  std::uint32_t oi = 0;
  std::uint32_t oi_high = 0;
  std::uint32_t oi_low = 0;
  std::array<RawDepthLevel, 5> depth{};
};

// Code 5: 12 bytes.
struct RawOpenInterest {
  std::uint8_t segment = 2;
  std::int32_t security_id = 0;
  std::uint32_t oi = 0;
};

// Code 6: 16 bytes.
struct RawPreviousClose {
  std::uint8_t segment = 2;
  std::int32_t security_id = 0;
  float close = 0.0F;
  std::uint32_t oi = 0;
};

[[nodiscard]] std::string ticker_packet(const RawTicker& t);
[[nodiscard]] std::string quote_packet(const RawQuote& q);
[[nodiscard]] std::string full_packet(const RawFull& f);
[[nodiscard]] std::string open_interest_packet(const RawOpenInterest& o);
[[nodiscard]] std::string previous_close_packet(const RawPreviousClose& c);
// Code 7 (market status), which the system does not decode: the header and, after it, zeros up
// to `length` bytes (at least 8).
[[nodiscard]] std::string status_packet(std::uint8_t segment, std::int32_t security_id,
                                        std::uint16_t length = 8);
// Code 50: the header (segment 0, security id 0) and the u16 reason code, 10 bytes.
[[nodiscard]] std::string disconnect_packet(std::uint16_t reason);
// A packet of `length` bytes (at least 8) whose header says `code`, segment and security id and
// whose body is zeros.
[[nodiscard]] std::string blank_packet(std::uint8_t code, std::uint16_t length,
                                       std::uint8_t segment, std::int32_t security_id);
// `packet` with its length field set to `length`, padded with zeros to that many bytes when it
// is shorter; a packet longer than `length` keeps all its bytes.
[[nodiscard]] std::string with_length(std::string packet, std::uint16_t length);
// One socket message: the packets back to back.
[[nodiscard]] std::string feed_message(std::initializer_list<std::string_view> packets);

// The bytes of a published sample packet, fixtures/<name>.packet ("feed_full"); empty when the
// file is missing or not base64.
[[nodiscard]] std::string fixture_packet(std::string_view name);
// The text of a file of the fixtures folder ("feed_full.json"); empty when it is missing.
[[nodiscard]] std::string fixture_text(std::string_view file_name);

}  // namespace testing::fakes::dhan::feed
