// testing::fakes::kotak SFeed frames: the fake market feed's frame writer.
//
// Builds the binary frames Kotak's SFeed sends, byte by byte from Kotak's published layouts
// (little-endian; a 9-byte header of length, code, segment id, level and flags, then the
// record). Values are the raw wire integers: prices are not divided here. Tests append frames
// to build one binary message of several frames, cut them short or garble them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kotak::sfeed {

struct RawDepth {
  std::int64_t quantity = 0;
  std::int32_t price = 0;
  std::uint32_t orders = 0;
};

// A market-picture record (levels 4, 8, 16); Kotak's own scrip code is 7208.
struct RawQuote {
  std::uint16_t code = 7208;
  std::uint8_t segment = 1;
  std::uint8_t level = 4;
  std::uint32_t token = 0;
  std::int64_t total_buy = 0, total_sell = 0;
  std::int64_t volume = 0;
  std::int64_t last_trade_time = 0;
  std::int64_t last_update_time = 0;
  std::uint32_t open = 0, close = 0, high = 0, low = 0, ltp = 0;
  std::int64_t last_trade_quantity = 0;
  std::uint32_t average_trade_price = 0;
  std::uint32_t bid_count = 0, ask_count = 0;
  std::int32_t change_percent = 0;  // hundredths of a percent
  std::uint32_t open_interest = 0;
  double total_traded_value = 0.0;
  std::int32_t change = 0;
  std::vector<RawDepth> depth;  // bids then asks, written as given
};

struct RawBrief {
  std::uint16_t code = 7208;
  std::uint8_t segment = 1;
  std::uint32_t token = 0;
  std::int64_t last_trade_time = 0;
  std::uint32_t ltp = 0;
};

struct RawIndex {
  std::uint8_t segment = 1;
  std::uint32_t token = 0;
  std::int32_t open = 0, close = 0, high = 0, low = 0, ltp = 0;
  std::int64_t timestamp = 0;
  std::int32_t yearly_high = 0, yearly_low = 0;
  std::int32_t change_percent = 0;
  std::string name;  // up to 21 bytes, zero-padded
};

struct RawIndicativeClose {
  std::uint8_t segment = 1;
  std::uint32_t token = 0;
  std::uint32_t price = 0;
  std::int64_t first_extra = 0;
  std::int64_t second_extra = 0;
};

[[nodiscard]] std::string quote_frame(const RawQuote& q);
[[nodiscard]] std::string brief_frame(const RawBrief& b);
[[nodiscard]] std::string index_frame(const RawIndex& x);
// A code-105 record: the status code and five text bytes (zero-padded).
[[nodiscard]] std::string status_frame(std::uint8_t segment, std::uint16_t status,
                                       std::string_view text5 = {});
// Header-only frames: 6511 (market open) and 6521 (market closed).
[[nodiscard]] std::string header_frame(std::uint16_t code, std::uint8_t segment,
                                       std::uint8_t level = 0);
[[nodiscard]] std::string indicative_close_frame(const RawIndicativeClose& c);
// A frame of `length` bytes whose header says `code` and `level` and whose body is zeros.
[[nodiscard]] std::string blank_frame(std::uint16_t length, std::uint16_t code,
                                      std::uint8_t segment, std::uint8_t level);

// The bytes of a published sample packet (a base64 `.packet` file of the fixtures folder).
[[nodiscard]] std::string fixture_packet(std::string_view name);
// Standard base64 (padding optional, white space skipped); invalid characters are skipped.
[[nodiscard]] std::string decode_base64(std::string_view text);

}  // namespace testing::fakes::kotak::sfeed
