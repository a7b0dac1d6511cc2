/*
 * Exercises the decoder that turns a byte buffer of binary market frames into a list of typed
 * messages, and the JSON form of a candle. Fake frame builders produce the bytes, a small wrapper
 * decodes them with an optional map of price divisors per segment, and the results are read back
 * through the message variant. One table drives the edge cases, while separate tests cover field
 * offsets, text cleaning, stored packets and random input. The tests share no mutable state, so
 * they can run in any order.
 */
#include "revud-iri-diradad/src/market/feed/protocol.h"

#include "foundation/src/bytes/bytes.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace revud_iri_diradad::market::feed::protocol;
namespace sf = testing::fakes::kotak::sfeed;
using foundation::bytes::as_bytes;

// With no map given the divisors are empty, and prices then come out divided by 100.
std::vector<SFeedMessage> decode(const std::string& bytes, const PriceDivisors& d = {}) {
  return kotak_decode_sfeed_frames(as_bytes(bytes), d);
}

// Builds a quote on segment 2, which decodes as "nse_fo". The announced bid and ask counts are
// independent of the number of rows really carried, so a case can make them disagree.
sf::RawQuote quote(std::uint8_t level, std::uint32_t bids, std::uint32_t asks, std::size_t rows) {
  sf::RawQuote q;
  q.level = level;
  q.segment = 2;
  q.token = 35001;
  q.ltp = 250;
  q.bid_count = bids;
  q.ask_count = asks;
  for (std::size_t i = 0; i < rows; ++i) {
    // Row i holds quantity 10 + i, raw price 100 + i and i as its last value, so a decoded level
    // reveals which row it came from: quantity 14 can only be row 4.
    q.depth.push_back({static_cast<std::int64_t>(10 + i), static_cast<std::int32_t>(100 + i),
                       static_cast<std::uint32_t>(i)});
  }
  return q;
}

// Each case: the message bytes, the divisor map, and what the decoded list must show.
struct Case {
  const char* name;
  std::string bytes;
  PriceDivisors divisors;
  // A failed ASSERT inside a check returns from that check alone, so the remaining cases still
  // run.
  std::function<void(const std::vector<SFeedMessage>&)> check;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  auto count_is = [](std::size_t n) {
    return [n](const std::vector<SFeedMessage>& m) { ASSERT_EQ(m.size(), n); };
  };
  // The length field takes two bytes, so a single byte cannot even announce a frame.
  out.push_back({"one byte", std::string(1, '\x09'), {}, count_is(0)});
  out.push_back({"length below 9", sf::blank_frame(8, 6511, 1, 0), {}, count_is(0)});
  {
    const std::string a = sf::header_frame(6511, 1), b = sf::header_frame(6521, 5);
    // Only the first 100 bytes of a quote are kept. The cut frame must yield nothing and must not
    // cost the two whole frames before it.
    const std::string cut = sf::quote_frame(quote(4, 1, 1, 2)).substr(0, 100);
    out.push_back({"two frames and a cut third", a + b + cut, {}, [](const auto& m) {
                     ASSERT_EQ(m.size(), 2u);
                     EXPECT_EQ(std::get<Status>(m[0]).status_text, "Market open");
                     EXPECT_EQ(std::get<Status>(m[1]).status_text, "Market closed");
                     EXPECT_EQ(std::get<Status>(m[1]).exchange_segment, "bse_cm");
                   }});
  }
  out.push_back({"6511 header only", sf::header_frame(6511, 2), {}, [](const auto& m) {
                   ASSERT_EQ(m.size(), 1u);
                   // The extra parentheses keep the preprocessor from splitting the macro argument
                   // at the commas inside the braces.
                   EXPECT_EQ(std::get<Status>(m[0]), (Status{"nse_fo", "", 1, "Market open"}));
                 }});
  // The skipped frame must still be stepped over by its full length, or the status behind it would
  // not be found.
  out.push_back({"level 2 skipped, next decoded",
                 sf::blank_frame(160, 7208, 1, 2) + sf::header_frame(6521, 1),
                 {},
                 [](const auto& m) {
                   ASSERT_EQ(m.size(), 1u);
                   EXPECT_EQ(std::get<Status>(m[0]).status_code, 2);
                 }});
  // Level 4 yields one bid and one ask whatever the counts say: row 0 is the bid at 100 / 100 =
  // 1.0 and row 1 the ask at 101 / 100 = 1.01.
  out.push_back(
      {"level 4 with counts 7", sf::quote_frame(quote(4, 7, 7, 4)), {}, [](const auto& m) {
         ASSERT_EQ(m.size(), 1u);
         const auto& q = std::get<Quote>(m[0]);
         ASSERT_EQ(q.bids.size(), 1u);
         ASSERT_EQ(q.asks.size(), 1u);
         EXPECT_EQ(q.bids[0], (SFeedDepthLevel{10, 1.0, 0}));
         EXPECT_EQ(q.asks[0], (SFeedDepthLevel{11, 1.01, 1}));
       }});
  // Bids are filled first. Five are announced but three rows exist, so all three become bids and
  // no row remains for the asks.
  out.push_back({"level 8 announcing 5 and 5 with 3",
                 sf::quote_frame(quote(8, 5, 5, 3)),
                 {},
                 [](const auto& m) {
                   ASSERT_EQ(m.size(), 1u);
                   const auto& q = std::get<Quote>(m[0]);
                   EXPECT_EQ(q.level, 8);
                   EXPECT_EQ(q.bids.size(), 3u);
                   EXPECT_EQ(q.asks.size(), 0u);
                 }});
  // Asks start right after the announced bids, at row 2, so the third ask is row 4 with quantity
  // 10 + 4 = 14.
  out.push_back({"level 16 with 2 bids and 3 asks",
                 sf::quote_frame(quote(16, 2, 3, 5)),
                 {},
                 [](const auto& m) {
                   const auto& q = std::get<Quote>(m.at(0));
                   EXPECT_EQ(q.bids.size(), 2u);
                   ASSERT_EQ(q.asks.size(), 3u);
                   EXPECT_EQ(q.asks[2].quantity, 14);
                 }});
  // One byte under the minimum gives no message at all, not a quote with some fields left blank.
  out.push_back({"quote shorter than 144",
                 sf::quote_frame(quote(4, 1, 1, 0)).substr(0, 143),
                 {},
                 count_is(0)});
  {
    // A segment without a name is shown as its number, read as a signed byte: 11 stays "11", 200
    // becomes 200 - 256 = -56 and 255 becomes -1.
    std::string frames = sf::header_frame(6511, 8) + sf::header_frame(6511, 11) +
                         sf::header_frame(6511, 200) + sf::header_frame(6511, 255);
    out.push_back({"segment names", frames, {}, [](const auto& m) {
                     ASSERT_EQ(m.size(), 4u);
                     EXPECT_EQ(std::get<Status>(m[0]).exchange_segment, "bse_co");
                     EXPECT_EQ(std::get<Status>(m[1]).exchange_segment, "11");
                     EXPECT_EQ(std::get<Status>(m[2]).exchange_segment, "-56");
                     EXPECT_EQ(std::get<Status>(m[3]).exchange_segment, "-1");
                   }});
  }
  {
    sf::RawBrief b;
    b.segment = 2;
    b.token = 7;
    b.ltp = 250;
    // A negative time must come through unchanged, neither clamped nor rejected.
    b.last_trade_time = -5;
    out.push_back({"ltp 250 without divisor", sf::brief_frame(b), {}, [](const auto& m) {
                     EXPECT_EQ(std::get<Brief>(m.at(0)), (Brief{"nse_fo", "7", 2.5, -5}));
                   }});
    // The map is keyed by segment, and this brief is on segment 2, so 250 / 10 = 25.0.
    out.push_back({"ltp 250 with divisor 10", sf::brief_frame(b), {{2, 10}}, [](const auto& m) {
                     EXPECT_EQ(std::get<Brief>(m.at(0)).ltp, 25.0);
                   }});
    // An entry for segment 1 must not touch segment 2, which falls back to 250 / 100 = 2.5.
    out.push_back({"divisor of another segment", sf::brief_frame(b), {{1, 10}}, [](const auto& m) {
                     EXPECT_EQ(std::get<Brief>(m.at(0)).ltp, 2.5);
                   }});
    // A zero divisor is used as given instead of being replaced by the default; the floating-point
    // division then yields infinity.
    out.push_back({"divisor 0 passes infinity", sf::brief_frame(b), {{2, 0}}, [](const auto& m) {
                     EXPECT_TRUE(std::isinf(std::get<Brief>(m.at(0)).ltp));
                   }});
    out.push_back({"brief shorter than 54", sf::brief_frame(b).substr(0, 53), {}, count_is(0)});
  }
  {
    sf::RawIndex x;
    x.token = 26000;
    x.ltp = 250;
    x.close = 300;
    // The percentage is carried in hundredths, so -1234 decodes to -12.34. The expected change
    // equals ltp less close: 2.5 - 3.0 = -0.5.
    x.change_percent = -1234;
    x.name = "  Nifty 50 ";
    out.push_back({"index change and percent", sf::index_frame(x), {}, [](const auto& m) {
                     const auto& i = std::get<Index>(m.at(0));
                     EXPECT_EQ(i.change, -0.5);
                     EXPECT_EQ(i.change_percent, -12.34);
                     EXPECT_EQ(i.name, "Nifty 50");
                     EXPECT_EQ(i.token, "26000");
                   }});
    out.push_back({"index shorter than 87", sf::index_frame(x).substr(0, 86), {}, count_is(0)});
  }
  // The explicit size 5 keeps the zero bytes in the string. Code 13 takes its text from the frame,
  // ending at the first zero byte, whereas code 8 below ignores the frame's text.
  out.push_back({"status 13 with AB",
                 sf::status_frame(1, 13, std::string("AB\0\0\0", 5)),
                 {},
                 [](const auto& m) {
                   EXPECT_EQ(std::get<Status>(m.at(0)), (Status{"nse_cm", "", 13, "AB"}));
                 }});
  out.push_back({"status 8 from the table", sf::status_frame(1, 8, "XXXXX"), {}, [](const auto& m) {
                   EXPECT_EQ(std::get<Status>(m.at(0)).status_text,
                             "Continuous trading closed, closing auction starting soon");
                 }});
  // The status frame behind it accounts for the single message, which shows that a dropped record
  // does not end the walk through the buffer.
  out.push_back({"all-zero indicative close dropped",
                 sf::indicative_close_frame({1, 5, 0, 0, 0}) + sf::header_frame(6511, 1),
                 {},
                 count_is(1)});
  // One non-zero value among the last three is enough to keep the record, even with a price of 0.
  out.push_back(
      {"indicative close with an extra kept",
       sf::indicative_close_frame({1, 5, 0, 0, 9}),
       {},
       [](const auto& m) {
         EXPECT_EQ(std::get<IndicativeClose>(m.at(0)), (IndicativeClose{"nse_cm", "5", 0.0, 0, 9}));
       }});
  return out;
}

TEST(SFeedDecodeTest, EdgeCases) {
  for (auto& c : cases()) {
    // Names the case in any failure message, since the checks all report from shared code.
    SCOPED_TRACE(c.name);
    c.check(decode(c.bytes, c.divisors));
  }
}

// Most numbers differ from one another, so a field read from a neighbour's offset shows up as a
// wrong value.
TEST(SFeedDecodeTest, QuoteFieldsFromTheirOffsets) {
  sf::RawQuote q = quote(4, 1, 1, 2);
  q.volume = -3;
  q.last_trade_time = -1;
  q.open = 1;
  q.close = 2;
  q.high = 3;
  q.low = 4;
  q.ltp = 5;
  q.average_trade_price = 6;
  q.change_percent = -250;
  // Above the signed 32-bit maximum of 2147483647, so reading it as signed would turn it negative.
  q.open_interest = 4000000000u;
  q.change = -7;
  // Divisor 1 leaves prices equal to their raw values. The percentage ignores the divisor: -250
  // still becomes -2.5.
  const auto m = decode(sf::quote_frame(q), {{2, 1}});
  const auto& got = std::get<Quote>(m.at(0));
  EXPECT_EQ(got.exchange_segment, "nse_fo");
  EXPECT_EQ(got.token, "35001");
  EXPECT_EQ(got.volume, -3);
  EXPECT_EQ(got.last_trade_time, -1);
  EXPECT_EQ((std::array{got.open, got.close, got.high, got.low, got.ltp, got.average_trade_price}),
            (std::array{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  EXPECT_EQ(got.change_percent, -2.5);
  EXPECT_EQ(got.open_interest, 4000000000u);
  EXPECT_EQ(got.change, -7.0);
}

TEST(SFeedDecodeTest, FixedText) {
  // Text stops at the first zero byte, and trimming covers the no-break space (C2 A0) too. Invalid
  // UTF-8 becomes U+FFFD (EF BF BD), with one mark for the whole truncated sequence E2 82. The
  // literals around "b" are split because b is a hex digit and would otherwise join the escape
  // before it.
  const std::pair<std::string, std::string> table[] = {
      {std::string("AB\0CD", 5), "AB"},
      {"\xC2\xA0 x \t", "x"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (auto& [in, want] : table) EXPECT_EQ(kotak_fixed_text(as_bytes(in)), want) << in;
}

// The published packets decode to the values of their decoded forms.
TEST(SFeedDecodeTest, PublishedPackets) {
  const PriceDivisors d = {{1, 100}};
  {
    const auto want = foundation::json::parse(testing::fakes::kotak::fixture("sfeed_index.json"));
    ASSERT_TRUE(want);
    const auto m = decode(sf::fixture_packet("sfeed_index.packet"), d);
    ASSERT_EQ(m.size(), 1u);
    const auto& i = std::get<Index>(m[0]);
    EXPECT_EQ(i.exchange_segment, (*want)["header"]["exchange_segment"]);
    EXPECT_EQ(i.token, (*want)["token"]);
    EXPECT_EQ(i.name, (*want)["name"]);
    // Spelling out std::pair once fixes the element type for the braced entries after it. Each
    // name doubles as the key looked up in the expected JSON.
    for (auto [field, v] : {std::pair{"open", i.open},
                            {"close", i.close},
                            {"high", i.high},
                            {"low", i.low},
                            {"ltp", i.ltp},
                            {"change", i.change},
                            {"change_percent", i.change_percent}}) {
      EXPECT_EQ(v, (*want)[field].get<double>()) << field;
    }
    EXPECT_EQ(i.timestamp, (*want)["timestamp"].get<std::int64_t>());
  }
  {
    const auto want =
        foundation::json::parse(testing::fakes::kotak::fixture("sfeed_touchline_l4.json"));
    ASSERT_TRUE(want);
    const auto m = decode(sf::fixture_packet("sfeed_touchline_l4.packet"), d);
    ASSERT_EQ(m.size(), 1u);
    const auto& q = std::get<Quote>(m[0]);
    EXPECT_EQ(q.token, (*want)["token"]);
    EXPECT_EQ(q.level, 4);
    for (auto [field, v] : {std::pair{"open", q.open},
                            {"close", q.close},
                            {"high", q.high},
                            {"low", q.low},
                            {"ltp", q.ltp},
                            {"average_trade_price", q.average_trade_price},
                            {"change_percent", q.change_percent},
                            {"change", q.change}}) {
      // Allows a difference of a few units in the last place, unlike the exact comparison used for
      // the index.
      EXPECT_DOUBLE_EQ(v, (*want)[field].get<double>()) << field;
    }
    EXPECT_EQ(q.volume, (*want)["volume"].get<std::int64_t>());
    EXPECT_EQ(q.last_trade_time, (*want)["last_trade_time"].get<std::int64_t>());
    EXPECT_EQ(q.open_interest, (*want)["open_interest"].get<std::uint32_t>());
    ASSERT_EQ(q.bids.size(), 1u);
    ASSERT_EQ(q.asks.size(), 1u);
    EXPECT_EQ(q.bids[0], (SFeedDepthLevel{100, 1500.0, 5}));
    EXPECT_EQ(q.asks[0], (SFeedDepthLevel{101, 1501.0, 6}));
  }
  {
    const auto m = decode(sf::fixture_packet("sfeed_market_open.packet"), d);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::get<Status>(m[0]), (Status{"nse_cm", "", 1, "Market open"}));
  }
}

// Random bytes, random lengths and garbled real frames: the decoder reads only inside the
// buffer (the sanitizer run checks that) and everything it yields lies within the message.
TEST(SFeedDecodeTest, RandomInputNeverReadsPastTheBuffer) {
  // The fixed seed makes each run produce the same inputs, so a failing round can be reproduced.
  std::mt19937_64 rng(20260807);
  const std::string seeds[] = {sf::fixture_packet("sfeed_touchline_l4.packet"),
                               sf::fixture_packet("sfeed_index.packet"),
                               sf::quote_frame(quote(16, 3, 3, 6)), sf::status_frame(1, 13, "AB"),
                               sf::indicative_close_frame({1, 1, 1, 1, 1})};
  std::size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    // Even rounds use pure noise, every second one of them with a believable length in front. Odd
    // rounds damage two joined real frames, which gets past the early checks far more often.
    if (round % 2 == 0) {
      bytes.resize(rng() % 400);
      for (auto& ch : bytes) ch = static_cast<char>(rng());
      if (bytes.size() >= 2 && round % 4 == 0) {  // plausible lengths reach the record steps
        const auto len = static_cast<std::uint16_t>(rng() % (bytes.size() + 1));
        // The length is written low byte first: 300 is 0x012C, stored as 2C 01.
        bytes[0] = static_cast<char>(len & 0xFF);
        bytes[1] = static_cast<char>(len >> 8);
      }
    } else {
      bytes = seeds[rng() % std::size(seeds)] + seeds[rng() % std::size(seeds)];
      for (int flips = 0; flips < 4; ++flips)
        bytes[rng() % bytes.size()] ^= static_cast<char>(rng());
      // Cuts at a random point. The + 1 lets the full length survive as well.
      bytes.resize(rng() % (bytes.size() + 1));
    }
    // Copy into an exactly sized heap buffer so that any read past it is a sanitizer fault.
    auto buf = std::make_unique<std::byte[]>(bytes.size());
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    // Segment 2 gets divisor 0 so that infinite prices are exercised here too.
    const auto m = kotak_decode_sfeed_frames({buf.get(), bytes.size()}, {{1, 100}, {2, 0}});
    // A frame takes at least 9 bytes, so a 100-byte buffer can hold no more than 11 messages.
    EXPECT_LE(m.size(), bytes.size() / 9);
    decoded += m.size();
  }
  // Without this the test would also pass if the decoder rejected everything.
  EXPECT_GT(decoded, 0u);
}

TEST(KotakCandleTest, JsonForm) {
  // The values are positional: timestamp, open, high, low, close, volume. JSON has no NaN or
  // infinity, so both are written as null while the key stays present.
  KotakCandle c{1700000000000, 1.5, 2.0, 1.0, 1.75, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(
      foundation::json::write(kotak_candle_to_json(c)),
      R"({"close":1.75,"high":2.0,"low":1.0,"open":1.5,"timestamp":1700000000000,"volume":null})");
  // Giving volume a finite value shows that the null came from the value and not from the field.
  c.volume = 10.0;
  c.high = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      foundation::json::write(kotak_candle_to_json(c)),
      R"({"close":1.75,"high":null,"low":1.0,"open":1.5,"timestamp":1700000000000,"volume":10.0})");
}

}  // namespace
