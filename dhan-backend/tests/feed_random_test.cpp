// Random, garbled and cut-short feed messages with a fixed seed: the decoder yields a whole list
// or one of its texts, never a partial list and never a read past the message (the sanitizer run
// checks that). A plain walk of the same rules, written without the decoder's shortcuts, says
// which: the same text, or the same ticks.
#include "dhan-backend/src/binary/feed.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace dhan_backend::binary {
namespace {

namespace feed = testing::fakes::dhan::feed;

// What the walk expects: a text, or per tick its token and its last price's bits.
struct Expected {
  // Empty when the walk accepts the message. The refusing returns fill it and leave the token list
  // empty, so a refusal carries nothing over from earlier packets.
  std::string text;
  std::vector<std::uint32_t> tokens;
};

// Assembles a little-endian number byte by byte: bytes 10 00 with width 2 give 16. The cast
// through unsigned char stops bytes of 0x80 and above from sign-extending into the higher bits.
// The caller must have checked that at + width lies inside the message, and width may be at most
// 4.
std::uint32_t load(const std::string& m, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(m[at + i])) << (8 * i);
  }
  return v;
}

// Negative zero passes, because -0.0F < 0 is false.
bool bad_price(const std::string& m, std::size_t at) {
  float f = 0;
  const std::uint32_t bits = load(m, at, 4);
  std::memcpy(&f, &bits, 4);
  return std::isnan(f) || std::isinf(f) || f < 0;
}

Expected walk(const std::string& m) {
  Expected out;
  std::size_t pos = 0;
  while (pos < m.size()) {
    const std::size_t left = m.size() - pos;
    if (left < 8) return {"Truncated Dhan feed header", {}};
    const std::size_t length = load(m, pos + 1, 2);
    // This check comes before the code is looked at, so a bad length wins over any other fault. It
    // also keeps the loop moving: a length of 0 would leave pos where it is for ever.
    if (length < 8 || length > left) return {"Truncated Dhan feed packet", {}};
    const std::uint32_t code = load(m, pos, 1);
    std::size_t least = 0;
    std::vector<std::size_t> prices;
    switch (code) {
      case 7:
        // Leaves before the segment, security ID and price checks, so none of them apply to this
        // code. The continue belongs to the while loop, not to the switch.
        pos += length;
        continue;
      case 50:
        return {"Dhan feed disconnected; check token validity and data subscription.", {}};
      case 1:
      case 2:
        least = 16;
        prices = {8};
        break;
      case 4:
        least = 50;
        prices = {8, 18, 34, 38, 42, 46};
        break;
      case 5:
        least = 12;
        break;
      case 6:
        least = 16;
        prices = {8};
        break;
      case 8:
        least = 162;
        prices = {8, 18, 46, 50, 54, 58};
        // Each level takes 20 bytes from offset 62, with the bid price at +12 and the ask price at
        // +16. The last ask price starts at 62 + 80 + 16 = 158 and ends at 162, exactly the least
        // length.
        for (std::size_t level = 0; level < 5; ++level) {
          prices.push_back(62 + 20 * level + 12);
          prices.push_back(62 + 20 * level + 16);
        }
        break;
      default:
        return {"Unsupported Dhan feed response code", {}};
    }
    // Must stand before the price reads below, since the offsets in prices are only inside the
    // packet once length reaches least.
    if (length < least) return {"Truncated Dhan feed payload", {}};
    const std::uint32_t segment = load(m, pos + 3, 1);
    if (segment == 6 || segment > 8) return {"Unsupported Dhan segment", {}};
    // Read as signed, so the bytes FF FF FF FF become -1 and fail the lower bound. The upper bound
    // is 2^28 - 1, which keeps the ID out of the segment's part of the token.
    const auto security = static_cast<std::int32_t>(load(m, pos + 4, 4));
    if (security < 1 || security > 268435455) return {"Invalid Dhan security ID", {}};
    for (const std::size_t at : prices) {
      if (bad_price(m, pos + at)) return {"Invalid Dhan feed price", {}};
    }
    out.tokens.push_back(segment * 268435456U + static_cast<std::uint32_t>(security));
    // Steps by the stated length, not by least, so extra bytes at the end of a packet are passed
    // over.
    pos += length;
  }
  return out;
}

// Yields packets that the walk accepts as they stand, apart from status packets, which it handles
// by the code alone. The refusals come mainly from the damage done to the message afterwards.
std::string random_packet(std::mt19937_64& rng) {
  const auto id = static_cast<std::int32_t>(1 + rng() % 60000);
  const auto segment = static_cast<std::uint8_t>(std::vector<int>{0, 1, 2, 8}[rng() % 4]);
  const auto price = static_cast<float>(rng() % 100000) / 20.0F;
  switch (rng() % 7) {
    case 0:
      return feed::ticker_packet({.segment = segment, .security_id = id, .last_price = price});
    case 1:
      return feed::quote_packet({.segment = segment,
                                 .security_id = id,
                                 .last_price = price,
                                 .average_price = price,
                                 .open = price,
                                 .close = price,
                                 .high = price,
                                 .low = price});
    case 2: {
      feed::RawFull f{.quote = {.segment = segment, .security_id = id, .last_price = price}};
      for (auto& level : f.depth) level = {.bid_price = price, .ask_price = price + 0.05F};
      return feed::full_packet(f);
    }
    case 3:
      return feed::open_interest_packet({.segment = segment, .security_id = id, .oi = 5});
    case 4:
      return feed::previous_close_packet({.segment = segment, .security_id = id, .close = price});
    case 5:
      // The segment may be any byte and the security ID is 0, which no other accepted kind could
      // carry. The length runs from 8 to 27.
      return feed::status_packet(static_cast<std::uint8_t>(rng()), 0,
                                 static_cast<std::uint16_t>(8 + rng() % 20));
    default:
      // The stated length runs from 16 to 45, so it is never below the 16 bytes a ticker needs.
      return feed::with_length(feed::ticker_packet({.security_id = id, .last_price = price}),
                               static_cast<std::uint16_t>(16 + rng() % 30));
  }
}

TEST(DhanFeedRandomInput, EveryMessageGivesAWholeListOrOneText) {
  const std::set<std::string> texts = {
      "Truncated Dhan feed header",
      "Truncated Dhan feed packet",
      "Dhan feed disconnected; check token validity and data subscription.",
      "Unsupported Dhan feed response code",
      "Truncated Dhan feed payload",
      "Unsupported Dhan segment",
      "Invalid Dhan security ID",
      "Invalid Dhan feed price"};
  std::mt19937_64 rng(20261219);
  // The explicit count of 12 is needed because the first byte is zero, which would otherwise end
  // the string at once.
  const std::string noise_bytes =
      std::string("\x00\x01\x02\x04\x05\x06\x07\x08\x32\xff\x7f\x80", 12);
  std::set<std::string> seen;
  int lists = 0;
  DhanTickBatch batch;  // one batch across every round, as the socket keeps it
  for (int round = 0; round < 6000; ++round) {
    std::string message;
    const int packets = static_cast<int>(rng() % 6);
    for (int i = 0; i < packets; ++i) message += random_packet(rng);
    switch (round % 4) {
      case 0:  // whole
        break;
      case 1:  // cut short anywhere
        // The + 1 lets the full length be drawn as well, and avoids a modulo by zero when no
        // packets were made.
        message.resize(rng() % (message.size() + 1));
        break;
      case 2: {  // a few bytes changed, often to a value a check looks at
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < changes && !message.empty(); ++i) {
          message[rng() % message.size()] = noise_bytes[rng() % noise_bytes.size()];
        }
        break;
      }
      default: {  // noise
        message.clear();
        const std::size_t n = rng() % 200;
        for (std::size_t i = 0; i < n; ++i) {
          message +=
              (rng() % 2) ? static_cast<char>(rng()) : noise_bytes[rng() % noise_bytes.size()];
        }
        break;
      }
    }
    // A copy of exactly the message's size, so a read past it is a heap overflow.
    const std::vector<char> exact(message.begin(), message.end());
    const auto bytes = std::as_bytes(std::span<const char>(exact.data(), exact.size()));
    const Expected expected = walk(message);
    const auto listed = dhan_decode_feed_frame(bytes);
    const auto batched = dhan_decode_feed_frame_into(bytes, batch);
    if (!expected.text.empty()) {
      ASSERT_FALSE(listed) << "round " << round;
      ASSERT_FALSE(batched);
      EXPECT_EQ(listed.error(), expected.text) << "round " << round;
      EXPECT_EQ(batched.error().text(), expected.text);
      EXPECT_TRUE(texts.contains(listed.error()));
      // The batch may still hold ticks from an earlier round, so this also proves that a refusal
      // clears them.
      EXPECT_TRUE(batch.empty());
      seen.insert(listed.error());
      continue;
    }
    ASSERT_TRUE(listed) << "round " << round << ": " << listed.error();
    ASSERT_TRUE(batched);
    ++lists;
    ASSERT_EQ(listed->size(), expected.tokens.size()) << "round " << round;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      EXPECT_EQ((*listed)[i].instrument_token, expected.tokens[i]);
      EXPECT_EQ((*listed)[i], (*batched)[i]);
      EXPECT_TRUE((*listed)[i].last_price >= 0.0 && std::isfinite((*listed)[i].last_price));
    }
  }
  // Guards against a run that only meets refusals; the list checks above would then prove nothing.
  EXPECT_GT(lists, 1000);
  EXPECT_EQ(seen, texts) << "every text is reached by some round";
}

}  // namespace
}  // namespace dhan_backend::binary
