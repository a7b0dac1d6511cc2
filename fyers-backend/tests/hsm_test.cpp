// The HSM codec: request frames and their limits, topic names, and the decoder over frames built
// by the fake socket's writer; the codec's tables against Fyers' SDK tables.
#include "fyers-backend/src/wire/hsm.h"

#include "foundation/src/bytes/bytes.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/fyers/hsm_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

namespace hsm = testing::fakes::fyers::hsm;
using broker_core::market::DepthLevel;
using broker_core::market::TickMode;
using fyers_backend::market::Instrument;
using fyers_backend::wire::decode_hsm_frame;
using fyers_backend::wire::HsmDecoder;
using fyers_backend::wire::HsmField;
using fyers_backend::wire::HsmFrameOutcome;
using fyers_backend::wire::HsmSubscriptionKind;
using fyers_backend::wire::HsmSubscriptions;
using hsm::RawValues;

// The span only borrows the string's storage. A frame built inside the decode call lives until
// that full expression ends, which is long enough for the call but not for a span kept afterwards.
std::span<const std::byte> bytes(const std::string& s) {
  return foundation::bytes::as_bytes(s);
}

std::string hex(std::string_view s) {
  std::string out;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Reading each byte as unsigned char keeps 0xFF at 255. Where plain char is signed, the shift
  // would give a negative index into the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A file that cannot be opened leaves the text empty, and the parser throws on empty input, so a
// missing fixture fails the test instead of passing as an empty table.
nlohmann::json fixture(const std::string& name) {
  std::ifstream in(std::string(HZ_FYERS_FIXTURES_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Folds the result into one string, empty on success, so a table of cases can hold accepted and
// refused frames alike. The decoder is taken by reference, so what a frame leaves in it is there
// for the next call.
std::string error_of(HsmDecoder& d, const std::string& frame, const HsmSubscriptions& subs) {
  auto r = decode_hsm_frame(d, bytes(frame), subs);
  return r ? std::string() : r.error();
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(HsmEncode, RequestLayoutAndFieldlessFrame) {
  // The first two bytes are a big-endian length that counts what follows them: type 1, field count
  // 1, then id 1 + length 2 + value for each field. Here that is 2 + 5 + 3 = 10, or 0A. An empty
  // value still takes its three header bytes.
  const HsmField fields[] = {{1, "ab"}, {7, ""}};
  EXPECT_EQ(hex(*fyers_backend::wire::encode_hsm_request(9, fields)),
            "00 0A 09 02 01 00 02 61 62 07 00 00");
  EXPECT_EQ(hex(*fyers_backend::wire::encode_hsm_request(2, {})), "00 02 02 00");
}

TEST(HsmEncode, Limits) {
  // The field count travels in a single byte, so 255 fields is the most a frame can announce.
  const std::vector<HsmField> many(256, HsmField{1, "x"});
  EXPECT_EQ(fyers_backend::wire::encode_hsm_request(1, many).error(), "Too many HSM fields");
  const std::vector<HsmField> most(255, HsmField{1, "x"});
  EXPECT_TRUE(fyers_backend::wire::encode_hsm_request(1, most));

  // A value's length has two bytes, so 65,535 is the longest value. One more is refused for the
  // field itself, before the size of the frame comes into it.
  const std::string big(65'536, 'x');
  const HsmField too_long[] = {{1, big}};
  EXPECT_EQ(fyers_backend::wire::encode_hsm_request(1, too_long).error(), "HSM field too long");

  // Two values that fit alone but not together: 2 + 3 + 65,535 + 3 + 1 > 65,535.
  const std::string largest(65'535, 'x');
  const HsmField frame_too_long[] = {{1, largest}, {2, "y"}};
  EXPECT_EQ(fyers_backend::wire::encode_hsm_request(1, frame_too_long).error(),
            "HSM frame too long");
  // Type, count and the field header take 5 bytes, so this value brings the counted length to
  // exactly 65,535. The encoded string is two bytes longer because the length bytes do not count
  // themselves.
  const std::string fits(65'535 - 5, 'x');
  const HsmField just_fits[] = {{1, fits}};
  EXPECT_EQ(fyers_backend::wire::encode_hsm_request(1, just_fits)->size(), 65'537U);
}

TEST(HsmEncode, LoginModeAckAndHeartbeat) {
  const auto login = fyers_backend::wire::hsm_login_request("key");
  ASSERT_TRUE(login);
  // Length 1F is 31: type and count 2, the three-byte key field 6, two one-byte fields 4 each, and
  // a twelve-byte field 15.
  EXPECT_EQ(hex(*login),
            "00 1F 01 04 01 00 03 6B 65 79 02 00 01 50 03 00 01 01 04 00 0C 47 77 70 75 77 75 41 "
            "6E 70 6B 6D 63");
  // Unlike the other requests, the expected length bytes are zero although 17 bytes follow them.
  // The comparison pins that form byte for byte.
  EXPECT_EQ(hex(fyers_backend::wire::hsm_mode_request()),
            "00 00 0C 02 01 00 08 00 00 00 00 00 00 08 00 02 00 01 46");
  // The message number goes out as four bytes, highest first. A number with four different bytes
  // would show a swapped order, and the length is 2 + 3 + 4 = 9.
  EXPECT_EQ(hex(fyers_backend::wire::hsm_ack_request(0x01020304)),
            "00 09 03 01 01 00 04 01 02 03 04");
  EXPECT_EQ(hex(fyers_backend::wire::kHsmHeartbeat), "00 01 0B");
}

TEST(HsmEncode, SubscriptionFrames) {
  const std::vector<std::string> topics = {"ab", "c"};
  // The topic list is a two-byte count, then one length byte and the text for each topic: 2 + (1 +
  // 2) + (1 + 1) = 7 bytes. The last argument, 10, shows up only in the frame's length, so that
  // length is 47 while just 16 bytes follow it.
  const auto sub =
      fyers_backend::wire::hsm_subscription_request(topics, HsmSubscriptionKind::Subscribe, 10);
  ASSERT_TRUE(sub);
  // Length 7 + 30 + 10 = 47, type 4, two fields: the topic list and the channel byte.
  EXPECT_EQ(hex(*sub), "00 2F 04 02 01 00 07 00 02 02 61 62 01 63 02 00 01 0B");
  // Only the type byte differs from the subscribe frame, 05 for 04. The length is worked out the
  // same way.
  const auto unsub =
      fyers_backend::wire::hsm_subscription_request(topics, HsmSubscriptionKind::Unsubscribe, 10);
  EXPECT_EQ(hex(*unsub), "00 2F 05 02 01 00 07 00 02 02 61 62 01 63 02 00 01 0B");

  // Each topic's length is one byte, so 255 characters is the longest name that can be written.
  const std::vector<std::string> long_topic = {std::string(256, 't')};
  EXPECT_EQ(
      fyers_backend::wire::hsm_subscription_request(long_topic, HsmSubscriptionKind::Subscribe, 1)
          .error(),
      "HSM topic too long");
  // The topic count has two bytes, so 65,536 does not fit. These topics would also make a list of
  // 2 + 65,536 * 2 = 131,074 bytes, so the count has to be tested before the size of the list for
  // this message to appear.
  const std::vector<std::string> many(65'536, "t");
  EXPECT_EQ(fyers_backend::wire::hsm_subscription_request(many, HsmSubscriptionKind::Subscribe, 1)
                .error(),
            "Too many HSM topics");
  // A topic list of 2 + 1 + 9 = 12 bytes: 12 + 30 + 65,493 = 65,535 fits, one more does not.
  const std::vector<std::string> nine = {"abcdefghi"};
  EXPECT_TRUE(
      fyers_backend::wire::hsm_subscription_request(nine, HsmSubscriptionKind::Subscribe, 65'493));
  EXPECT_EQ(
      fyers_backend::wire::hsm_subscription_request(nine, HsmSubscriptionKind::Subscribe, 65'494)
          .error(),
      "HSM subscription too large");
  // A topic list longer than a field may be is the encoder's refusal.
  const std::vector<std::string> wide(300, std::string(255, 'w'));
  // The list here takes 2 + 300 * 256 = 76,802 bytes. It would break the subscription's total as
  // well, so the message shows that the field is encoded before that total is tested.
  EXPECT_EQ(fyers_backend::wire::hsm_subscription_request(wide, HsmSubscriptionKind::Subscribe, 1)
                .error(),
            "HSM field too long");
}

// ---------------------------------------------------------------------------------------------
// Topic names

Instrument with_token(std::string segment, std::string fy_token) {
  Instrument r;
  r.segment = std::move(segment);
  r.fy_token = std::move(fy_token);
  return r;
}

TEST(HsmTopic, StockAndDepthTopics) {
  // The token reads as a four-character prefix, six characters that are skipped, and the feed
  // token: 1011, 250127, 43210. The prefix gives the feed segment, here nse_fo.
  const Instrument option = with_token("NSE_FO", "101125012743210");
  const auto topic = fyers_backend::wire::fyers_feed_topic(option, nullptr);
  ASSERT_TRUE(topic);
  EXPECT_EQ(*topic, "sf|nse_fo|43210");
  EXPECT_EQ(fyers_backend::wire::fyers_depth_topic(*topic), "dp|nse_fo|43210");
  // An index topic has no depth counterpart, so the answer is an empty optional and not an error.
  EXPECT_EQ(fyers_backend::wire::fyers_depth_topic("if|nse_cm|Nifty 50"), std::nullopt);

  struct Case {
    std::string segment, fy_token, expected;
  };
  // The first token is exactly ten characters long, so nothing is left for the feed token. "101"
  // is shorter than a prefix, while 9999 is a whole prefix that the segment table lacks. In the
  // NSE_CM case the leading zeros belong to the skipped part, and 2885 remains.
  const Case cases[] = {
      {"NSE_FO", "1011250127", "Invalid Fyers feed token"},
      {"NSE_FO", "101", "Fyers token prefix missing"},
      {"NSE_FO", "", "Fyers token prefix missing"},
      {"NSE_FO", "9999250127432", "Unknown Fyers feed segment"},
      {"IDX_I", "101", "Fyers token prefix missing"},
      {"NSE_CM", "10100000002885", "sf|nse_cm|2885"},
      {"MCX_COM", "11202501271234", "sf|mcx_fo|1234"},
  };
  for (const Case& c : cases) {
    const auto r =
        fyers_backend::wire::fyers_feed_topic(with_token(c.segment, c.fy_token), nullptr);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.fy_token;
  }
}

TEST(HsmTopic, IndexNamesFromMappingOrTable) {
  Instrument nifty = with_token("IDX_I", "101000000026000");
  nifty.symbol = "NSE:NIFTY50-INDEX";
  nifty.underlying = "NIFTY";
  EXPECT_EQ(*fyers_backend::wire::fyers_feed_topic(nifty, nullptr), "if|nse_cm|Nifty 50");

  // The mapping is keyed by the full symbol, and its name wins over the built-in one: the same
  // instrument gave "Nifty 50" just above.
  const fyers_backend::wire::HsmIndexNames mapping = {{"NSE:NIFTY50-INDEX", "NIFTY 50 MAPPED"}};
  EXPECT_EQ(*fyers_backend::wire::fyers_feed_topic(nifty, &mapping), "if|nse_cm|NIFTY 50 MAPPED");

  // A mapping is passed here but does not hold this symbol, so the lookup falls back to the
  // built-in name. A partial mapping therefore does not hide the indices it leaves out.
  Instrument sensex = with_token("IDX_I", "121000000001");
  sensex.symbol = "BSE:SENSEX-INDEX";
  sensex.underlying = "SENSEX";
  EXPECT_EQ(*fyers_backend::wire::fyers_feed_topic(sensex, &mapping), "if|bse_cm|SENSEX");

  // Neither source knows this index, so no topic is made up from its symbol or its number. The
  // caller gets an error until a mapping names it.
  Instrument other = with_token("IDX_I", "101000000099999");
  other.symbol = "NSE:NIFTYINDIAMFG-INDEX";
  other.underlying = "NIFTYINDIAMFG";
  EXPECT_EQ(fyers_backend::wire::fyers_feed_topic(other, nullptr).error(),
            "Index feed mapping unavailable");
  // The broker's own mapping file names it.
  fyers_backend::wire::HsmIndexNames published;
  // The parsed file needs a name of its own: items() refers to the object it is called on, and a
  // temporary could be gone before the loop reads it.
  const nlohmann::json mapping_file = fixture("index_hsm_mapping.json");
  for (const auto& [symbol, name] : mapping_file.items()) {
    published.emplace(symbol, name.get<std::string>());
  }
  EXPECT_EQ(*fyers_backend::wire::fyers_feed_topic(other, &published), "if|nse_cm|NIFTY INDIA MFG");
}

TEST(HsmTopic, SegmentTableIsTheSdks) {
  const nlohmann::json published = fixture("hsm_exchange_segments.json");
  const auto table = fyers_backend::wire::hsm_segment_table();
  // Equal sizes turn the one-way check below into a two-way one. If every prefix of the table is
  // in the published file and the table repeats none, the file holds nothing more.
  ASSERT_EQ(table.size(), published.size());
  for (const auto& [prefix, name] : table) {
    ASSERT_TRUE(published.contains(std::string(prefix))) << prefix;
    EXPECT_EQ(published[std::string(prefix)].get<std::string>(), name);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

const HsmSubscriptions& no_topics() {
  // A function-local static, so the returned reference stays valid for the whole run.
  static const HsmSubscriptions empty;
  return empty;
}

TEST(HsmDecode, FrameSizeAndLength) {
  HsmDecoder d;
  struct Case {
    std::string frame, expected;
  };
  // The frames are built with an explicit length because they start with a zero byte, where a
  // plain literal would end. A frame needs at least three bytes, two of length and one of type.
  // The length is compared before the body is parsed, so a cut control frame reports a mismatch
  // and not a truncation.
  const Case cases[] = {
      {std::string("\x00\x01\x0B", 3), ""},
      {std::string("\x00\x01\x0B\xFF", 4), "Fyers HSM frame length mismatch"},
      {std::string("\x00\x01", 2), "Invalid Fyers HSM frame size"},
      {"", "Invalid Fyers HSM frame size"},
      {std::string("\x00\x01\x06", 3), "Truncated Fyers HSM frame"},
      {std::string("\x00\x01\x01", 3), "Truncated Fyers HSM frame"},
      {std::string("\x00\x01\x02", 3), "Unknown Fyers HSM response"},
      {std::string("\x00\x02\x09\x00", 4), "Unknown Fyers HSM response"},
      {hsm::control_frame(7, {{3, "x"}}), ""},
      {hsm::control_frame(8, {}), ""},
      {hsm::control_frame(7, {{3, "x"}}).substr(0, 6), "Fyers HSM frame length mismatch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(d, c.frame, no_topics()), c.expected) << hex(c.frame);
  // Over the cap, whatever the length field says.
  std::string huge(1'000'001, '\0');
  // The length bytes of this frame are zero and do not match either. Getting the size message
  // shows that the cap is tested first.
  EXPECT_EQ(error_of(d, huge, no_topics()), "Invalid Fyers HSM frame size");

  const auto empty =
      decode_hsm_frame(d, bytes(std::string(fyers_backend::wire::kHsmHeartbeat)), no_topics());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ticks.empty());
  EXPECT_FALSE(empty->ack_due || empty->login_accepted || empty->subscribed ||
               empty->subscription_acknowledged || empty->mode_acknowledged);
}

TEST(HsmDecode, LoginAnswerSetsTheAcknowledgementInterval) {
  const std::string login = hsm::login_answer("K", 5);
  // Length 0D is 13: type and count 2, the one-byte answer in field 1 takes 4, and the interval in
  // field 2, a four-byte big-endian number, takes 7.
  EXPECT_EQ(hex(login), "00 0D 01 02 01 00 01 4B 02 00 04 00 00 00 05");
  HsmDecoder d;
  const auto r = decode_hsm_frame(d, bytes(login), no_topics());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->login_accepted);
  EXPECT_FALSE(r->subscribed || r->mode_acknowledged);
  EXPECT_EQ(d.ack_interval(), 5U);

  // Every fifth data frame falls due, with its own message number; a frame of no records counts.
  for (std::uint32_t n = 1; n <= 10; ++n) {
    const auto data = decode_hsm_frame(d, bytes(hsm::data_frame(100 + n, {})), no_topics());
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->ticks.empty());
    // Falling due at both 5 and 10 shows that the count starts again after each acknowledgement is
    // handed out, without the caller resetting anything.
    if (n % 5 == 0) {
      EXPECT_EQ(data->ack_due, 100 + n);
    } else {
      EXPECT_FALSE(data->ack_due) << n;
    }
  }

  // Another answer is refused, but the interval it carried is kept.
  HsmDecoder refused;
  EXPECT_EQ(error_of(refused, hsm::login_answer("N", 5), no_topics()),
            "Fyers socket authentication, mode or subscription rejected");
  EXPECT_EQ(refused.ack_interval(), 5U);
}

TEST(HsmDecode, ControlAnswers) {
  struct Case {
    std::string frame, expected;
    // The refused cases leave these flags out, so they are false, and the loop goes on to the next
    // case before reading them.
    bool login, subscribed, acknowledged, mode;
  };
  const std::string rejected = "Fyers socket authentication, mode or subscription rejected";
  const std::string plan =
      "Fyers socket subscription/plan limit rejected. Reduce subscriptions or check your Fyers "
      "plan.";
  // Type 4 both subscribes and acknowledges, type 5 only acknowledges, and type 12 answers the
  // mode request. Type 51 is a refusal whatever its fields say, even "K" or none. In the two raw
  // frames the outer length is right but the inside is not: one field claims five bytes and has
  // one, and the other frame announces two fields and carries one.
  const Case cases[] = {
      {hsm::control_frame(4, {{1, "K"}}), "", false, true, true, false},
      {hsm::control_frame(5, {{1, "K"}}), "", false, false, true, false},
      {hsm::control_frame(12, {{1, "K"}}), "", false, false, false, true},
      {hsm::control_frame(12, {{1, "N"}, {1, "K"}}), "", false, false, false, true},  // last wins
      {hsm::control_frame(12, {{1, "K"}, {1, "N"}}), rejected},
      {hsm::control_frame(4, {}), rejected},
      {hsm::control_frame(4, {{1, "KK"}}), rejected},
      {hsm::control_frame(1, {{2, std::string("\0\0\0\5", 4)}}), rejected},
      {hsm::control_frame(51, {{1, "K"}}), plan},
      {hsm::control_frame(51, {}), plan},
      {hsm::control_frame(4, {{1, "K"}}).substr(0, 7), "Fyers HSM frame length mismatch"},
      {hsm::raw_frame(4, std::string("\x01\x01\x00\x05K", 5)), "Truncated Fyers HSM frame"},
      {hsm::raw_frame(4, std::string("\x02\x01\x00\x01K", 5)), "Truncated Fyers HSM frame"},
  };
  for (const Case& c : cases) {
    // A fresh decoder for each case, so an interval or topic left by one frame cannot affect the
    // next.
    HsmDecoder d;
    const auto r = decode_hsm_frame(d, bytes(c.frame), no_topics());
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << hex(c.frame);
    if (!r) continue;
    EXPECT_EQ(r->login_accepted, c.login) << hex(c.frame);
    EXPECT_EQ(r->subscribed, c.subscribed) << hex(c.frame);
    EXPECT_EQ(r->subscription_acknowledged, c.acknowledged) << hex(c.frame);
    EXPECT_EQ(r->mode_acknowledged, c.mode) << hex(c.frame);
  }
  // Bytes after the last field are not examined; a field 2 of another size is no interval.
  HsmDecoder d;
  std::string login = hsm::control_frame(1, {{1, "K"}, {2, "abc"}});
  EXPECT_TRUE(decode_hsm_frame(d, bytes(login), no_topics()));
  EXPECT_EQ(d.ack_interval(), 0U);
}

// The smallest 32-bit value. The deltas further down put it at position 0, ahead of the volume at
// position 1.
constexpr std::int32_t kNo = std::numeric_limits<std::int32_t>::min();

// Positions 0 to 20, all absent but the last price. That is just long enough to reach the previous
// close at 20, the highest stock position the tests read.
RawValues stock_values(std::int32_t ltp) {
  RawValues v(21, std::nullopt);
  v[0] = ltp;
  return v;
}

TEST(HsmDecode, SnapshotThenDeltaScalesAndKeepsValues) {
  // Subscriptions map a topic's name to the instrument token its ticks will carry. The wire knows
  // the topic by the number in its snapshot, 3 here.
  const HsmSubscriptions subs({{"sf|nse_cm|2885", 77}});
  HsmDecoder d;
  RawValues snap = stock_values(12345);
  snap[1] = 1000;  // volume
  // The record's last two arguments are the price scale, a multiplier and a number of decimals.
  // Prices are divided by multiplier * 10^decimals, so 12345 / (1 * 100) = 123.45, while the
  // volume is taken as it is.
  const auto first = decode_hsm_frame(
      d, bytes(hsm::data_frame(1, {hsm::snapshot_record(3, "sf|nse_cm|2885", snap, 1, 2)})), subs);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ticks.size(), 1U);
  EXPECT_EQ(first->ticks[0].instrument_token, 77U);
  EXPECT_DOUBLE_EQ(first->ticks[0].last_price, 123.45);
  EXPECT_EQ(first->ticks[0].volume, 1000U);
  EXPECT_TRUE(first->ticks[0].tradable);
  EXPECT_EQ(first->ticks[0].mode, TickMode::Full);

  // A delta with only position 1: no last price in this tick, the new volume.
  const auto second = decode_hsm_frame(
      d, bytes(hsm::data_frame(2, {hsm::delta_record(3, {std::nullopt, 2500})})), subs);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->ticks.size(), 1U);
  // The last price is not filled in from the snapshot's 12345, so 0.0 here means that this update
  // brought no price. Volume works the other way: the third tick reports 2500 though its delta has
  // no position 1.
  EXPECT_EQ(second->ticks[0].last_price, 0.0);
  EXPECT_EQ(second->ticks[0].volume, 2500U);

  // A delta carrying position 0 carries the last price again; the volume kept its value.
  const auto third =
      decode_hsm_frame(d, bytes(hsm::data_frame(3, {hsm::delta_record(3, {12400})})), subs);
  ASSERT_TRUE(third);
  // A delta carries no scale of its own. The one from the topic's snapshot still applies, so 12400
  // / 100 = 124.0.
  EXPECT_DOUBLE_EQ(third->ticks[0].last_price, 124.0);
  EXPECT_EQ(third->ticks[0].volume, 2500U);
  ASSERT_NE(d.topic(3), nullptr);
  EXPECT_EQ(d.topic(3)->name, "sf|nse_cm|2885");
}

TEST(HsmDecode, StockFieldsAndBestQuotes) {
  const HsmSubscriptions subs({{"sf|nse_fo|43210", 9}});
  RawValues v(23, std::nullopt);
  // With a multiplier of 100 and no decimals, a price at position p reads p + 1 and a quantity
  // reads 100 * (p + 1). The average price at 11 is 12.0 and the open interest at 12 is 1300, so a
  // swapped position or a wrongly scaled field shows at once.
  for (std::int32_t i = 0; i < 23; ++i) v[i] = 100 * (i + 1);
  v[5] = -1;  // a negative best ask quantity: no sell entry
  HsmDecoder d;
  const auto r = decode_hsm_frame(
      d, bytes(hsm::data_frame(1, {hsm::snapshot_record(1, "sf|nse_fo|43210", v, 100, 0)})), subs);
  ASSERT_TRUE(r);
  const auto& t = r->ticks.at(0);
  EXPECT_DOUBLE_EQ(t.last_price, 1.0);
  EXPECT_EQ(t.volume, 200U);
  EXPECT_EQ(t.last_trade_time, 300U);
  EXPECT_EQ(t.exchange_timestamp, 400U);
  EXPECT_EQ(t.last_quantity, 900U);
  EXPECT_EQ(t.total_buy, 1000U);
  EXPECT_EQ(t.total_sell, 1100U);
  EXPECT_DOUBLE_EQ(*t.average_price, 12.0);
  EXPECT_EQ(t.oi, 1300U);
  EXPECT_DOUBLE_EQ(*t.low, 14.0);
  EXPECT_DOUBLE_EQ(*t.high, 15.0);
  EXPECT_DOUBLE_EQ(*t.open, 20.0);
  EXPECT_DOUBLE_EQ(*t.close, 21.0);
  EXPECT_FALSE(t.price_change || t.oi_high || t.oi_low);
  ASSERT_EQ(t.buy.size(), 1U);
  // The best bid joins the quantity at position 4, unscaled, with the price at position 6: 500 and
  // 700 / 100 = 7.0. Stock topics carry no order count, so it is 0.
  EXPECT_EQ(t.buy[0], (DepthLevel{500, 7.0, 0}));
  EXPECT_TRUE(t.sell.empty());

  // Seven present values: a best bid (positions 4 and 6) and no ask (no position 7).
  RawValues seven = {1, 2, 3, 4, 5, 6, 7};
  const auto few = decode_hsm_frame(
      d, bytes(hsm::data_frame(2, {hsm::snapshot_record(1, "sf|nse_fo|43210", seven, 1, 0)})),
      subs);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->ticks.at(0).buy.size(), 1U);
  EXPECT_EQ(few->ticks.at(0).sell.size(), 0U);
  // The earlier snapshot of the same topic number had set the open price. Its absence now shows
  // that a new snapshot replaces the stored values and does not merge with them.
  EXPECT_FALSE(few->ticks.at(0).open);
}

TEST(HsmDecode, IndexSnapshot) {
  const HsmSubscriptions subs({{"if|nse_cm|Nifty 50", 5}});
  HsmDecoder d;
  // Index topics have their own order: last price, previous close, time, high, low, open. Position
  // 1 is thus a price here and a volume on a stock topic, and only the time at position 2 escapes
  // the division by 100.
  const RawValues v = {2250000, 2240000, 1700000000, 2260000, 2230000, 2245000};
  const auto r = decode_hsm_frame(
      d, bytes(hsm::data_frame(1, {hsm::snapshot_record(2, "if|nse_cm|Nifty 50", v, 1, 2)})), subs);
  ASSERT_TRUE(r);
  const auto& t = r->ticks.at(0);
  EXPECT_FALSE(t.tradable);
  EXPECT_EQ(t.mode, TickMode::Full);
  EXPECT_DOUBLE_EQ(t.last_price, 22500.0);
  EXPECT_DOUBLE_EQ(*t.close, 22400.0);
  EXPECT_EQ(t.exchange_timestamp, 1700000000U);
  EXPECT_DOUBLE_EQ(*t.high, 22600.0);
  EXPECT_DOUBLE_EQ(*t.low, 22300.0);
  EXPECT_DOUBLE_EQ(*t.open, 22450.0);
  EXPECT_FALSE(t.volume);
  EXPECT_TRUE(t.buy.empty());
}

TEST(HsmDecode, DepthSnapshotLevelsAndOrderCounts) {
  const HsmSubscriptions subs({{"dp|nse_fo|43210", 9}});
  // Six groups of five: bid prices, ask prices, bid quantities, ask quantities, bid orders and ask
  // orders. Level j is found at offset j in each group.
  RawValues v(30, std::nullopt);
  for (int j = 0; j < 5; ++j) {
    v[j] = 1000 - j;      // bid prices
    v[5 + j] = 1001 + j;  // ask prices
    v[10 + j] = 10 * (j + 1);
    v[15 + j] = 20 * (j + 1);
    v[20 + j] = j + 1;
    v[25 + j] = j + 2;
  }
  v[12] = std::nullopt;  // level 2 bid quantity absent
  v[20] = 70000;         // clamped
  v[21] = -3;            // negative: 0
  v[26] = std::nullopt;  // absent order count: 0
  HsmDecoder d;
  const auto r = decode_hsm_frame(
      d, bytes(hsm::data_frame(1, {hsm::snapshot_record(4, "dp|nse_fo|43210", v, 100, 0)})), subs);
  ASSERT_TRUE(r);
  const auto& t = r->ticks.at(0);
  EXPECT_EQ(t.mode, TickMode::Depth);
  EXPECT_EQ(broker_core::market::tick_json(t)["mode"], "depth");
  EXPECT_EQ(t.last_price, 0.0);
  // A level without a quantity is dropped and those behind it move up, while a level without an
  // order count stays and reports 0. An entry's index is therefore not always its level on the
  // wire.
  ASSERT_EQ(t.buy.size(), 4U);
  EXPECT_EQ(t.buy[0], (DepthLevel{10, 10.0, 65535}));
  EXPECT_EQ(t.buy[1], (DepthLevel{20, 9.99, 0}));
  EXPECT_EQ(t.buy[2], (DepthLevel{40, 9.97, 4}));  // level 3: level 2 skipped, not padded
  ASSERT_EQ(t.sell.size(), 5U);
  EXPECT_EQ(t.sell[1], (DepthLevel{40, 10.02, 0}));
  // The last ask level draws on positions 9, 19 and 29: 1005 / 100 = 10.05, quantity 100 and 6
  // orders.
  EXPECT_EQ(t.sell[4], (DepthLevel{100, 10.05, 6}));
}

TEST(HsmDecode, RecordErrors) {
  const std::string sf = "sf|nse_cm|1";
  const std::string no_texts;  // cut before the three texts
  struct Case {
    std::string records;
    // The count written into the frame, given apart from the records so that the two can disagree.
    std::uint16_t count;
    std::string expected;
  };
  const std::string good = hsm::snapshot_record(1, sf, {1, 2});
  // The first byte of a record is its update mode, which the "X" case overwrites. Up to 64 values
  // are allowed, the multiplier may not be 0, and at most 8 decimals are accepted. A snapshot must
  // end in three length-prefixed texts: the bytes 01 C0 00 00 give one that is not valid UTF-8 and
  // two empty ones, while 00 00 gives only two texts.
  const Case cases[] = {
      {good, 1, ""},
      {good + good, 1, "Trailing bytes in Fyers HSM frame"},
      {good, 2, "Truncated Fyers HSM frame"},
      {"", 10'001, "Invalid Fyers HSM record count"},
      {"X" + good.substr(1), 1, "Unsupported Fyers market update mode"},
      {"S", 1, "Truncated Fyers HSM frame"},
      {hsm::delta_record(9, {1}), 1, "Fyers delta arrived before topic snapshot"},
      {good + hsm::delta_record(1, {1, 2, 3}), 2, "Fyers delta field count exceeds snapshot"},
      {good + hsm::delta_record(1, {1, 2}).substr(0, 8), 2, "Truncated Fyers HSM frame"},
      {hsm::snapshot_record(1, "xx|nse_cm|1", {1}), 1, "Unknown Fyers HSM topic"},
      {hsm::snapshot_record(1, "sf", {1}), 1, "Unknown Fyers HSM topic"},
      {hsm::snapshot_record(1, "sf|\xFF", {1}), 1, "Invalid HSM topic encoding"},
      {hsm::snapshot_record(1, sf, {1}, 1, 0, std::string("\x01\xC0\x00\x00", 4)), 1,
       "Invalid HSM topic encoding"},
      {hsm::snapshot_record(1, sf, RawValues(65, 1)), 1, "Invalid HSM field count"},
      {hsm::snapshot_record(1, sf, RawValues(64, 1)), 1, ""},
      {hsm::snapshot_record(1, sf, {1}, 0, 2), 1, "Invalid Fyers price scale"},
      {hsm::snapshot_record(1, sf, {1}, 1, 9), 1, "Invalid Fyers price scale"},
      {hsm::snapshot_record(1, sf, {1}, 1, 8), 1, ""},
      {hsm::snapshot_record(1, sf, {1}, 1, 0, std::string("\x00\x00", 2)), 1,
       "Truncated Fyers HSM frame"},
  };
  for (const Case& c : cases) {
    HsmDecoder d;
    // Nothing is subscribed, yet every record is still checked in full. The new decoder for each
    // case means no topic stored earlier can satisfy a delta.
    EXPECT_EQ(error_of(d, hsm::data_frame(1, c.count, c.records), no_topics()), c.expected)
        << hex(c.records);
  }
}

TEST(HsmDecode, FailedFrameKeepsEarlierRecordsAndTheCounter) {
  const HsmSubscriptions subs({{"sf|nse_cm|1", 1}});
  HsmDecoder d;
  ASSERT_TRUE(decode_hsm_frame(d, bytes(hsm::login_answer("K", 2)), subs));
  ASSERT_TRUE(decode_hsm_frame(d, bytes(hsm::data_frame(1, {})), subs));
  EXPECT_EQ(d.frames_since_ack(), 1U);
  // The first record is valid and the second names a topic never seen. The frame fails as a whole,
  // but the first record's values are already stored and are not rolled back.
  const std::string frame = hsm::data_frame(
      2, {hsm::snapshot_record(1, "sf|nse_cm|1", {500}), hsm::delta_record(2, {1})});
  EXPECT_EQ(error_of(d, frame, subs), "Fyers delta arrived before topic snapshot");
  EXPECT_EQ(d.frames_since_ack(), 1U);
  ASSERT_NE(d.topic(1), nullptr);
  EXPECT_EQ(d.topic(1)->value(0), 500);

  // A cut delta changes nothing of its topic.
  const std::string cut = hsm::data_frame(3, 1, hsm::delta_record(1, {600, 7}).substr(0, 8));
  // The delta announces two values against the snapshot's one. That is tested before any value is
  // read, so this message wins although the record is also cut short.
  EXPECT_EQ(error_of(d, cut, subs), "Fyers delta field count exceeds snapshot");
  const std::string cut_values = hsm::data_frame(3, 1, hsm::delta_record(1, {600}).substr(0, 6));
  EXPECT_EQ(error_of(d, cut_values, subs), "Truncated Fyers HSM frame");
  // The record cut inside its only value did not store 600 or part of it. A delta's values reach
  // the topic only once they have all been read.
  EXPECT_EQ(d.topic(1)->value(0), 500);
  // The interval is 2. Message 1 counted and the three failed frames did not, so this is the
  // second good frame and falls due with its own number, 4.
  const auto next = decode_hsm_frame(d, bytes(hsm::data_frame(4, {})), subs);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ack_due, 4U);
}

TEST(HsmDecode, UnsubscribedTopicsAndReplacedMaps) {
  HsmDecoder d;
  // The snapshot's topic is not in this map, so it gives no tick, but the decoder must still
  // remember it. A later delta carries only the number 7 and could not be tied to a name
  // otherwise.
  const HsmSubscriptions none({{"sf|nse_cm|other", 4}});
  const auto snap = decode_hsm_frame(
      d, bytes(hsm::data_frame(1, {hsm::snapshot_record(7, "sf|nse_cm|1", {100, 5})})), none);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->ticks.empty());
  const auto delta =
      decode_hsm_frame(d, bytes(hsm::data_frame(2, {hsm::delta_record(7, {kNo, 6})})), none);
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->ticks.empty());

  // Handed a map that names the topic, the next delta gives its tick; another map without it
  // stops them again.
  const HsmSubscriptions now({{"sf|nse_cm|1", 11}});
  // The name behind number 7 is looked up in the map passed with this very frame. No token is kept
  // from the snapshot, so swapping maps takes effect at once and needs no new snapshot.
  const auto after =
      decode_hsm_frame(d, bytes(hsm::data_frame(3, {hsm::delta_record(7, {kNo, 8})})), now);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->ticks.size(), 1U);
  EXPECT_EQ(after->ticks[0].instrument_token, 11U);
  EXPECT_EQ(after->ticks[0].volume, 8U);
  const auto stopped =
      decode_hsm_frame(d, bytes(hsm::data_frame(4, {hsm::delta_record(7, {9})})), none);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ticks.empty());
}

TEST(HsmDecode, ReusedOutcomeIsResetEachFrame) {
  const HsmSubscriptions subs({{"sf|nse_cm|1", 1}});
  HsmDecoder d;
  HsmFrameOutcome out;
  const std::string frame = hsm::data_frame(1, {hsm::snapshot_record(1, "sf|nse_cm|1", {100})});
  ASSERT_TRUE(fyers_backend::wire::decode_hsm_frame_into(d, bytes(frame), subs, out));
  EXPECT_EQ(out.ticks.size(), 1U);
  ASSERT_TRUE(fyers_backend::wire::decode_hsm_frame_into(
      d, bytes(hsm::control_frame(4, {{1, "K"}})), subs, out));
  EXPECT_TRUE(out.ticks.empty());
  EXPECT_TRUE(out.subscribed);
  // The outcome is cleared before the frame's size is tested. A caller that reuses it after a
  // failure does not see the flags of the previous frame.
  EXPECT_FALSE(
      fyers_backend::wire::decode_hsm_frame_into(d, bytes(std::string("\x00\x01", 2)), subs, out));
  EXPECT_FALSE(out.subscribed);
}

// The positions the decoder reads are the ones the broker's SDK names.
TEST(HsmDecode, FieldPositionsAreTheSdks) {
  const nlohmann::json order = fixture("hsm_field_order.json");
  const auto& data = order["data_val"];
  // Positions 15 to 18 are not in this list, so the SDK's names for them are not compared.
  const std::pair<int, const char*> stock[] = {{0, "ltp"},
                                               {1, "vol_traded_today"},
                                               {2, "last_traded_time"},
                                               {3, "exch_feed_time"},
                                               {4, "bid_size"},
                                               {5, "ask_size"},
                                               {6, "bid_price"},
                                               {7, "ask_price"},
                                               {8, "last_traded_qty"},
                                               {9, "tot_buy_qty"},
                                               {10, "tot_sell_qty"},
                                               {11, "avg_trade_price"},
                                               {12, "OI"},
                                               {13, "low_price"},
                                               {14, "high_price"},
                                               {19, "open_price"},
                                               {20, "prev_close_price"}};
  for (const auto& [at, name] : stock) EXPECT_EQ(data.at(at), name) << at;
  const auto& index = order["index_val"];
  const std::pair<int, const char*> idx[] = {
      {0, "ltp"},        {1, "prev_close_price"}, {2, "exch_feed_time"},
      {3, "high_price"}, {4, "low_price"},        {5, "open_price"}};
  for (const auto& [at, name] : idx) EXPECT_EQ(index.at(at), name) << at;
  const auto& depth = order["depthvalue"];
  // The SDK numbers its levels from 1 and the positions start at 0, so bid_price1 is at 0 and
  // ask_order5 at 29.
  for (int j = 0; j < 5; ++j) {
    const std::string level = std::to_string(j + 1);
    EXPECT_EQ(depth.at(j), "bid_price" + level);
    EXPECT_EQ(depth.at(5 + j), "ask_price" + level);
    EXPECT_EQ(depth.at(10 + j), "bid_size" + level);
    EXPECT_EQ(depth.at(15 + j), "ask_size" + level);
    EXPECT_EQ(depth.at(20 + j), "bid_order" + level);
    EXPECT_EQ(depth.at(25 + j), "ask_order" + level);
  }

  // And a snapshot carrying each value at its SDK position lands in the field of that name.
  const HsmSubscriptions subs({{"sf|nse_cm|1", 1}});
  HsmDecoder d;
  // The last two names of the SDK's list get no value in this snapshot.
  RawValues v(data.size() - 2, std::nullopt);
  // Each position holds its own index plus one and the scale is 1, so a number in the tick tells
  // which position it came from: the volume at 1 must read 2 and the open at 19 must read 20.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i + 1);
  const auto r = decode_hsm_frame(
      d, bytes(hsm::data_frame(1, {hsm::snapshot_record(1, "sf|nse_cm|1", v, 1, 0)})), subs);
  ASSERT_TRUE(r);
  const nlohmann::ordered_json t = broker_core::market::tick_json(r->ticks.at(0));
  // Turns an SDK name into the value stored at its position. A name that is not in the list gives
  // -1, which no position holds, so the comparison fails instead of matching by chance.
  auto at = [&](const char* sdk_name) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] == sdk_name) return static_cast<double>(i + 1);
    }
    return -1.0;
  };
  EXPECT_EQ(t["volume"].get<double>(), at("vol_traded_today"));
  EXPECT_EQ(t["oi"].get<double>(), at("OI"));
  EXPECT_EQ(t["open"].get<double>(), at("open_price"));
  EXPECT_EQ(t["close"].get<double>(), at("prev_close_price"));
  EXPECT_EQ(t["total_sell"].get<double>(), at("tot_sell_qty"));
}

}  // namespace
