// fyers_backend::lib json_text: the text the Fyers readers take of a JSON value.
//
// Thread safety: pure.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace fyers_backend::lib {

// A number as its JSON number text (an integer as digits, a float as the writer writes it:
// 75.0, 0.05), a string unchanged, anything else (null, a boolean, an array, an object, or no
// value at all: nullptr) the empty text.
[[nodiscard]] std::string fyers_json_text(const nlohmann::json* value);

}  // namespace fyers_backend::lib
