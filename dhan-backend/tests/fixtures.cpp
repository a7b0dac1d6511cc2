/*
 * Supplies the tests with parsed JSON and ready-made catalog instruments. Both JSON readers use
 * the foundation parser and, when it fails, record a test failure and return a null value, so the
 * calling test goes on running. The option builders share one base contract, so a change to its
 * lot, tick or freeze reaches the derived contracts too.
 */
#include "dhan-backend/tests/fixtures.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace dhan_backend::tests {

nlohmann::json fixture_json(std::string_view name) {
  // A file that cannot be opened leaves the text empty, so a wrong name shows up as the parse
  // failure below.
  std::ifstream in(std::string(HZ_DHAN_TEST_DATA_DIR) + "/" + std::string(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = foundation::json::parse(text.str());
  EXPECT_TRUE(parsed.has_value()) << name;
  return parsed ? *parsed : nlohmann::json();
}

nlohmann::json parse_json(std::string_view text) {
  auto v = foundation::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

catalog::Instrument sample_option() {
  catalog::Instrument in;
  // Follows the rule of `option_contract`: 536870912 + 35000 = 536905912.
  in.token = 536905912;
  in.security = 35000;
  in.segment = "NSE_FNO";
  in.exchange = "NFO";
  in.symbol = "NIFTY-Jan2027-23000-CE";
  in.underlying = "NIFTY";
  in.kind = "OPTIDX";
  in.expiry = "2027-01-28";
  in.strike = 23000.0;
  in.option = "CE";
  in.lot = 75;
  in.tick = 0.05;
  in.underlying_security = 13;
  in.freeze = 1800;
  return in;
}

catalog::Instrument option_contract(std::uint32_t security, std::string option, double strike,
                                    std::string expiry) {
  catalog::Instrument in = sample_option();
  in.security = security;
  in.token = 536870912 + security;
  in.option = std::move(option);
  in.strike = strike;
  in.expiry = std::move(expiry);
  // Reads the fields of `in`, because the parameters `option` and `expiry` have been moved from by
  // now.
  in.symbol = "NIFTY-" + *in.expiry + "-" + in.option + "-" + std::to_string(security);
  return in;
}

catalog::Instrument index_instrument(std::uint32_t security, std::string name) {
  catalog::Instrument in;
  in.token = security;
  in.security = security;
  in.segment = "IDX_I";
  in.exchange = "NSE";
  // Copies `name` before the next line moves it away; the two must stay in this order.
  in.symbol = name;
  in.underlying = std::move(name);
  in.kind = "INDEX";
  return in;
}

catalog::Instrument equity_instrument() {
  catalog::Instrument in;
  in.token = 268435456 + 1333;
  in.security = 1333;
  in.segment = "NSE_EQ";
  in.exchange = "NSE";
  in.symbol = "HDFCBANK";
  in.underlying = "HDFCBANK";
  in.kind = "EQUITY";
  return in;
}

}  // namespace dhan_backend::tests
