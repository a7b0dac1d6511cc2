// revud_iri_diradad::trading::routes reply: the answer of a route that passes Kotak's reply
// through.
//
// Thread safety: a pure function.
#pragma once

#include "foundation/src/net/http.h"
#include "revud-iri-diradad/src/error/error.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

namespace revud_iri_diradad::trading::routes {

// The log target of the trading routes.
inline constexpr std::string_view kTarget = "revud_iri_diradad::trading::routes";

// 200 {"data": reply, "success": true} with Kotak's reply unchanged, or kotak_error_response of
// the error.
[[nodiscard]] foundation::net::Response kotak_data_reply(
    std::expected<nlohmann::json, KotakError> reply);

}  // namespace revud_iri_diradad::trading::routes
