// fyers_backend::lib json_text: the text the Fyers readers take of a JSON value.
//
// Thread safety: pure.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace fyers_backend::lib {

// foundation's `json_scalar_text` (a string unchanged, an integer as digits, a float as the
// writer writes it: 75.0, 0.05, anything else the empty text), and the empty text for no value
// at all (nullptr).
[[nodiscard]] std::string fyers_json_text(const nlohmann::json* value);

}  // namespace fyers_backend::lib
