// Truncated, mutated and random inputs never crash the master reader, the record reader, the HSM
// decoder or the order and position converters, and every failure is one of their texts.
#include "foundation/src/bytes/bytes.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/clock.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/market/symbol_master.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/normalize/positions.h"
#include "fyers-backend/src/wire/hsm.h"
#include "testing/fakes/fyers/hsm_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>

namespace {

// Shared by both readers tested below, the one that builds the catalog and the one that reads
// rows. A new error text in either has to be added here.
const std::set<std::string> kMasterTexts = {"Invalid Fyers JSON symbol master",
                                            "Fyers symbol master must be keyed by symbol",
                                            "Unable to normalize Fyers catalog",
                                            "Incomplete Fyers symbol row",
                                            "Invalid Fyers scrip code",
                                            "Unsupported Fyers segment",
                                            "Invalid Fyers exchange token",
                                            "Invalid Fyers symbol ticker",
                                            "Invalid Fyers lot size",
                                            "Invalid Fyers tick size",
                                            "Invalid Fyers lot/tick metadata",
                                            "Duplicate Fyers instrument identity",
                                            "Fyers catalog is empty",
                                            "Malformed Fyers symbol CSV"};

// Holds two valid rows that write the same fields differently: the index row has its segment and
// tick size as numbers, the option row as text. Mutations can then reach both ways of reading
// them.
const std::string kSeed =
    R"({"NSE:NIFTY50-INDEX":{"fyToken":"101000000026000","minLotSize":0,"tickSize":0.05,)"
    R"("expiryDate":"","exchange":10,"segment":10,"exToken":26000,"underSym":"","optType":"XX",)"
    R"("strikePrice":-1.0,"qtyFreeze":"","tradeStatus":1,"qtyMultiplier":1.0},)"
    R"("NSE:NIFTY26JAN22500CE":{"fyToken":"1011260127","minLotSize":75,"tickSize":"0.05",)"
    R"("expiryDate":"1769508000","exchange":"10","segment":"11","exToken":"43210",)"
    R"("underSym":"NIFTY","optType":"CE","strikePrice":22500,"qtyFreeze":1800,"tradeStatus":1,)"
    R"("qtyMultiplier":1}})";

// Applies one to four edits, each a random byte, a deletion, an inserted JSON character or a cut.
// The generator comes in by reference, so each call continues the same sequence.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  const int n = 1 + static_cast<int>(rng() % 4);
  // The check for empty text must come before the modulo below: a cut at position 0 leaves
  // nothing, and a remainder by zero is undefined.
  for (int k = 0; k < n && !s.empty(); ++k) {
    const std::size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0:
        s[at] = static_cast<char>(byte(rng));
        break;
      case 1:
        s.erase(at, 1);
        break;
      case 2:
        // The literal has 13 characters, and the modulus has to match that count if the set
        // changes. Structural characters reach deeper into the parser than random bytes would.
        s.insert(at, 1, "{}[],:\"0-.e \\"[rng() % 13]);
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

TEST(FyersRandomInput, MasterReaderGivesRecordsOrItsTexts) {
  // A fixed seed repeats the same run. The library's distributions are not specified exactly,
  // though, so another standard library may produce other inputs.
  std::mt19937 rng(20260101);
  // The seed has to be valid by itself; otherwise each mutated copy could fail for the same reason
  // and reach little else.
  ASSERT_TRUE(fyers_backend::market::fyers_parse_symbol_master(kSeed));
  for (int i = 0; i < 4000; ++i) {
    std::string input;
    // One input in ten, 400 of the 4000, is pure noise of 0 to 63 bytes, the empty input included.
    // The rest are edited copies of the seed.
    if (i % 10 == 0) {
      input.resize(rng() % 64);
      for (auto& c : input) c = static_cast<char>(rng());
    } else {
      input = mutate(kSeed, rng);
    }
    auto r = fyers_backend::market::fyers_parse_symbol_master(input);
    // Success is allowed, since an edit may leave valid input. The rule is that a failure carries
    // a known text.
    if (!r) {
      EXPECT_TRUE(kMasterTexts.contains(r.error())) << r.error() << "\n" << input;
    }
    auto rows = fyers_backend::market::fyers_parse_symbol_rows(input);
    if (!rows) {
      EXPECT_TRUE(kMasterTexts.contains(rows.error())) << rows.error();
    }
  }
}

TEST(FyersRandomInput, RecordReaderNeverCrashes) {
  std::mt19937 rng(7);
  // Carries one record as an object with named members and one as a plain array read by position,
  // so both forms are mutated.
  const std::string seed =
      R"([{"token":7,"security":26000,"segment":"IDX_I","exchange":"NSE","symbol":"NSE:X",)"
      R"("underlying":"X","kind":"INDEX","expiry":null,"strike":null,"option":"","lot":1,)"
      R"("tick":0.05,"fy_token":"1","freeze":null,"multiplier":1.0,"active":true},)"
      R"([9,500,"1011","NFO","S","N","OPT","2026-01-27",22500,"CE",75,0.05,"f",1800,2,false]])";
  ASSERT_TRUE(fyers_backend::market::fyers_read_catalog(seed));
  for (int i = 0; i < 4000; ++i) {
    auto r = fyers_backend::market::fyers_read_catalog(mutate(seed, rng));
    if (!r) {
      // Only the beginning of the text is compared, which leaves the reader free to add detail
      // after it.
      EXPECT_TRUE(r.error().starts_with("Invalid Fyers catalog")) << r.error();
    }
  }
}

const std::set<std::string> kHsmTexts = {
    "Invalid Fyers HSM frame size",
    "Fyers HSM frame length mismatch",
    "Unknown Fyers HSM response",
    "Truncated Fyers HSM frame",
    "Fyers socket authentication, mode or subscription rejected",
    "Fyers socket subscription/plan limit rejected. Reduce subscriptions or check your Fyers plan.",
    "Invalid Fyers HSM record count",
    "Trailing bytes in Fyers HSM frame",
    "Unsupported Fyers market update mode",
    "Invalid HSM topic encoding",
    "Unknown Fyers HSM topic",
    "Invalid HSM field count",
    "Invalid Fyers price scale",
    "Fyers delta arrived before topic snapshot",
    "Fyers delta field count exceeds snapshot"};

// One change to a valid frame, mostly a garbled byte; the length field is then set to fit half
// of the time, so that mutations reach past the header.
std::string mutate_frame(std::string s, std::mt19937& rng) {
  // The frame must not be empty, as the remainder by its size would be undefined. The seeds below
  // are all complete frames.
  const std::size_t at = rng() % s.size();
  switch (rng() % 8) {
    case 0:
      s.resize(at);
      break;
    case 1:
      s.erase(at, 1);
      break;
    case 2:
      s.insert(at, 1, static_cast<char>(rng()));
      break;
    default:
      s[at] = static_cast<char>(rng());
      break;
  }
  if (rng() % 2 == 0 && s.size() >= 2) {
    // The length is big-endian and does not count its own two bytes: a frame of 300 bytes stores
    // 298, as 0x01 and 0x2A. Frames left uncorrected test the length check itself.
    const std::size_t length = s.size() - 2;
    s[0] = static_cast<char>((length >> 8) & 0xFF);
    s[1] = static_cast<char>(length & 0xFF);
  }
  return s;
}

TEST(FyersRandomInput, HsmDecoderGivesAnOutcomeOrItsTexts) {
  namespace hsm = testing::fakes::fyers::hsm;
  using fyers_backend::wire::HsmDecoder;
  using fyers_backend::wire::HsmFrameOutcome;
  // Gives the three topics the tokens 1 to 3, the range that decoded ticks are held to further
  // down.
  const fyers_backend::wire::HsmSubscriptions subs(
      {{"sf|nse_fo|43210", 1}, {"if|nse_cm|Nifty 50", 2}, {"dp|nse_fo|43210", 3}});
  hsm::RawValues stock(21), depth(30), index(6);
  for (std::size_t i = 0; i < stock.size(); ++i) stock[i] = static_cast<std::int32_t>(i * 7);
  for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<std::int32_t>(i * 3);
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int32_t>(i + 100);
  const std::string snapshots =
      hsm::data_frame(1, {hsm::snapshot_record(1, "sf|nse_fo|43210", stock, 100, 2),
                          hsm::snapshot_record(2, "if|nse_cm|Nifty 50", index, 1, 2),
                          hsm::snapshot_record(3, "dp|nse_fo|43210", depth, 100, 2)});
  // Order matters in the first pass: the snapshots come before the deltas, which are refused for a
  // topic that has no snapshot yet. The login answer sets the acknowledgement interval to 3.
  const std::vector<std::string> seeds = {
      snapshots,
      hsm::data_frame(2, {hsm::delta_record(1, {5, std::nullopt, 9}), hsm::delta_record(3, depth),
                          hsm::delta_record(2, {1})}),
      hsm::login_answer("K", 3),
      hsm::control_frame(4, {{1, "K"}}),
      hsm::control_frame(51, {{1, "K"}}),
      std::string(fyers_backend::wire::kHsmHeartbeat),
  };

  std::mt19937 rng(20261219);
  // One decoder and one outcome serve the whole run, so mutated frames meet the topics and
  // counters that earlier frames left behind, and leftovers in the outcome would show.
  HsmDecoder d;
  HsmFrameOutcome out;
  for (const std::string& seed : seeds) {
    (void)fyers_backend::wire::decode_hsm_frame_into(d, foundation::bytes::as_bytes(seed), subs,
                                                     out);
  }
  // Confirms that the valid frames took effect, since the return values above are dropped. Without
  // the topics, mutated deltas would mostly stop at the missing snapshot.
  ASSERT_EQ(d.ack_interval(), 3U);
  ASSERT_EQ(d.topic_count(), 3U);
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string& seed = seeds[rng() % seeds.size()];
    std::string input;
    if (i % 16 == 0) {
      input.resize(rng() % 48);
      for (auto& c : input) c = static_cast<char>(rng());
    } else {
      input = mutate_frame(seed, rng);
    }
    // Both counters are read before decoding, to be compared with their values afterwards.
    const std::uint32_t interval = d.ack_interval();
    const std::uint32_t since = d.frames_since_ack();
    // The third byte, right after the length, gives the kind of frame, and 1 is the login answer.
    // Just that kind may change the interval, whether decoding succeeds or not.
    const bool login = input.size() > 2 && input[2] == 1;
    const auto r = fyers_backend::wire::decode_hsm_frame_into(d, foundation::bytes::as_bytes(input),
                                                              subs, out);
    if (!login) {
      EXPECT_EQ(d.ack_interval(), interval);
    }
    if (!r) {
      ++failures;
      EXPECT_TRUE(kHsmTexts.contains(r.error())) << r.error();
      // A refused frame must not count towards the next acknowledgement. The outcome must also
      // come back empty, although the same object held the ticks of an earlier frame.
      EXPECT_EQ(d.frames_since_ack(), since) << r.error();
      EXPECT_TRUE(out.ticks.empty());
      EXPECT_FALSE(out.ack_due);
      continue;
    }
    for (const auto& tick : out.ticks) {
      EXPECT_GE(tick.instrument_token, 1U);
      EXPECT_LE(tick.instrument_token, 3U);
      // Whatever the field count in a damaged frame, a tick carries at most five levels on each
      // side.
      EXPECT_LE(tick.buy.size(), 5U);
      EXPECT_LE(tick.sell.size(), 5U);
    }
  }
  // The mutations reach both outcomes.
  EXPECT_GT(failures, 1000);
  EXPECT_LT(failures, 19000);
}

TEST(FyersRandomInput, ConvertersGiveRecordsOrTheirTexts) {
  using fyers_backend::market::Instrument;
  const std::set<std::string> order_texts = {
      "Fyers order belongs to another account", "Fyers order ID missing",
      "Invalid Fyers whole quantity", "Invalid Fyers order type", "Invalid Fyers order side"};
  const std::set<std::string> position_texts = {
      "Fyers position belongs to another account",
      "Fyers position symbol is absent from current catalog",
      "Invalid Fyers whole quantity",
      "Fyers position cumulative quantities do not match net quantity",
      "Fyers currency conversion rate missing",
      "Invalid Fyers monetary multiplier",
      "Fyers realized P&L missing",
      "Fyers unrealized P&L missing",
      "Fyers open position cost basis is unavailable"};
  Instrument sbin;
  sbin.token = 5;
  sbin.symbol = "NSE:SBIN-EQ";
  sbin.exchange = "NSE";
  // The index is built from this vector, so it is declared first and lives longer than the index.
  const std::vector<Instrument> catalog = {sbin};
  const fyers_backend::normalize::FyersSymbolIndex index(catalog);
  const foundation::runtime::ManualClock clock(foundation::runtime::SystemTime{});
  const std::string order =
      R"({"id":"26011900001","clientId":"XA1","symbol":"NSE:SBIN-EQ","qty":"10","filledQty":2,)"
      R"("remainingQuantity":8,"limitPrice":"101.5","stopPrice":0,"tradedPrice":100.25,)"
      R"("status":6,"type":1,"side":-1,"productType":"INTRADAY","message":"ok","orderTag":"t",)"
      R"("orderValidity":"DAY","orderDateTime":"19-Jan-2026 09:15:01"})";
  // Chosen to pass the converter's rules: 10 bought less 4 sold equals the net 6, and pl 55 with
  // realized 40 stands in for the missing unrealized profit. Some numbers are given as text so
  // that both forms get mutated.
  const std::string position =
      R"({"clientId":"XA1","symbol":"NSE:SBIN-EQ","buyQty":10,"sellQty":"4","netQty":6,)"
      R"("buyAvg":200,"sellAvg":"210","realized_profit":40,"pl":55,"netAvg":190,"avgPrice":0,)"
      R"("crossCurrency":"N","rbiRefRate":1,"qtyMulti_com":1,"productType":"MARGIN"})";
  // Both seeds must convert before they are mutated, or the loop would see little beyond one
  // refusal.
  ASSERT_TRUE(
      fyers_backend::normalize::fyers_normalize_order(nlohmann::json::parse(order), "XA1", index));
  ASSERT_TRUE(fyers_backend::normalize::fyers_normalize_position(nlohmann::json::parse(position),
                                                                 "XA1", index, clock));
  std::mt19937 rng(1912);
  for (int i = 0; i < 6000; ++i) {
    const bool is_order = i % 2 == 0;
    // With exceptions turned off, broken JSON comes back as a discarded value. It is skipped
    // because the converters take parsed json; damage that still parses is what tests them.
    const auto value =
        nlohmann::json::parse(mutate(is_order ? order : position, rng), nullptr, false);
    if (value.is_discarded()) continue;
    if (is_order) {
      const auto r = fyers_backend::normalize::fyers_normalize_order(value, "XA1", index);
      if (r) {
        EXPECT_TRUE(r->contains("order_id"));
      } else {
        EXPECT_TRUE(order_texts.contains(r.error())) << r.error();
      }
    } else {
      const auto r = fyers_backend::normalize::fyers_normalize_position(value, "XA1", index, clock);
      if (r) {
        // A converted position has the same 22 members however odd its input was, so a value that
        // cannot be worked out is written as null rather than left out.
        EXPECT_EQ(r->size(), 22U);
      } else {
        EXPECT_TRUE(position_texts.contains(r.error())) << r.error();
      }
    }
  }
}

}  // namespace
