// The binary market-feed decoder: every packet kind field by field, the token and `tradable`
// rules, skipped and padded packets, the order of the checks with their texts, whole-message
// refusal, the reused batch, and the published sample packets (decoded to their JSON forms and
// built again by the fake feed's packet builder).
#include "dhan-backend/src/binary/feed.h"
#include "foundation/src/bytes/bytes.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace dhan_backend::binary {
namespace {

namespace feed = testing::fakes::dhan::feed;
using broker_core::market::DepthLevel;
using broker_core::market::TickMode;
using foundation::bytes::as_bytes;

// Both forms over one message: they must agree; yields the new list's result.
std::expected<std::vector<Tick>, std::string> decode(const std::string& message) {
  // A copy of exactly the message's size, so a read past it is a heap overflow.
  const std::vector<char> exact(message.begin(), message.end());
  const auto bytes = std::as_bytes(std::span<const char>(exact.data(), exact.size()));
  auto listed = dhan_decode_feed_frame(bytes);
  DhanTickBatch batch;
  const auto batched = dhan_decode_feed_frame_into(bytes, batch);
  // Checked before the contents, so a disagreement about success is reported even though neither
  // branch below then runs.
  EXPECT_EQ(listed.has_value(), batched.has_value());
  if (listed && batched) {
    EXPECT_EQ(*listed, std::vector<Tick>(batched->begin(), batched->end()));
  } else if (!listed && !batched) {
    EXPECT_EQ(listed.error(), batched.error().text());
    EXPECT_TRUE(batch.empty());
  }
  return listed;
}

// A message that decodes gives "ticks: N" instead of a text, so a case that expected a refusal
// fails with the number of ticks it got.
std::string error_of(const std::string& message) {
  const auto decoded = decode(message);
  if (decoded) return "ticks: " + std::to_string(decoded->size());
  return decoded.error();
}

// The values differ from field to field, so two fields read from each other's offsets show up. The
// prices are all multiples of 0.25, which a float holds exactly, so widening them to double loses
// nothing. The last quantity is the largest 16-bit value, and the volume is above the signed
// 32-bit range, so a signed read would be caught.
feed::RawFull sample_full() {
  feed::RawFull f{.quote = {.segment = 2,
                            .security_id = 35000,
                            .last_price = 101.5F,
                            .last_quantity = 65535,
                            .last_trade_time = 1718879400,
                            .average_price = 100.25F,
                            .volume = 4000000000U,
                            .total_sell = 45000,
                            .total_buy = 52000,
                            .open = 99.0F,
                            .close = 98.5F,
                            .high = 103.0F,
                            .low = 97.75F},
                  .oi = 5962675,
                  .oi_high = 6000000,
                  .oi_low = 5900000};
  for (std::uint16_t i = 0; i < 5; ++i) {
    // The fifth level, i = 4, has a bid of 101 - 1 = 100 and an ask of 102 + 1 = 103, so a level
    // read from the wrong place gives a different price. The order counts need a cast because 10 +
    // i is an int.
    f.depth[i] = {.bid_quantity = 100U + i,
                  .ask_quantity = 200U + i,
                  .bid_orders = static_cast<std::uint16_t>(10 + i),
                  .ask_orders = static_cast<std::uint16_t>(20 + i),
                  .bid_price = 101.0F - 0.25F * i,
                  .ask_price = 102.0F + 0.25F * i};
  }
  return f;
}

constexpr std::uint32_t kNfo35000 = 536905912;  // 2 * 2^28 + 35000

TEST(DhanFeedDecoder, EveryPacketKindSetsItsFieldsAndNothingElse) {
  struct Case {
    const char* name;
    std::string packet;
    Tick expected;
  };
  // The expected ticks name only the members their packet sets. The rest keep their defaults, and
  // the comparison of whole ticks below then catches a member set by mistake.
  Tick ticker{.instrument_token = kNfo35000,
              .last_price = 101.5,
              .tradable = true,
              .mode = TickMode::DhanTicker,
              .last_trade_time = 1718879400};
  // Segment 0 adds nothing to the token, so it equals the security ID, 13. It is also the segment
  // whose ticks are not tradable.
  Tick index{.instrument_token = 13,
             .last_price = 24350.25,
             .tradable = false,
             .mode = TickMode::DhanIndex,
             .last_trade_time = 0xFFFFFFFFU};  // a negative 32-bit field copied bit for bit
  Tick quote{.instrument_token = kNfo35000,
             .last_price = 101.5,
             .tradable = true,
             .mode = TickMode::DhanQuote,
             .last_quantity = 65535,
             .average_price = 100.25,
             .volume = 4000000000U,
             .total_buy = 52000,
             .total_sell = 45000,
             .open = 99.0,
             .high = 103.0,
             .low = 97.75,
             .close = 98.5,
             .last_trade_time = 1718879400};
  // The full packet is built from the same quote values as the quote packet, so its tick is the
  // quote's plus open interest and depth, under another mode.
  Tick full = quote;
  full.mode = TickMode::DhanFull;
  full.oi = 5962675;
  full.oi_high = 6000000;
  full.oi_low = 5900000;
  // Prices are worked out in float and then widened, the same way the packet carries them. The
  // results of push_back are dropped here, so the size check at the end of the test confirms that
  // the levels really went in.
  for (std::uint16_t i = 0; i < 5; ++i) {
    (void)full.buy.push_back(DepthLevel{.quantity = 100U + i,
                                        .price = static_cast<double>(101.0F - 0.25F * i),
                                        .orders = static_cast<std::uint16_t>(10 + i)});
    (void)full.sell.push_back(DepthLevel{.quantity = 200U + i,
                                         .price = static_cast<double>(102.0F + 0.25F * i),
                                         .orders = static_cast<std::uint16_t>(20 + i)});
  }
  // This packet carries no last price, so the tick reports 0.0. The builder call below names no
  // segment, and the expected token shows that its default is 2.
  Tick oi{.instrument_token = kNfo35000,
          .last_price = 0.0,
          .tradable = true,
          .mode = TickMode::DhanOpenInterest,
          .oi = 6100000};
  Tick close{.instrument_token = kNfo35000,
             .last_price = 0.0,
             .tradable = true,
             .mode = TickMode::DhanPreviousClose,
             .close = 97.5,
             .oi = 5800000};

  const feed::RawFull f = sample_full();
  const feed::RawQuote& q = f.quote;
  const Case cases[] = {
      {"ticker",
       feed::ticker_packet({.segment = 2,
                            .security_id = 35000,
                            .last_price = 101.5F,
                            .last_trade_time = 1718879400}),
       ticker},
      {"index ticker",
       feed::ticker_packet({.code = feed::kIndexCode,
                            .segment = 0,
                            .security_id = 13,
                            .last_price = 24350.25F,
                            .last_trade_time = 0xFFFFFFFFU}),
       index},
      {"quote", feed::quote_packet(q), quote},
      {"full", feed::full_packet(f), full},
      {"open interest", feed::open_interest_packet({.security_id = 35000, .oi = 6100000}), oi},
      {"previous close",
       feed::previous_close_packet({.security_id = 35000, .close = 97.5F, .oi = 5800000}), close},
  };
  // Every packet goes through both decoder forms in decode. The two members checked separately at
  // the end have no source in these packets and must stay unset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.packet);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->front(), c.expected);
    EXPECT_FALSE(decoded->front().price_change.has_value());
    EXPECT_FALSE(decoded->front().exchange_timestamp.has_value());
  }
  // Without this, a push_back that refused a level would shorten the expected depth unnoticed, as
  // its result was thrown away.
  EXPECT_EQ(full.buy.size(), 5u);
}

TEST(DhanFeedDecoder, TokenAndTradableComeFromTheHeader) {
  struct Case {
    std::uint8_t segment;
    std::int32_t security_id;
    std::uint32_t token;
    bool tradable;
  };
  // The token is segment * 2^28 + security ID: 1 * 268435456 + 1333 = 268436789. Segment 5 with
  // the largest ID gives 1610612735, one below where segment 6 would begin, so neighbouring
  // segments cannot collide. Segment 8 goes past the signed 32-bit range, hence the U suffix.
  // Segment 6 is left out because it is refused.
  for (const Case c : {Case{0, 13, 13, false}, Case{1, 1333, 268436789, true},
                       Case{2, 35000, 536905912, true}, Case{3, 1, 805306369, true},
                       Case{4, 500325, 1074242149, true}, Case{5, 268435455, 1610612735, true},
                       Case{7, 2, 1879048194, true}, Case{8, 1, 2147483649U, true}}) {
    SCOPED_TRACE(static_cast<int>(c.segment));
    const auto decoded = decode(feed::ticker_packet(
        {.segment = c.segment, .security_id = c.security_id, .last_price = 1.0F}));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->front().instrument_token, c.token);
    EXPECT_EQ(decoded->front().tradable, c.tradable);
  }
}

TEST(DhanFeedDecoder, EmptyMessageYieldsNoTicks) {
  const auto decoded = decode("");
  // No bytes is a success with an empty list, not a cut-short header: there is no packet whose
  // header could be missing.
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(DhanFeedDecoder, StatusPacketsAreSkippedWhateverTheirHeader) {
  const std::string ticker = feed::ticker_packet({.security_id = 1333, .last_price = 1500.0F});
  // The lengths cover a bare header, one byte more, a ticker's size and one larger than a full
  // packet. The ticker in the middle is only found if the first status packet is passed over by
  // its exact length.
  for (const std::uint16_t length : {8, 9, 16, 200}) {
    SCOPED_TRACE(length);
    // Segment 6 and security id 0 would each refuse any other packet.
    const auto decoded = decode(feed::feed_message(
        {feed::status_packet(6, 0, length), ticker, feed::status_packet(255, -5, length)}));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->front().instrument_token, 268436789u);
  }
  // A message made up only of skipped packets succeeds with no ticks, just like an empty one.
  const auto only_status = decode(feed::status_packet(1, 1333));
  ASSERT_TRUE(only_status);
  EXPECT_TRUE(only_status->empty());
}

TEST(DhanFeedDecoder, LongerPacketsAreReadToTheirLayoutAndSkippedToTheirLength) {
  const std::string full = feed::full_packet(sample_full());
  // A full packet is 162 bytes, so this adds 8. The helper changes the length in the header and
  // the size of the string together, which the next check confirms.
  const std::string padded = feed::with_length(full, 170);
  ASSERT_EQ(padded.size(), 170u);
  const std::string next = feed::ticker_packet({.security_id = 1333, .last_price = 1500.0F});
  // The ticker behind the full packet is what tests the step. If the decoder moved on by the 162
  // bytes of the layout, it would read the padding as a header.
  const auto plain = decode(feed::feed_message({full, next}));
  const auto longer = decode(feed::feed_message({padded, next}));
  ASSERT_TRUE(plain && longer);
  ASSERT_EQ(longer->size(), 2u);
  EXPECT_EQ(*plain, *longer);
  EXPECT_EQ((*longer)[1].instrument_token, 268436789u) << "the next packet starts 170 bytes on";

  // Every tick kind with extra bytes.
  for (const std::string& p :
       {feed::ticker_packet({.security_id = 7, .last_price = 2.0F}),
        feed::open_interest_packet({.security_id = 7, .oi = 9}),
        feed::previous_close_packet({.security_id = 7, .close = 3.0F, .oi = 9})}) {
    const auto base = decode(p);
    // Five extra bytes turn 16 into 21 and 12 into 17. The decoder must accept any length from the
    // layout's size upwards, not just the exact one.
    const auto extra = decode(feed::with_length(p, static_cast<std::uint16_t>(p.size() + 5)));
    ASSERT_TRUE(base && extra);
    EXPECT_EQ(*base, *extra);
  }
}

TEST(DhanFeedDecoder, TwoPacketsOfOneTokenYieldTwoTicksInOrder) {
  const auto decoded =
      decode(feed::feed_message({feed::ticker_packet({.security_id = 1333, .last_price = 10.0F}),
                                 feed::ticker_packet({.security_id = 1333, .last_price = 11.0F})}));
  // Ticks are not merged by token: the earlier price stays in the list, before the later one.
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].last_price, 10.0);
  EXPECT_EQ((*decoded)[1].last_price, 11.0);
}

TEST(DhanFeedDecoder, ZeroAndNegativeZeroPricesPass) {
  // Negative zero has its sign bit set but is not below zero, so a check on the sign bit would
  // wrongly refuse it. The comparison with 0.0 holds for either sign.
  for (const float price : {0.0F, -0.0F}) {
    const auto decoded = decode(feed::ticker_packet({.security_id = 1333, .last_price = price}));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ((*decoded)[0].last_price, 0.0);
  }
}

// Takes the packet by value, so the caller's string stays as it was and calls can be nested to
// plant two faults. The offset must lie inside the packet; here 0 is the response code and 3 the
// segment.
std::string with_byte(std::string packet, std::size_t offset, std::uint8_t value) {
  packet[offset] = static_cast<char>(value);
  return packet;
}

// Writes the float's bit pattern in little-endian order, so NaN and the infinities go in
// unchanged. Four bytes from offset on must lie inside the packet.
std::string with_f32(std::string packet, std::size_t offset, float value) {
  foundation::bytes::little_endian::store32(reinterpret_cast<std::byte*>(packet.data() + offset),
                                            std::bit_cast<std::uint32_t>(value));
  return packet;
}

TEST(DhanFeedDecoder, ChecksRunInOrderWithTheirTexts) {
  // The three base packets are valid as built, so each refusal below comes from the change made to
  // them. A ticker is 16 bytes with its last price at offset 8.
  const std::string ticker = feed::ticker_packet({.security_id = 1333, .last_price = 1500.0F});
  // In a quote the average price is at offset 18 and the low at 46, the last four of its 50 bytes.
  const std::string quote = feed::quote_packet({.security_id = 35000, .last_price = 1.0F});
  // In a full packet offset 46 holds the open, not the low as in a quote. Depth starts at 62 with
  // 20 bytes a level, so the fifth level is at 62 + 4 * 20 = 142 and its ask price at 142 + 16 =
  // 158.
  const std::string full = feed::full_packet(sample_full());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string message;
    const char* text;
  };
  // The cases follow the order of the checks: header size, packet length, response code, payload
  // size, segment, security ID, price. A case named "beats" holds two faults, and its text shows
  // which check ran first, so moving a check in the decoder breaks it. The payload cases sit one
  // byte below each kind's least length, and the full packet of 50 makes sure that a quote's size
  // is not enough for it.
  const Case cases[] = {
      {"one byte", "\x02", "Truncated Dhan feed header"},
      {"seven bytes", ticker.substr(0, 7), "Truncated Dhan feed header"},
      {"seven bytes after a whole packet", ticker + ticker.substr(0, 7),
       "Truncated Dhan feed header"},
      {"last packet cut short", ticker + ticker.substr(0, 12), "Truncated Dhan feed packet"},
      {"length 0", feed::with_length(ticker, 0), "Truncated Dhan feed packet"},
      {"length 7", feed::with_length(ticker, 7), "Truncated Dhan feed packet"},
      {"length past the message", feed::with_length(ticker, 17).substr(0, 16),
       "Truncated Dhan feed packet"},
      {"length 7 beats an unknown code", with_byte(feed::with_length(ticker, 7), 0, 99),
       "Truncated Dhan feed packet"},
      {"length 7 beats the disconnect code", feed::with_length(feed::disconnect_packet(807), 7),
       "Truncated Dhan feed packet"},
      {"code 0", with_byte(ticker, 0, 0), "Unsupported Dhan feed response code"},
      {"code 3", with_byte(ticker, 0, 3), "Unsupported Dhan feed response code"},
      {"code 9", with_byte(ticker, 0, 9), "Unsupported Dhan feed response code"},
      {"code 255", with_byte(ticker, 0, 255), "Unsupported Dhan feed response code"},
      {"unknown code beats segment 6", with_byte(with_byte(ticker, 0, 3), 3, 6),
       "Unsupported Dhan feed response code"},
      {"disconnect", feed::disconnect_packet(807),
       "Dhan feed disconnected; check token validity and data subscription."},
      {"disconnect of 8 bytes with segment 6", feed::blank_packet(50, 8, 6, 0),
       "Dhan feed disconnected; check token validity and data subscription."},
      {"disconnect after a whole packet", ticker + feed::disconnect_packet(805),
       "Dhan feed disconnected; check token validity and data subscription."},
      {"ticker of 15", feed::with_length(ticker, 15), "Truncated Dhan feed payload"},
      {"index ticker of 15", with_byte(feed::with_length(ticker, 15), 0, 1),
       "Truncated Dhan feed payload"},
      {"quote of 49", feed::with_length(quote, 49), "Truncated Dhan feed payload"},
      {"open interest of 11", feed::blank_packet(5, 11, 2, 1), "Truncated Dhan feed payload"},
      {"previous close of 15", feed::blank_packet(6, 15, 2, 1), "Truncated Dhan feed payload"},
      {"full of 161", feed::with_length(full, 161), "Truncated Dhan feed payload"},
      {"full of 50", feed::with_length(full, 50), "Truncated Dhan feed payload"},
      {"short payload beats segment 6", feed::blank_packet(4, 49, 6, 0),
       "Truncated Dhan feed payload"},
      {"segment 6", with_byte(ticker, 3, 6), "Unsupported Dhan segment"},
      {"segment 9", with_byte(ticker, 3, 9), "Unsupported Dhan segment"},
      {"segment 255", with_byte(ticker, 3, 255), "Unsupported Dhan segment"},
      {"segment beats security id 0", feed::blank_packet(5, 12, 6, 0), "Unsupported Dhan segment"},
      {"security id 0", feed::ticker_packet({.security_id = 0, .last_price = 1.0F}),
       "Invalid Dhan security ID"},
      {"security id -1", feed::ticker_packet({.security_id = -1, .last_price = 1.0F}),
       "Invalid Dhan security ID"},
      {"security id 268435456", feed::ticker_packet({.security_id = 268435456, .last_price = 1.0F}),
       "Invalid Dhan security ID"},
      {"security id beats a bad price",
       feed::ticker_packet({.security_id = 0, .last_price = -1.0F}), "Invalid Dhan security ID"},
      {"negative price", with_f32(ticker, 8, -0.01F), "Invalid Dhan feed price"},
      {"NaN price", with_f32(ticker, 8, nan), "Invalid Dhan feed price"},
      {"infinite price", with_f32(ticker, 8, inf), "Invalid Dhan feed price"},
      {"minus infinity", with_f32(ticker, 8, -inf), "Invalid Dhan feed price"},
      {"quote average price", with_f32(quote, 18, nan), "Invalid Dhan feed price"},
      {"quote low", with_f32(quote, 46, -2.0F), "Invalid Dhan feed price"},
      {"full open", with_f32(full, 46, inf), "Invalid Dhan feed price"},
      {"full bid price at level 1", with_f32(full, 62 + 12, -1.0F), "Invalid Dhan feed price"},
      {"full ask price at level 5", with_f32(full, 142 + 16, -1.0F), "Invalid Dhan feed price"},
      {"previous close NaN", feed::previous_close_packet({.security_id = 1, .close = nan}),
       "Invalid Dhan feed price"},
  };
  for (const Case& c : cases) {
    // error_of runs both decoder forms, so each case also checks that their texts agree.
    EXPECT_EQ(error_of(c.message), c.text) << c.name;
  }
}

TEST(DhanFeedDecoder, TheErrorSaysWhichPacketFailed) {
  const std::string ticker = feed::ticker_packet({.security_id = 1333, .last_price = 1.0F});
  // Only the segment byte changes, so the bad packet keeps its 16 bytes and the offset in the
  // error is easy to work out.
  const std::string bad = with_byte(ticker, 3, 6);
  const std::string message = feed::feed_message({ticker, ticker, bad});
  DhanTickBatch batch;
  const auto decoded = dhan_decode_feed_frame_into(as_bytes(message), batch);
  ASSERT_FALSE(decoded);
  // The second member is the byte offset at which the failing packet starts, not its index: two
  // tickers of 16 bytes come before it, so 16 + 16 = 32.
  EXPECT_EQ(decoded.error(), (DhanFeedError{DhanFeedFault::UnsupportedSegment, 32}));
  EXPECT_EQ(decoded.error().text(), "Unsupported Dhan segment");
}

TEST(DhanFeedDecoder, ABadPacketDiscardsTheWholeMessage) {
  std::string message;
  for (int i = 1; i <= 3; ++i) {
    message += feed::full_packet(
        {.quote = {.security_id = i, .last_price = 1.0F * static_cast<float>(i)}});
  }
  feed::RawFull last = sample_full();
  // The fifth level's ask price is the last field of the last packet, so the fault turns up as
  // late as it can, after three good packets have already been decoded.
  last.depth[4].ask_price = -1.0F;
  message += feed::full_packet(last);

  DhanTickBatch batch;
  const std::string good = feed::ticker_packet({.security_id = 1, .last_price = 1.0F});
  // Fills the batch with one tick first. Starting from an empty batch, the check at the end could
  // not tell a cleared batch from one that was never touched.
  ASSERT_TRUE(dhan_decode_feed_frame_into(as_bytes(good), batch));
  ASSERT_EQ(batch.size(), 1u);
  const auto decoded = dhan_decode_feed_frame_into(as_bytes(message), batch);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "Invalid Dhan feed price");
  EXPECT_TRUE(batch.empty()) << "neither the earlier ticks of the message nor the last message";
  // The same message through the list form, which must refuse it with the same text.
  EXPECT_EQ(error_of(message), "Invalid Dhan feed price");
}

TEST(DhanFeedDecoder, TheBatchIsReusedAndReplacedWhole) {
  std::string big;
  // Forty full ticks make the batch grow well beyond what the next message needs, and leave depth,
  // volume and open interest in its storage.
  for (int i = 1; i <= 40; ++i) {
    big += feed::full_packet({.quote = {.security_id = i, .last_price = 5.0F}});
  }
  DhanTickBatch batch;
  ASSERT_TRUE(dhan_decode_feed_frame_into(as_bytes(big), batch));
  ASSERT_EQ(batch.size(), 40u);
  // Kept only to compare addresses after the second decode; it is never read through. The first
  // tick must sit at the same place, which shows that the smaller message caused no new
  // allocation.
  const Tick* storage = batch.begin();

  // A smaller message of other kinds: no member of the earlier full ticks is left behind.
  const std::string small = feed::feed_message(
      {feed::open_interest_packet({.security_id = 2, .oi = 77}),
       feed::ticker_packet({.segment = 2, .security_id = 3, .last_price = 6.0F})});
  const auto decoded = dhan_decode_feed_frame_into(as_bytes(small), batch);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(batch.begin(), storage) << "the storage is reused";
  ASSERT_EQ(decoded->size(), 2u);
  // Compares the whole tick, so depth or a volume left from the full tick that held this slot
  // would fail. The token is 2 * 2^28 + 2 = 536870914.
  EXPECT_EQ((*decoded)[0], (Tick{.instrument_token = 536870914,
                                 .last_price = 0.0,
                                 .tradable = true,
                                 .mode = TickMode::DhanOpenInterest,
                                 .oi = 77}));
  // The second slot held a full tick too. The builder was given no trade time, so 0 is expected
  // here and not an earlier value.
  EXPECT_EQ((*decoded)[1], (Tick{.instrument_token = 536870915,
                                 .last_price = 6.0,
                                 .tradable = true,
                                 .mode = TickMode::DhanTicker,
                                 .last_trade_time = 0}));
  // The list form starts without any earlier ticks, so equality with it is a second proof that
  // nothing old remained in the batch.
  EXPECT_EQ(*dhan_decode_feed_frame(as_bytes(small)),
            std::vector<Tick>(decoded->begin(), decoded->end()));
}

// The published samples: each decodes to its JSON form, and the builder makes the same bytes.
TEST(DhanFeedSamples, TickerPacketDecodesToItsJsonForm) {
  const std::string packet = feed::fixture_packet("feed_ticker");
  const auto j = nlohmann::json::parse(feed::fixture_text("feed_ticker.json"));
  // Confirms that the packet and its JSON form belong together before any field is compared.
  ASSERT_EQ(packet.size(), j["message_length"].get<std::size_t>());
  const auto decoded = decode(packet);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  const Tick& t = decoded->front();
  EXPECT_EQ(t.mode, TickMode::DhanTicker);
  // The mode's text is the response code in decimal, so it can be checked directly against the
  // JSON number.
  EXPECT_EQ(tick_mode_text(t.mode), std::to_string(j["response_code"].get<int>()));
  EXPECT_EQ(t.instrument_token, j["feed_token"].get<std::uint32_t>());
  EXPECT_TRUE(t.tradable);
  EXPECT_EQ(t.last_price, j["last_price"].get<double>());
  EXPECT_EQ(t.last_trade_time, j["last_trade_time"].get<std::uint32_t>());
  // The comparisons above cover only the fields the JSON names. This one also requires every other
  // member to be at its default.
  EXPECT_EQ(t, (Tick{.instrument_token = 268436789,
                     .last_price = 1500.0,
                     .tradable = true,
                     .mode = TickMode::DhanTicker,
                     .last_trade_time = 1718879400}));

  // The opposite direction: the JSON values go through the builder and must give the sample's
  // bytes. This ties the builder, on which the other tests rely, to a packet it did not make
  // itself.
  EXPECT_EQ(feed::ticker_packet({.code = j["response_code"].get<std::uint8_t>(),
                                 .segment = j["exchange_segment"].get<std::uint8_t>(),
                                 .security_id = j["security_id"].get<std::int32_t>(),
                                 .last_price = j["last_price"].get<float>(),
                                 .last_trade_time = j["last_trade_time"].get<std::uint32_t>()}),
            packet);
}

TEST(DhanFeedSamples, FullPacketDecodesToItsJsonForm) {
  const std::string packet = feed::fixture_packet("feed_full");
  const auto j = nlohmann::json::parse(feed::fixture_text("feed_full.json"));
  ASSERT_EQ(packet.size(), j["message_length"].get<std::size_t>());
  const auto decoded = decode(packet);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  const Tick& t = decoded->front();
  EXPECT_EQ(tick_mode_text(t.mode), "8");
  EXPECT_EQ(t.instrument_token, j["feed_token"].get<std::uint32_t>());
  // A fixed number beside the JSON one, so a mistake shared by the JSON and the decoder would
  // still show. It is 2 * 2^28 + 49081.
  EXPECT_EQ(t.instrument_token, 536919993u);
  EXPECT_TRUE(t.tradable);
  // Exact equality works because the tick's price is the packet's float widened to double, and the
  // JSON gives that widened value rather than a rounded one.
  EXPECT_EQ(t.last_price, j["last_price"].get<double>());
  EXPECT_EQ(t.last_quantity, j["last_quantity"].get<std::uint32_t>());
  EXPECT_EQ(t.last_trade_time, j["last_trade_time"].get<std::uint32_t>());
  EXPECT_EQ(t.average_price, j["average_price"].get<double>());
  EXPECT_EQ(t.volume, j["volume"].get<std::uint32_t>());
  EXPECT_EQ(t.total_sell, j["total_sell"].get<std::uint32_t>());
  EXPECT_EQ(t.total_buy, j["total_buy"].get<std::uint32_t>());
  EXPECT_EQ(t.oi, j["oi"].get<std::uint32_t>());
  EXPECT_EQ(t.oi_high, j["oi_high"].get<std::uint32_t>());
  EXPECT_EQ(t.oi_low, j["oi_low"].get<std::uint32_t>());
  EXPECT_EQ(t.open, j["open"].get<double>());
  EXPECT_EQ(t.close, j["close"].get<double>());
  EXPECT_EQ(t.high, j["high"].get<double>());
  EXPECT_EQ(t.low, j["low"].get<double>());
  const auto& depth = j["depth"];
  // Must be fatal, because the loop below indexes both sides by the JSON's level count.
  ASSERT_EQ(t.buy.size(), depth.size());
  ASSERT_EQ(t.sell.size(), depth.size());

  // Reading the prices back as float recovers the packet's own bits, since the JSON numbers are
  // widened floats. The depth is still missing here and is filled in by the loop below.
  feed::RawFull built{.quote = {.segment = j["exchange_segment"].get<std::uint8_t>(),
                                .security_id = j["security_id"].get<std::int32_t>(),
                                .last_price = j["last_price"].get<float>(),
                                .last_quantity = j["last_quantity"].get<std::uint16_t>(),
                                .last_trade_time = j["last_trade_time"].get<std::uint32_t>(),
                                .average_price = j["average_price"].get<float>(),
                                .volume = j["volume"].get<std::uint32_t>(),
                                .total_sell = j["total_sell"].get<std::uint32_t>(),
                                .total_buy = j["total_buy"].get<std::uint32_t>(),
                                .open = j["open"].get<float>(),
                                .close = j["close"].get<float>(),
                                .high = j["high"].get<float>(),
                                .low = j["low"].get<float>()},
                      .oi = j["oi"].get<std::uint32_t>(),
                      .oi_high = j["oi_high"].get<std::uint32_t>(),
                      .oi_low = j["oi_low"].get<std::uint32_t>()};
  // Each level is used twice: to check the decoded bid and ask, and to fill the packet that is
  // compared byte for byte at the end. That comparison therefore has to come after the loop.
  for (std::size_t i = 0; i < depth.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = depth[i];
    EXPECT_EQ(t.buy[i], (DepthLevel{.quantity = d["bid_quantity"].get<std::uint32_t>(),
                                    .price = d["bid_price"].get<double>(),
                                    .orders = d["bid_orders"].get<std::uint16_t>()}));
    EXPECT_EQ(t.sell[i], (DepthLevel{.quantity = d["ask_quantity"].get<std::uint32_t>(),
                                     .price = d["ask_price"].get<double>(),
                                     .orders = d["ask_orders"].get<std::uint16_t>()}));
    built.depth[i] = {.bid_quantity = d["bid_quantity"].get<std::uint32_t>(),
                      .ask_quantity = d["ask_quantity"].get<std::uint32_t>(),
                      .bid_orders = d["bid_orders"].get<std::uint16_t>(),
                      .ask_orders = d["ask_orders"].get<std::uint16_t>(),
                      .bid_price = d["bid_price"].get<float>(),
                      .ask_price = d["ask_price"].get<float>()};
  }
  // The float nearest to 368.1 is about 368.1000061 once widened. A decoder that rounded prices to
  // two decimals would give 368.1 and fail here.
  EXPECT_EQ(t.buy[0], (DepthLevel{.quantity = 75, .price = 368.1000061035156, .orders = 3}));
  EXPECT_EQ(feed::full_packet(built), packet);
}

TEST(DhanFeedSamples, DisconnectPacketEndsTheMessageWithItsText) {
  const std::string packet = feed::fixture_packet("feed_disconnect");
  const auto j = nlohmann::json::parse(feed::fixture_text("feed_disconnect.json"));
  ASSERT_EQ(packet.size(), j["message_length"].get<std::size_t>());
  EXPECT_EQ(error_of(packet),
            "Dhan feed disconnected; check token validity and data subscription.");
  // The ticker in front is valid on its own, yet the result is the text and not one tick: a
  // disconnect refuses the whole message.
  EXPECT_EQ(error_of(feed::feed_message({feed::fixture_packet("feed_ticker"), packet})),
            "Dhan feed disconnected; check token validity and data subscription.");
  // Rebuilds the sample from its reason code alone, so the header values the builder fills in are
  // checked as well.
  EXPECT_EQ(feed::disconnect_packet(j["reason_code"].get<std::uint16_t>()), packet);
}

}  // namespace
}  // namespace dhan_backend::binary
