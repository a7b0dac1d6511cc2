// app::automation JSON equality: whether two saved rule values are the same, as the engine
// compares rules, limits and price-subscription lists.
//
// Same kind and same value: texts byte for byte; arrays element by element; objects member by
// member whatever their order, a missing member equal to null. Numbers are equal only in the
// same representation: two integers of equal value (signed or unsigned), or two floats whose
// values are equal; NaN never equals anything and an integer never equals a float, so 1 and
// 1.0 differ (nlohmann's own operator== calls them equal).
//
// Thread safety: a pure function.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace app::automation {

[[nodiscard]] bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace app::automation
