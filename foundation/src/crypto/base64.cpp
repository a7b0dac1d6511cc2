/*
 * Converts bytes to and from base64 text in two alphabets that differ only in their last two
 * characters. Both alphabets share one encoding loop and one decoding loop; the public functions
 * choose the alphabet and settle the padding. A decoder strips and checks the `=` signs first,
 * then passes the bare characters on to be looked up in a table built at compile time. One refused
 * character discards whatever was decoded before it.
 */
#include "foundation/src/crypto/base64.h"

#include <array>
#include <cstdint>

namespace foundation::crypto {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Entries start at -1 so that a character outside the alphabet, `=` included, reads as refused; 0
// would not do, being the value of `A`.
constexpr Table table_of(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = table_of(kStandard);
constexpr Table kUrlSafeTable = table_of(kUrlSafe);

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters, two give three. For "M" (0x4D) the groups are 19 and
    // 16, so "TQ", then "==" when padded.
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Decodes unpadded data characters (length % 4 != 1 checked by the caller).
std::optional<std::string> decode_data(std::string_view text, const Table& table,
                                       bool refuse_leftover_bits) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Older bits may shift out of the top: at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two trailing characters leave 4 bits, three leave 2. "TR" leaves 0001 and is refused here,
  // while base64_decode takes "TR==" as "M".
  if (refuse_leftover_bits && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  return encode(data, kStandard, true);
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // A third `=` stays in the data, where the table refuses it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_data(text.substr(0, text.size() - pad), kStandardTable, false);
}

std::string base64url_encode(std::string_view data, bool pad) {
  return encode(data, kUrlSafe, pad);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view data = text.substr(0, text.size() - pad);
  if (data.size() % 4 == 1) return std::nullopt;
  // Padding, when present, fills the last group to four characters exactly.
  if (pad > 0 && (data.size() + pad) % 4 != 0) return std::nullopt;
  return decode_data(data, kUrlSafeTable, true);
}

}  // namespace foundation::crypto
