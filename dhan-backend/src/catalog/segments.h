// dhan_backend::catalog segments: Dhan's exchange segments, their numbers and exchange codes, and
// the feed token that names an instrument everywhere in the back end.
//
// A segment's number is its code on the market feed and the high four bits of the feed token:
// token = number * 2^28 + security id, the security id between 1 and 2^28 - 1.
//
//   0 IDX_I (NSE)   1 NSE_EQ (NSE)   2 NSE_FNO (NFO)   3 NSE_CURRENCY (CDS)
//   4 BSE_EQ (BSE)  5 MCX_COMM (MCX) 7 BSE_CURRENCY (BCD)  8 BSE_FNO (BFO)
//
// Index rows carry IDX_I and the exchange NSE whatever exchange the index belongs to.
//
// Thread safety: every function is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dhan_backend::catalog {

inline constexpr std::uint32_t kSecurityIdLimit = (1U << 28) - 1;

// The number of an exact segment name. Error: "Unsupported Dhan exchange segment".
[[nodiscard]] std::expected<std::uint8_t, std::string> dhan_segment_number(
    std::string_view segment);

// The name of a segment number ("NSE_FNO" for 2); none outside 0-5, 7, 8.
[[nodiscard]] std::optional<std::string_view> dhan_segment_name(std::uint8_t number) noexcept;

// The exchange code of a segment name: NFO, BFO, BSE, MCX, CDS, BCD; NSE for NSE_EQ, IDX_I and
// any name outside the table.
[[nodiscard]] std::string_view dhan_segment_exchange(std::string_view segment);

// Why a segment number and a security id name no instrument.
enum class TokenFault : std::uint8_t { UnsupportedSegment, InvalidSecurityId };

// The feed token of a security in a segment, as dhan_instrument_token checks and builds it, with
// the fault as a value: the feed decoder runs it for every packet and builds no text.
[[nodiscard]] constexpr std::expected<std::uint32_t, TokenFault> dhan_feed_token(
    std::uint8_t segment_number, std::uint32_t security_id) noexcept {
  if (segment_number > 8 || segment_number == 6) {
    return std::unexpected(TokenFault::UnsupportedSegment);
  }
  if (security_id == 0 || security_id > kSecurityIdLimit) {
    return std::unexpected(TokenFault::InvalidSecurityId);
  }
  return (static_cast<std::uint32_t>(segment_number) << 28) + security_id;
}

// The feed token of a security in a segment. Errors: "Unsupported Dhan segment" for a number
// outside 0-5, 7, 8; "Invalid Dhan security ID" for a security id outside 1..2^28 - 1.
[[nodiscard]] std::expected<std::uint32_t, std::string> dhan_instrument_token(
    std::uint8_t segment_number, std::uint32_t security_id);

// An unsigned 32-bit decimal: one optional leading "+", then digits only, no overflow. Nothing
// for the empty text, a lone sign, any other character or a value above 4,294,967,295.
[[nodiscard]] std::optional<std::uint32_t> parse_security_id(std::string_view text) noexcept;

}  // namespace dhan_backend::catalog
