/*
 * Looks up Dhan segment names, numbers and exchange codes by scanning one fixed table, and turns a
 * segment number and security id into a feed token. The token arithmetic and range checks sit in
 * the header's constexpr function; here its fault only becomes text. The id parser accepts 0 and
 * leaves that range check to the token step.
 */
#include "dhan-backend/src/catalog/segments.h"

#include <array>
#include <charconv>

namespace dhan_backend::catalog {

namespace {

struct SegmentRow {
  std::string_view name;
  std::uint8_t number;
  std::string_view exchange;
};

// Number 6 has no row, so a number is not an array position: BSE_CURRENCY is 7 at position 6.
// dhan_feed_token tests the numbers itself, so a new row needs a matching change there.
constexpr std::array<SegmentRow, 8> kSegments{{
    {"IDX_I", 0, "NSE"},
    {"NSE_EQ", 1, "NSE"},
    {"NSE_FNO", 2, "NFO"},
    {"NSE_CURRENCY", 3, "CDS"},
    {"BSE_EQ", 4, "BSE"},
    {"MCX_COMM", 5, "MCX"},
    {"BSE_CURRENCY", 7, "BCD"},
    {"BSE_FNO", 8, "BFO"},
}};

}  // namespace

std::expected<std::uint8_t, std::string> dhan_segment_number(std::string_view segment) {
  for (const auto& row : kSegments) {
    if (row.name == segment) return row.number;
  }
  return std::unexpected(std::string("Unsupported Dhan exchange segment"));
}

std::optional<std::string_view> dhan_segment_name(std::uint8_t number) noexcept {
  for (const auto& row : kSegments) {
    if (row.number == number) return row.name;
  }
  return std::nullopt;
}

std::string_view dhan_segment_exchange(std::string_view segment) {
  for (const auto& row : kSegments) {
    if (row.name == segment) return row.exchange;
  }
  return "NSE";
}

// Segment 2 with id 35000 gives 536870912 + 35000 = 536905912.
std::expected<std::uint32_t, std::string> dhan_instrument_token(std::uint8_t segment_number,
                                                                std::uint32_t security_id) {
  const auto token = dhan_feed_token(segment_number, security_id);
  if (token) return *token;
  return std::unexpected(std::string(token.error() == TokenFault::UnsupportedSegment
                                         ? "Unsupported Dhan segment"
                                         : "Invalid Dhan security ID"));
}

std::optional<std::uint32_t> parse_security_id(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967296 ends here as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace dhan_backend::catalog
