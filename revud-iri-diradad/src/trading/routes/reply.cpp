/*
 * Turns the outcome of a Kotak call into an HTTP answer; an error returns first, so the success
 * envelope is only built around a reply that exists.
 */
#include "revud-iri-diradad/src/trading/routes/reply.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace revud_iri_diradad::trading::routes {

foundation::net::Response kotak_data_reply(std::expected<nlohmann::json, KotakError> reply) {
  if (!reply) return error::kotak_error_response(std::move(reply.error()));
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["data"] = std::move(*reply);
  return foundation::net::Response::json(200, body);
}

}  // namespace revud_iri_diradad::trading::routes
