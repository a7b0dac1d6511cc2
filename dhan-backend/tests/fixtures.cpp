#include "dhan-backend/tests/fixtures.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace dhan_backend::tests {

nlohmann::json fixture_json(std::string_view name) {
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

}  // namespace dhan_backend::tests
