// The broker's published samples in tests/data, read for the tests.
#pragma once

#include "dhan-backend/src/catalog/catalog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace dhan_backend::tests {

// The sample `name` parsed with the house reader; fails the test when it does not read.
[[nodiscard]] nlohmann::json fixture_json(std::string_view name);

// `text` parsed with the house reader; fails the test when it does not read.
[[nodiscard]] nlohmann::json parse_json(std::string_view text);

// A NIFTY call of the catalog: NSE_FNO security 35000 (token 536905912), expiring 2027-01-28 at
// strike 23000, lot 75, tick 0.05, underlying security 13, freeze 1800.
[[nodiscard]] catalog::Instrument sample_option();

// `sample_option` as another NSE_FNO contract: security `security` (token 536870912 + security),
// `option`, `strike`, `expiry`, symbol "NIFTY-<expiry>-<option>-<security>".
[[nodiscard]] catalog::Instrument option_contract(std::uint32_t security, std::string option,
                                                  double strike, std::string expiry = "2027-01-28");

// An NSE index record (segment IDX_I) whose token and security are `security`.
[[nodiscard]] catalog::Instrument index_instrument(std::uint32_t security, std::string name);

// HDFCBANK on NSE_EQ: security 1333, token 268435456 + 1333.
[[nodiscard]] catalog::Instrument equity_instrument();

}  // namespace dhan_backend::tests
