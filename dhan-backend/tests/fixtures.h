// The broker's published samples in tests/data, read for the tests.
#pragma once

#include "dhan-backend/src/catalog/catalog.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace dhan_backend::tests {

// The sample `name` parsed with the house reader; fails the test when it does not read.
[[nodiscard]] nlohmann::json fixture_json(std::string_view name);

// `text` parsed with the house reader; fails the test when it does not read.
[[nodiscard]] nlohmann::json parse_json(std::string_view text);

// A NIFTY call of the catalog: NSE_FNO security 35000 (token 536905912), expiring 2027-01-28 at
// strike 23000, lot 75, tick 0.05, underlying security 13, freeze 1800.
[[nodiscard]] catalog::Instrument sample_option();

}  // namespace dhan_backend::tests
