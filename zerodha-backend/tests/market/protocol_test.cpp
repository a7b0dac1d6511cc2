// Kite ticker decoding: the broker's published sample, each packet layout, price scaling, and
// every way a message is refused.
#include "zerodha-backend/src/market/protocol.h"

#include "foundation/src/crypto/base64.h"
#include "testing/fakes/kite/ticker_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace zerodha_backend::market {
namespace {

namespace wire = ::testing::fakes::kite;
using Fault = MalformedFrame::Fault;

// The returned span points into the string and copies nothing, so the string must outlive every
// use of it and must not be resized meanwhile. Embedded zero bytes are kept because the size comes
// from the string, not from a terminator.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// Binary mode keeps the bytes as stored, with no line-end translation. A file that cannot be
// opened is only a non-fatal failure here: the function still returns, with empty text, and the
// caller's own checks run on that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The recorded frames are standard base64 with a line end.
std::string base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Only carriage returns and line feeds at the very end have been cut off by now; one in the
  // middle of the text would still reach the decoder.
  return foundation::crypto::base64_decode(text).value();
}

// Decodes through both entry points and checks that they agree.
std::expected<std::vector<Tick>, MalformedFrame> decode(const std::string& message) {
  // A new batch for each call, so the emptiness check after a refusal looks at this message alone.
  // Refusals that follow an accepted message are covered by the tests that reuse a batch.
  TickBatch batch;
  auto into_batch = decode_kite_message(bytes_of(message), batch);
  auto as_list = parse_kite_ticks(bytes_of(message));
  EXPECT_EQ(into_batch.has_value(), as_list.has_value());
  if (!as_list) {
    // The errors are compared whole, so both entry points must report the same refusal and not
    // merely both refuse.
    EXPECT_EQ(into_batch.error(), as_list.error());
    EXPECT_TRUE(batch.empty());
    return as_list;
  }
  // The batch's ticks are copied into a vector so that one comparison covers the count, the order
  // and each tick.
  EXPECT_EQ(std::vector<Tick>(into_batch->begin(), into_batch->end()), *as_list);
  return as_list;
}

// The broker's published quote-mode sample, framed as a one-packet message, decodes to its
// published tick (the sample names total_buy/total_sell buy_quantity/sell_quantity and nests
// the day's prices under "ohlc").
TEST(KiteTicker, PublishedQuoteSampleDecodesToItsPublishedTick) {
  // The macro must expand to a string literal, since it is joined to the file name by literal
  // concatenation.
  const std::string packet = base64_decode(read_file(HZ_TICKER_TEST_DATA "/ticker_quote.packet"));
  // The size is fixed before framing because the header check below relies on it: 44 is the 0x2c
  // in the length prefix.
  ASSERT_EQ(packet.size(), 44u);
  const auto expected = nlohmann::json::parse(read_file(HZ_TICKER_TEST_DATA "/ticker_quote.json"));

  const std::string message = wire::MessageBuilder().add_raw(packet).build();
  // The explicit length 4 is needed because the literal begins with a zero byte and would
  // otherwise become an empty string. The bytes are a big-endian packet count of 1 followed by a
  // big-endian packet length of 44.
  ASSERT_EQ(message.substr(0, 4), std::string("\x00\x01\x00\x2c", 4));
  const auto ticks = decode(message);
  ASSERT_TRUE(ticks.has_value()) << fault_name(ticks.error().fault);
  ASSERT_EQ(ticks->size(), 1u);
  const Tick& t = ticks->front();

  EXPECT_EQ(t.instrument_token, expected["instrument_token"].get<std::uint32_t>());
  EXPECT_EQ(tick_mode_text(t.mode), expected["mode"].get<std::string>());
  EXPECT_EQ(t.tradable, expected["tradable"].get<bool>());
  // Exact equality is intended for the prices. An integer divided by 100.0 rounds to the nearest
  // double, which is also what parsing the decimal text gives; multiplying by 0.01 instead could
  // differ in the last bit.
  EXPECT_EQ(t.last_price, expected["last_price"].get<double>());
  EXPECT_EQ(t.last_quantity, expected["last_quantity"].get<std::uint32_t>());
  EXPECT_EQ(t.average_price, expected["average_price"].get<double>());
  EXPECT_EQ(t.volume, expected["volume"].get<std::uint32_t>());
  EXPECT_EQ(t.total_buy, expected["buy_quantity"].get<std::uint32_t>());
  EXPECT_EQ(t.total_sell, expected["sell_quantity"].get<std::uint32_t>());
  EXPECT_EQ(t.open, expected["ohlc"]["open"].get<double>());
  EXPECT_EQ(t.high, expected["ohlc"]["high"].get<double>());
  EXPECT_EQ(t.low, expected["ohlc"]["low"].get<double>());
  EXPECT_EQ(t.close, expected["ohlc"]["close"].get<double>());
  // These optional fields must be absent, not zero, since a quote packet for a stock does not
  // carry them.
  EXPECT_FALSE(t.price_change || t.last_trade_time || t.exchange_timestamp || t.oi || t.oi_high ||
               t.oi_low);
  EXPECT_TRUE(t.buy.empty() && t.sell.empty());
}

// Messages that carry no packets.
TEST(KiteTicker, HeartbeatsAndEmptyMessagesYieldNoTicks) {
  // A single byte is a heartbeat whatever its value, hence 0x00, 0x7f and 0xff. Two zero bytes are
  // a real header declaring no packets. The count-and-character constructor matters: a plain
  // literal holding one zero byte would convert to an empty string, which is refused.
  for (const std::string& message : {std::string(1, '\0'), std::string(1, '\x7f'),
                                     std::string(1, '\xff'), std::string(2, '\0')}) {
    const auto ticks = decode(message);
    ASSERT_TRUE(ticks.has_value()) << "size " << message.size();
    EXPECT_TRUE(ticks->empty());
  }
}

// Every way a message is refused, with the fault it must be refused for. Each refusal carries
// the one text of the interface, and no tick of the message is returned.
TEST(KiteTicker, MalformedMessagesAreRefusedForTheirFault) {
  const wire::LtpPacket ltp{.token = 256265, .last_price = 100};  // an index token, low byte 9
  // 408065 is 0x63A01, so its low byte is 1 and it belongs to a stock segment. The mismatch cases
  // below pair it with index layouts, and the index token with stock layouts.
  const wire::QuotePacket quote{.token = 408065, .last_price = 100};
  const wire::IndexQuotePacket index{.token = 256265, .last_price = 100};
  // Two good packets, used both to fill the batch before each case and as the base of the
  // trailing-byte case.
  const std::string valid = wire::MessageBuilder().add(ltp).add(quote).build();

  std::string many_ltp;
  {
    wire::MessageBuilder b;
    // Each packet takes 10 bytes with its length prefix, so 3001 of them make 30,012 bytes with
    // the count. That is far below the size limit, which leaves the packet count as the only
    // reason to refuse.
    for (int i = 0; i < 3001; ++i) b.add(ltp);
    many_ltp = b.build();
  }
  std::string largest;  // 3,000 full packets plus filler to exactly 600,000 bytes
  {
    wire::MessageBuilder b;
    wire::FullPacket full{.quote = quote};
    for (int i = 0; i < 3000; ++i) b.add(full);
    largest = b.build();
    // A full packet is 184 bytes, so the message is 2 + 3000 * 186 = 558,002 bytes before this
    // call, which therefore pads and never cuts. The padding lies after the last declared packet,
    // so the expected fault is trailing bytes; a length fault would mean the limit is off by one.
    largest.resize(kMaxKiteMessageBytes, '\0');
  }

  struct Case {
    std::string name;
    std::string message;
    Fault fault;
  };
  // Several cases could fail for more than one reason, so they also pin the order of the checks.
  // The 600,001 zero bytes declare no packets and would count as trailing bytes if the length were
  // not tested first. Lengths 20 and 45 match no layout although their bytes are all there, while
  // the length past the end is a valid 44 with only 43 bytes behind it. The cases with good
  // leading packets show that a late fault discards the earlier ticks too.
  const Case cases[] = {
      {"empty", "", Fault::Empty},
      {"600001 bytes", std::string(kMaxKiteMessageBytes + 1, '\0'), Fault::TooLong},
      {"600000 bytes is not too long", largest, Fault::TrailingBytes},
      {"count 3001 of packets that fit", many_ltp, Fault::TooManyPackets},
      {"three bytes declaring no packets", std::string(3, '\0'), Fault::TrailingBytes},
      {"count without packets", std::string("\x00\x01", 2), Fault::ShortLength},
      {"half a length prefix", std::string("\x00\x01\x00", 3), Fault::ShortLength},
      {"fewer packets than declared",
       wire::MessageBuilder().add(ltp).add(quote).build_with_count(3), Fault::ShortLength},
      {"length 0", wire::MessageBuilder().add_raw("").build(), Fault::BadLength},
      {"length 20", wire::MessageBuilder().add_raw(std::string(20, '\x09')).build(),
       Fault::BadLength},
      {"length 45", wire::MessageBuilder().add_raw(wire::encode(quote) + "x").build(),
       Fault::BadLength},
      {"length past the end",
       wire::MessageBuilder().add_raw_with_length(44, wire::encode(quote).substr(0, 43)).build(),
       Fault::PastEnd},
      {"one byte after the last packet", valid + "x", Fault::TrailingBytes},
      {"more packets than declared", wire::MessageBuilder().add(ltp).add(quote).build_with_count(1),
       Fault::TrailingBytes},
      {"token 0 in the last packet",
       wire::MessageBuilder().add(ltp).add(wire::LtpPacket{.token = 0, .last_price = 5}).build(),
       Fault::ZeroToken},
      {"quote length for an index token",
       wire::MessageBuilder().add(wire::QuotePacket{.token = 256265}).build(),
       Fault::SegmentMismatch},
      {"full length for an index token",
       wire::MessageBuilder().add(wire::FullPacket{.quote = {.token = 265}}).build(),
       Fault::SegmentMismatch},
      {"index quote length for a stock token",
       wire::MessageBuilder().add(wire::IndexQuotePacket{.token = 408065}).build(),
       Fault::SegmentMismatch},
      {"index full length for a stock token",
       wire::MessageBuilder().add(wire::IndexFullPacket{.quote = {.token = 408065}}).build(),
       Fault::SegmentMismatch},
      {"fault after good packets", wire::MessageBuilder().add(index).add(quote).add_raw("").build(),
       Fault::BadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickBatch batch;
    // The batch is filled with two ticks first. Without this, the emptiness check after the
    // refusal would pass even if the decoder left old contents in place.
    ASSERT_TRUE(decode_kite_message(bytes_of(valid), batch).has_value());
    ASSERT_EQ(batch.size(), 2u);
    const auto result = decode_kite_message(bytes_of(c.message), batch);
    ASSERT_FALSE(result.has_value());
    // Comparing the names instead of the enum values makes a failure print readable text.
    EXPECT_EQ(fault_name(result.error().fault), fault_name(c.fault));
    EXPECT_EQ(result.error().text(), "Malformed Kite binary frame");
    EXPECT_TRUE(batch.empty()) << "ticks of a refused message are not returned";
    // The list entry point must refuse the same message; its error is compared with the batch's in
    // the decode helper, not here.
    EXPECT_FALSE(parse_kite_ticks(bytes_of(c.message)).has_value());
  }
}

TEST(KiteTicker, AcceptsTheLargestPacketCount) {
  wire::MessageBuilder b;
  for (std::uint32_t i = 0; i < kMaxKitePackets; ++i) {
    // Starting at i + 1 avoids token 0, which would be refused. The shift keeps the low byte at 0,
    // which is not the index segment and scales by 100. Each packet gets its own token and price,
    // so a lost or repeated packet would show in the last tick.
    b.add(wire::LtpPacket{.token = (i + 1) << 8, .last_price = i});
  }
  const auto ticks = decode(b.build());
  ASSERT_TRUE(ticks.has_value());
  ASSERT_EQ(ticks->size(), kMaxKitePackets);
  EXPECT_EQ(ticks->back().instrument_token, kMaxKitePackets << 8);
  // With the limit of 3000 the last raw price is 2999, which reads as 29.99.
  EXPECT_EQ(ticks->back().last_price, (kMaxKitePackets - 1) / 100.0);
}

TEST(KiteTicker, LtpPacketCarriesOnlyTheLastPrice) {
  struct Case {
    std::uint32_t token;
    bool tradable;
  };
  // The same layout serves both segments: the index token must come out as not tradable, the stock
  // token as tradable.
  for (const Case c : {Case{256265, false}, Case{408065, true}}) {
    SCOPED_TRACE(c.token);
    const auto ticks =
        decode(wire::MessageBuilder().add(wire::LtpPacket{c.token, 2415055}).build());
    ASSERT_TRUE(ticks.has_value());
    ASSERT_EQ(ticks->size(), 1u);
    // Comparing the whole tick also proves that the fields not named here stay at their defaults.
    // The raw price 2415055 divided by 100 gives 24150.55.
    Tick expected{.instrument_token = c.token,
                  .last_price = 24150.55,
                  .tradable = c.tradable,
                  .mode = TickMode::Ltp};
    EXPECT_EQ(ticks->front(), expected);
  }
}

TEST(KiteTicker, IndexPacketsReadTheirOwnFieldOrder) {
  // An index packet stores high, low, open, close, whereas a stock quote stores open, high, low,
  // close. All four values differ, so reading one in the other's order fails: the stock order
  // would report 24200 as the open. The negative change checks that this field is read as signed.
  const wire::IndexQuotePacket q{.token = 256265,
                                 .last_price = 2415055,
                                 .high = 2420000,
                                 .low = 2400000,
                                 .open = 2410000,
                                 .close = 2405000,
                                 .change = -100};
  // One message holds the quote layout, the full layout with a timestamp and the full layout with
  // timestamp 0, so the decoder must also switch layouts between packets.
  const auto ticks = decode(wire::MessageBuilder()
                                .add(q)
                                .add(wire::IndexFullPacket{q, 1735000000})
                                .add(wire::IndexFullPacket{q, 0})
                                .build());
  ASSERT_TRUE(ticks.has_value());
  ASSERT_EQ(ticks->size(), 3u);

  // The change stays in raw units: -100 is reported as -100, not as -1.00 like a scaled price.
  Tick expected{.instrument_token = 256265,
                .last_price = 24150.55,
                .tradable = false,
                .mode = TickMode::Quote,
                .open = 24100.0,
                .high = 24200.0,
                .low = 24000.0,
                .close = 24050.0,
                .price_change = -100};
  EXPECT_EQ((*ticks)[0], expected);
  expected.mode = TickMode::Full;
  expected.exchange_timestamp = 1735000000;
  EXPECT_EQ((*ticks)[1], expected);
  expected.exchange_timestamp.reset();  // 0 means absent
  EXPECT_EQ((*ticks)[2], expected);
}

TEST(KiteTicker, QuoteAndFullPacketsReadEveryField) {
  // The values are distinct, so a field read from a neighbour's offset cannot pass by accident.
  const wire::QuotePacket q{.token = 12345678,  // low byte 0x4e: divisor 100
                            .last_price = 10001,
                            .last_quantity = 2,
                            .average_price = 10003,
                            .volume = 4,
                            .total_buy = 5,
                            .total_sell = 6,
                            .open = 10007,
                            .high = 10008,
                            .low = 10009,
                            .close = 10010};
  // Two zeros with different meanings: the last trade time of 0 must be reported as absent, the
  // open interest of 0 as a present zero.
  wire::FullPacket f{.quote = q,
                     .last_trade_time = 0,
                     .oi = 0,
                     .oi_high = 13,
                     .oi_low = 14,
                     .exchange_timestamp = 1735000015};
  // Each depth level gets its own quantity, price and order count, so swapped sides or shifted
  // levels are noticed. The sell counts run from 65535 down to 65531 and need all 16 bits. The
  // non-zero padding must be skipped; reading the count as 32 bits would mix it in.
  for (std::uint16_t i = 0; i < 5; ++i) {
    f.buy[i] = {.quantity = 100u + i,
                .price = 20000u + i,
                .orders = std::uint16_t(i + 1),
                .padding = 0xFFFF};
    f.sell[i] = {.quantity = 200u + i,
                 .price = 30000u + i,
                 .orders = std::uint16_t(65535 - i),
                 .padding = 0xABCD};
  }
  const auto ticks = decode(wire::MessageBuilder().add(q).add(f).build());
  ASSERT_TRUE(ticks.has_value());
  ASSERT_EQ(ticks->size(), 2u);

  Tick expected{.instrument_token = 12345678,
                .last_price = 100.01,
                .tradable = true,
                .mode = TickMode::Quote,
                .last_quantity = 2,
                .average_price = 100.03,
                .volume = 4,
                .total_buy = 5,
                .total_sell = 6,
                .open = 100.07,
                .high = 100.08,
                .low = 100.09,
                .close = 100.10};
  EXPECT_EQ((*ticks)[0], expected);

  // The full packet begins with the same quote fields, so the expected tick is extended instead of
  // rebuilt.
  expected.mode = TickMode::Full;
  expected.oi = 0;  // present although zero, unlike the timestamps
  expected.oi_high = 13;
  expected.oi_low = 14;
  expected.exchange_timestamp = 1735000015;
  for (std::uint16_t i = 0; i < 5; ++i) {
    // A level that the container does not accept stops the test here. For i = 4 the bid is
    // quantity 104 at 200.04 with 5 orders, and the ask below is 204 at 300.04 with 65531.
    ASSERT_TRUE(expected.buy.push_back({100u + i, (20000 + i) / 100.0, std::uint16_t(i + 1)}));
    ASSERT_TRUE(expected.sell.push_back({200u + i, (30000 + i) / 100.0, std::uint16_t(65535 - i)}));
  }
  EXPECT_EQ((*ticks)[1], expected);
  EXPECT_FALSE((*ticks)[1].last_trade_time.has_value());
  EXPECT_EQ((*ticks)[1].buy.size(), 5u);
  EXPECT_EQ((*ticks)[1].sell.size(), 5u);

  // Only the trade time changes from 0, so its presence now must come from the value itself.
  f.last_trade_time = 1735000011;
  const auto with_time = decode(wire::MessageBuilder().add(f).build());
  ASSERT_TRUE(with_time.has_value());
  EXPECT_EQ(with_time->front().last_trade_time, 1735000011u);
}

// Every scaled field of a packet uses the divisor of the token's segment.
TEST(KiteTicker, PricesAreScaledByTheTokensSegment) {
  struct Case {
    std::uint32_t token;
    std::uint32_t raw;
    double price;
  };
  // Low byte 3 divides by 10,000,000, so 123456789 becomes 12.3456789. Low bytes 6 and 12 divide
  // by 10,000, so 1234500 becomes 123.45. The rest divide by 100, including 19, which has no
  // divisor of its own.
  const Case cases[] = {
      {0x12345603, 123456789, 12.3456789},
      {0x12345606, 1234500, 123.45},
      {0x1234560C, 1234500, 123.45},
      {0x12345601, 1234500, 12345.0},
      {0x12345602, 1234500, 12345.0},
      {0x12345604, 1234500, 12345.0},
      {0x12345607, 1234500, 12345.0},
      {0x12345613, 1234500, 12345.0},  // 0x13 = 19: only the low byte counts
      {0x12345603, 0, 0.0},
      {0x12345601, 0xFFFFFFFF, 42949672.95},  // prices are unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The same raw number goes into each scaled field, so one expected price serves for them all,
    // and a field using another divisor stands out.
    wire::FullPacket f{.quote = {.token = c.token,
                                 .last_price = c.raw,
                                 .average_price = c.raw,
                                 .open = c.raw,
                                 .high = c.raw,
                                 .low = c.raw,
                                 .close = c.raw}};
    for (auto& d : f.buy) d.price = c.raw;
    for (auto& d : f.sell) d.price = c.raw;
    // The second packet repeats the token and price in the short layout, to show that the divisor
    // does not depend on the packet kind.
    const auto ticks = decode(wire::MessageBuilder().add(f).add(wire::as_ltp(f)).build());
    ASSERT_TRUE(ticks.has_value());
    const Tick& t = (*ticks)[0];
    // The dereferences rely on the first tick coming from a full packet, which sets all of these
    // optional prices.
    for (double v : {t.last_price, *t.average_price, *t.open, *t.high, *t.low, *t.close,
                     (*ticks)[1].last_price}) {
      EXPECT_EQ(v, c.price);
    }
    for (const DepthLevel& d : t.buy) EXPECT_EQ(d.price, c.price);
    for (const DepthLevel& d : t.sell) EXPECT_EQ(d.price, c.price);
  }
  // The index segment divides by 100 too.
  const auto index = decode(wire::MessageBuilder().add(wire::LtpPacket{0x109, 1234500}).build());
  // 0x109 has low byte 9. It is sent in the short layout because an index token in a stock full
  // packet is refused as a segment mismatch.
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->front().last_price, 12345.0);
}

TEST(KiteTicker, UnsignedFieldsKeepTheirTopBit) {
  // Both values have bit 31 set, so a read through a signed 32-bit integer would turn them
  // negative before widening.
  const wire::QuotePacket q{.token = 408065, .volume = 0xFFFFFFFF, .total_buy = 0x80000000};
  const auto ticks = decode(wire::MessageBuilder().add(q).build());
  ASSERT_TRUE(ticks.has_value());
  EXPECT_EQ(ticks->front().volume, 0xFFFFFFFFu);
  EXPECT_EQ(ticks->front().total_buy, 0x80000000u);
}

// A reused batch holds only the latest message: a smaller message leaves nothing of a larger
// one behind, and a full tick's depth does not survive into the ltp tick in the same slot.
TEST(KiteTicker, ReusedBatchHoldsOnlyTheLatestMessage) {
  // Open interest and the first bid are set so that there is something to leak into the next
  // message's first slot.
  wire::FullPacket f{.quote = {.token = 408065, .last_price = 1}, .oi = 7};
  f.buy[0].quantity = 9;
  wire::MessageBuilder big;
  for (int i = 0; i < 10; ++i) big.add(f);
  TickBatch batch;
  const std::string big_message = big.build();
  ASSERT_TRUE(decode_kite_message(bytes_of(big_message), batch).has_value());
  ASSERT_EQ(batch.size(), 10u);
  EXPECT_EQ(batch[0].buy[0].quantity, 9u);

  const std::string small = wire::MessageBuilder().add(wire::as_ltp(f)).build();
  // The same batch is passed again without clearing it; dropping the ten old ticks is the
  // decoder's job.
  const auto ticks = decode_kite_message(bytes_of(small), batch);
  ASSERT_TRUE(ticks.has_value());
  ASSERT_EQ(ticks->size(), 1u);
  EXPECT_EQ(batch.size(), 1u);
  // Equality over the whole tick catches leftovers in any field, here above all the open interest
  // of 7 and the bid quantity of 9.
  EXPECT_EQ(batch[0], (Tick{.instrument_token = 408065,
                            .last_price = 0.01,
                            .tradable = true,
                            .mode = TickMode::Ltp}));
}

// A list kept across messages is overwritten tick by tick: each message, longer or shorter and
// of whatever packet kinds, reads exactly as the same message into a new list, and a refused
// message leaves the list empty.
TEST(KiteTicker, ReusedListReadsEachMessageAsANewListDoes) {
  wire::FullPacket full{.quote = {.token = 408065, .last_price = 150000, .volume = 12},
                        .oi = 7,
                        .exchange_timestamp = 1735000000};
  // The bids run from 75 at raw price 149995 to 375 at 149975, so all five levels hold data that a
  // later tick in the same slot could wrongly keep.
  for (std::uint32_t i = 0; i < 5; ++i) full.buy[i] = {75 * (i + 1), 149995 - 5 * i, 3};
  const wire::IndexFullPacket index{.quote = {.token = 256265, .last_price = 2200000},
                                    .exchange_timestamp = 1735000001};
  wire::MessageBuilder fulls;
  for (int i = 0; i < 4; ++i) fulls.add(full);
  // The order is part of the test. The list goes from four full ticks to one, grows to three of
  // mixed kinds, is emptied by a refusal, fills again and ends with a heartbeat. Slot 0 thus
  // changes kind at each accepted message that has ticks.
  const std::string messages[] = {
      fulls.build(),
      wire::MessageBuilder().add(wire::as_ltp(full)).build(),
      wire::MessageBuilder().add(index).add(wire::as_quote(full)).add(wire::as_ltp(index)).build(),
      std::string(),  // an empty message: refused
      wire::MessageBuilder().add(wire::as_quote(index)).add(full).build(),
      std::string("\x00", 1),  // a heartbeat: no ticks
  };
  // Declared outside the loop on purpose: its contents carry over from one message to the next.
  std::vector<Tick> kept;
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.size());
    const auto fresh = parse_kite_ticks(bytes_of(message));
    const auto reused = parse_kite_ticks_into(bytes_of(message), kept);
    ASSERT_EQ(reused.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(reused.error(), fresh.error());
      EXPECT_TRUE(kept.empty()) << "ticks of a refused message are not returned";
      continue;
    }
    // For the heartbeat both sides are empty, so this also checks that the ticks of the message
    // before are removed.
    EXPECT_EQ(kept, *fresh);
  }
}

}  // namespace
}  // namespace zerodha_backend::market
