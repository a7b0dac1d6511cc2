// Randomized decoding with fixed seeds: random well-formed messages against an oracle built
// from the frame builder's own packet values, every truncation of valid messages, and garbage
// and mutated messages, which must be decoded or refused cleanly. Each input sits in a heap
// block of exactly its size, so an over-read is caught by AddressSanitizer.
#include "zerodha-backend/src/market/protocol.h"

#include "testing/fakes/kite/ticker_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace zerodha_backend::market {
namespace {

namespace wire = ::testing::fakes::kite;
using Packet = std::variant<wire::LtpPacket, wire::IndexQuotePacket, wire::IndexFullPacket,
                            wire::QuotePacket, wire::FullPacket>;

// An input in a heap block of exactly its size.
class ExactBuffer {
 public:
  // An empty input still gets a block of one byte, but bytes() reports length 0. The copy is
  // skipped in that case.
  explicit ExactBuffer(const std::string& s)
      : size_(s.size()), data_(new std::byte[s.size() == 0 ? 1 : s.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), s.data(), size_);
  }
  // The view points into this object's own block, so the ExactBuffer must outlive any use of it.
  [[nodiscard]] std::span<const std::byte> bytes() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<std::byte[]> data_;
};

// The divisor table as the broker publishes it, restated here for the oracle.
double oracle_divisor(std::uint32_t token) {
  // The low byte of the token is the segment and sets the price scale. A raw 25000 becomes 0.0025
  // in segment 3, 2.5 in segments 6 and 12, and 250.0 in the others.
  switch (token & 0xFF) {
    case 3:
      return 1e7;
    case 6:
    case 12:
      return 1e4;
    default:
      return 100.0;
  }
}

std::optional<std::uint32_t> nonzero(std::uint32_t v) {
  // Zero stands for a missing timestamp, so the oracle expects an empty optional where the packet
  // holds 0.
  return v == 0 ? std::nullopt : std::optional<std::uint32_t>(v);
}

// Builds the expected tick from the packet's values and never looks at the encoded bytes. It sets
// just the fields that the packet's kind carries and leaves the rest at their defaults, so the
// comparison also catches a decoder that fills in a field it should not.
Tick oracle(const Packet& packet) {
  Tick t;
  auto quote_fields = [&t](const wire::QuotePacket& q) {
    // The raw values are drawn as 32-bit integers, which a double holds exactly, so the division
    // is the only step that rounds.
    const double d = oracle_divisor(q.token);
    t.instrument_token = q.token;
    t.last_price = q.last_price / d;
    t.tradable = true;
    t.last_quantity = q.last_quantity;
    t.average_price = q.average_price / d;
    t.volume = q.volume;
    t.total_buy = q.total_buy;
    t.total_sell = q.total_sell;
    t.open = q.open / d;
    t.high = q.high / d;
    t.low = q.low / d;
    t.close = q.close / d;
  };
  auto index_fields = [&t](const wire::IndexQuotePacket& q) {
    const double d = oracle_divisor(q.token);
    t.instrument_token = q.token;
    t.last_price = q.last_price / d;
    t.tradable = false;
    t.high = q.high / d;
    t.low = q.low / d;
    t.open = q.open / d;
    t.close = q.close / d;
    // The change is copied as sent and not scaled by the divisor like the prices beside it.
    t.price_change = q.change;
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, wire::LtpPacket>) {
          t.instrument_token = p.token;
          t.last_price = p.last_price / oracle_divisor(p.token);
          // A last-price packet has the same layout for indices and instruments, so only segment 9
          // in the token tells that it cannot be traded. For the longer packets the kind decides.
          t.tradable = (p.token & 0xFF) != 9;
          t.mode = TickMode::Ltp;
        } else if constexpr (std::is_same_v<P, wire::IndexQuotePacket>) {
          index_fields(p);
          t.mode = TickMode::Quote;
        } else if constexpr (std::is_same_v<P, wire::IndexFullPacket>) {
          index_fields(p.quote);
          t.mode = TickMode::Full;
          // Index packets carry neither a last trade time nor open interest nor depth, so those
          // stay unset even in full mode.
          t.exchange_timestamp = nonzero(p.exchange_timestamp);
        } else if constexpr (std::is_same_v<P, wire::QuotePacket>) {
          quote_fields(p);
          t.mode = TickMode::Quote;
        } else {
          quote_fields(p.quote);
          t.mode = TickMode::Full;
          t.last_trade_time = nonzero(p.last_trade_time);
          t.exchange_timestamp = nonzero(p.exchange_timestamp);
          // Open interest is taken over as it is, since 0 is a valid value here, unlike in the
          // timestamps above.
          t.oi = p.oi;
          t.oi_high = p.oi_high;
          t.oi_low = p.oi_low;
          const double d = oracle_divisor(p.quote.token);
          // Each depth price uses the divisor of the packet's own token. The fourth value of a
          // wire level has no counterpart in the tick and is left out, so the decoder must ignore
          // whatever stands there.
          for (const auto& w : p.buy) (void)t.buy.push_back({w.quantity, w.price / d, w.orders});
          for (const auto& w : p.sell) (void)t.sell.push_back({w.quantity, w.price / d, w.orders});
        }
      },
      packet);
  return t;
}

// Draws everything from one seeded engine, so a failing round comes back on the next run of the
// same build. Each draw moves the engine on, which means that an added or removed draw changes all
// the inputs after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
  // Mostly small realistic values, sometimes anything, sometimes zero.
  std::uint32_t field() {
    // A quarter of the values are zero and a quarter span all 32 bits. The other half lie below
    // 5,000,000. The zeros make sure that missing timestamps turn up often.
    switch (rng_() % 4) {
      case 0:
        return 0;
      case 1:
        return u32();
      default:
        return u32() % 5'000'000;
    }
  }
  // Gives 0 to n - 1. `n` must not be 0, as the remainder would then be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::uint32_t token(bool index) {
    // Segment 9 is missing because it marks an index and is given only on request. Segments 3, 6
    // and 12 reach the special divisors.
    static constexpr std::uint32_t kSegments[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 255};
    // The upper part lies between 1 and 0xFFFFFF, so it still fits in 32 bits after the shift by
    // 8.
    const std::uint32_t high = (u32() % 0xFFFFFF) + 1;  // never a zero token
    const std::uint32_t segment =
        index ? 9 : kSegments[below(sizeof kSegments / sizeof kSegments[0])];
    return (high << 8) | segment;
  }

  Packet packet() {
    switch (below(5)) {
      case 0:
        // Both kinds of token are drawn, so that the tradable flag of a last-price tick is tested
        // either way.
        return wire::LtpPacket{token(below(2) == 0), field()};
      case 1:
        return index_quote();
      case 2:
        return wire::IndexFullPacket{index_quote(), field()};
      case 3:
        return quote();
      default: {
        wire::FullPacket f{.quote = quote(),
                           .last_trade_time = field(),
                           .oi = field(),
                           .oi_high = field(),
                           .oi_low = field(),
                           .exchange_timestamp = field()};
        // The list holds pointers to the two sides, so the loop fills the packet itself and not
        // copies of it.
        for (auto* side : {&f.buy, &f.sell}) {
          for (auto& d : *side) {
            d = {field(), field(), static_cast<std::uint16_t>(u32()),
                 static_cast<std::uint16_t>(u32())};
          }
        }
        return f;
      }
    }
  }

  std::string message_of(const std::vector<Packet>& packets) {
    wire::MessageBuilder b;
    // The builder has an add() for each packet type, and the visit picks the right one. Packets
    // keep their order, so tick i belongs to packet i.
    for (const Packet& p : packets) std::visit([&b](const auto& v) { b.add(v); }, p);
    return b.build();
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  wire::IndexQuotePacket index_quote() {
    // The change is drawn over all 32 bits, so about half of the values are negative.
    return {
        token(true), field(), field(), field(), field(), field(), static_cast<std::int32_t>(u32())};
  }
  wire::QuotePacket quote() {
    // Uses a token outside segment 9, since the oracle expects each packet of this kind to be
    // tradable.
    return {token(false), field(), field(), field(), field(), field(),
            field(),      field(), field(), field(), field()};
  }

  std::mt19937_64 rng_;
};

// A decode that did not fail must account for every byte: one tick per declared packet.
void expect_clean(std::span<const std::byte> message, TickBatch& batch) {
  const auto result = decode_kite_message(message, batch);
  // A refusal must leave the batch empty, even though the caller reuses it and it may have held
  // ticks before.
  if (!result) {
    EXPECT_EQ(result.error().text(), "Malformed Kite binary frame");
    EXPECT_TRUE(batch.empty());
    // The offset may equal the size, for a message that ends where more bytes were needed.
    EXPECT_LE(result.error().offset, message.size());
    return;
  }
  // A single byte is a heartbeat and gives no ticks. It has to be dealt with before the count is
  // read, since there is no second byte.
  if (message.size() == 1) {
    EXPECT_TRUE(result->empty());
    return;
  }
  // The first two bytes are the packet count, high byte first: 0x01 0x02 declares 258 packets.
  const std::size_t declared =
      (std::to_integer<std::size_t>(message[0]) << 8) | std::to_integer<std::size_t>(message[1]);
  EXPECT_EQ(result->size(), declared);
  // Token 0 is not a valid instrument, so a message that contains one has to be refused, not
  // decoded.
  for (const Tick& t : *result) EXPECT_NE(t.instrument_token, 0u);
}

TEST(KiteTickerRandom, WellFormedMessagesMatchTheOracle) {
  Generator gen(0x6b697465);
  TickBatch batch;
  for (int round = 0; round < 1500; ++round) {
    // Draws 0 to 39 packets. A message that declares none is valid too and must decode to an empty
    // list.
    std::vector<Packet> packets(gen.below(40));
    for (Packet& p : packets) p = gen.packet();
    const ExactBuffer message(gen.message_of(packets));
    // The same batch serves all rounds, so ticks left over from a longer message would show up as
    // a wrong size.
    const auto ticks = decode_kite_message(message.bytes(), batch);
    // The fixed seed makes the round number in the output enough to find the failing message
    // again.
    ASSERT_TRUE(ticks.has_value()) << "round " << round << ": " << fault_name(ticks.error().fault);
    ASSERT_EQ(ticks->size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ASSERT_EQ((*ticks)[i], oracle(packets[i])) << "round " << round << " packet " << i;
    }
  }
}

// Every proper prefix of a valid message is refused (a one-byte prefix reads as a heartbeat),
// and so is the message with bytes appended.
TEST(KiteTickerRandom, TruncationsAtEveryLengthAreRefused) {
  Generator gen(20240611);
  TickBatch batch;
  for (int round = 0; round < 60; ++round) {
    std::vector<Packet> packets(1 + gen.below(6));
    for (Packet& p : packets) p = gen.packet();
    const std::string whole = gen.message_of(packets);
    // Covers cuts inside the head, inside a packet and exactly between two packets. The last kind
    // ends cleanly but is still refused, because the count promises more packets than are there.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const ExactBuffer prefix(whole.substr(0, n));
      const auto result = decode_kite_message(prefix.bytes(), batch);
      if (n == 1) {
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->empty());
      } else {
        ASSERT_FALSE(result.has_value()) << "prefix of " << n << " of " << whole.size();
        // The previous decode may have filled the batch, so this also shows that a refusal clears
        // it.
        EXPECT_TRUE(batch.empty());
      }
    }
    // The declared packets are all present, so the surplus cannot be read as one more packet and
    // is reported by its own fault.
    for (std::size_t extra = 1; extra <= 8; ++extra) {
      const ExactBuffer longer(whole + std::string(extra, static_cast<char>(gen.u32())));
      const auto result = decode_kite_message(longer.bytes(), batch);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(fault_name(result.error().fault), "TrailingBytes");
    }
    // After all those refusals the same batch must still take the untouched message.
    const ExactBuffer exact(whole);
    ASSERT_TRUE(decode_kite_message(exact.bytes(), batch).has_value());
  }
}

TEST(KiteTickerRandom, GarbageIsDecodedOrRefusedCleanly) {
  Generator gen(7);
  TickBatch batch;
  for (int round = 0; round < 100000; ++round) {
    // Lengths run from 0 to 299, which leaves room for the longest known packet of 184 bytes
    // behind its four bytes of head.
    std::string s(gen.below(300), '\0');
    for (char& c : s) c = static_cast<char>(gen.u32());
    // Plausible heads: a small count and a known length, so the decoder gets past the head.
    if (s.size() >= 4 && gen.below(2) == 0) {
      static constexpr std::uint16_t kLengths[] = {8, 28, 32, 44, 184};
      s[0] = 0;
      s[1] = static_cast<char>(gen.below(4));
      // Random bytes would rarely hit one of these lengths, and nearly every input would then fail
      // at the head. The other half of the inputs stays purely random.
      const std::uint16_t length = kLengths[gen.below(5)];
      // The length is written high byte first, like the count: 184 becomes 0x00 0xB8.
      s[2] = static_cast<char>(length >> 8);
      s[3] = static_cast<char>(length & 0xFF);
    }
    const ExactBuffer message(s);
    expect_clean(message.bytes(), batch);
  }
}

// Valid messages with bytes overwritten (counts, length prefixes, tokens, anything) or cut.
TEST(KiteTickerRandom, MutatedMessagesAreDecodedOrRefusedCleanly) {
  Generator gen(99);
  TickBatch batch;
  std::size_t refused = 0;
  std::size_t decoded = 0;
  for (int round = 0; round < 25000; ++round) {
    std::vector<Packet> packets(gen.below(8));
    for (Packet& p : packets) p = gen.packet();
    std::string s = gen.message_of(packets);
    // One to four edits are applied one after the other, so a cut can be followed by growth and a
    // changed count by a cut.
    const std::size_t edits = 1 + gen.below(4);
    // Stops once a cut has emptied the string, because below() cannot take a size of 0.
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      switch (gen.below(4)) {
        case 0:  // one byte anywhere
          s[gen.below(s.size())] = static_cast<char>(gen.u32());
          break;
        case 1:  // a byte of the head (count or first length)
          // An earlier cut may have left fewer than four bytes, so the position is limited by the
          // size.
          s[gen.below(std::min<std::size_t>(s.size(), 4))] = static_cast<char>(gen.u32());
          break;
        case 2:  // cut
          // The new length can be anything from 0 to the present size, so a cut may also remove
          // everything or nothing.
          s.resize(gen.below(s.size() + 1));
          break;
        default:  // grow
          // Appends up to 199 copies of a single byte.
          s.append(gen.below(200), static_cast<char>(gen.u32()));
          break;
      }
    }
    const ExactBuffer message(s);
    // This first decode only sorts the round into one of the two counters. expect_clean() then
    // decodes the same bytes again into the used batch and checks the result.
    const auto before = decode_kite_message(message.bytes(), batch).has_value();
    (before ? decoded : refused) += 1;
    expect_clean(message.bytes(), batch);
  }
  // Both outcomes occur, or the mutations test nothing.
  EXPECT_GT(refused, 1000u);
  // Some edits change only a price or a quantity, so a share of the messages must still decode. If
  // none did, the checks on decoded ticks would never run.
  EXPECT_GT(decoded, 100u);
}

}  // namespace
}  // namespace zerodha_backend::market
