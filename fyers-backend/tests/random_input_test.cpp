// Truncated, mutated and random inputs never crash the master reader or the record reader, and
// every failure is one of their texts.
#include "foundation/src/json/json.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/market/symbol_master.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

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

const std::string kSeed =
    R"({"NSE:NIFTY50-INDEX":{"fyToken":"101000000026000","minLotSize":0,"tickSize":0.05,)"
    R"("expiryDate":"","exchange":10,"segment":10,"exToken":26000,"underSym":"","optType":"XX",)"
    R"("strikePrice":-1.0,"qtyFreeze":"","tradeStatus":1,"qtyMultiplier":1.0},)"
    R"("NSE:NIFTY26JAN22500CE":{"fyToken":"1011260127","minLotSize":75,"tickSize":"0.05",)"
    R"("expiryDate":"1769508000","exchange":"10","segment":"11","exToken":"43210",)"
    R"("underSym":"NIFTY","optType":"CE","strikePrice":22500,"qtyFreeze":1800,"tradeStatus":1,)"
    R"("qtyMultiplier":1}})";

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  const int n = 1 + static_cast<int>(rng() % 4);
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
  std::mt19937 rng(20260101);
  ASSERT_TRUE(fyers_backend::market::fyers_parse_symbol_master(kSeed));
  for (int i = 0; i < 4000; ++i) {
    std::string input;
    if (i % 10 == 0) {
      input.resize(rng() % 64);
      for (auto& c : input) c = static_cast<char>(rng());
    } else {
      input = mutate(kSeed, rng);
    }
    auto r = fyers_backend::market::fyers_parse_symbol_master(input);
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
  const std::string seed =
      R"([{"token":7,"security":26000,"segment":"IDX_I","exchange":"NSE","symbol":"NSE:X",)"
      R"("underlying":"X","kind":"INDEX","expiry":null,"strike":null,"option":"","lot":1,)"
      R"("tick":0.05,"fy_token":"1","freeze":null,"multiplier":1.0,"active":true},)"
      R"([9,500,"1011","NFO","S","N","OPT","2026-01-27",22500,"CE",75,0.05,"f",1800,2,false]])";
  ASSERT_TRUE(fyers_backend::market::fyers_read_catalog(seed));
  for (int i = 0; i < 4000; ++i) {
    auto r = fyers_backend::market::fyers_read_catalog(mutate(seed, rng));
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("Invalid Fyers catalog")) << r.error();
    }
  }
}

}  // namespace
