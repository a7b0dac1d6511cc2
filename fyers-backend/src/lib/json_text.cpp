/*
 * Gives a possibly absent JSON value its text, so callers need no null check.
 */
#include "fyers-backend/src/lib/json_text.h"

#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

namespace fyers_backend::lib {

std::string fyers_json_text(const nlohmann::json* value) {
  return value != nullptr ? foundation::json::json_scalar_text(*value) : std::string();
}

}  // namespace fyers_backend::lib
