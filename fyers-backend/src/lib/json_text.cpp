#include "fyers-backend/src/lib/json_text.h"

#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

namespace fyers_backend::lib {

std::string fyers_json_text(const nlohmann::json* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case nlohmann::json::value_t::string:
      return value->get_ref<const std::string&>();
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value->get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value->get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return foundation::json::format_float(value->get<double>());
    default:
      return {};
  }
}

}  // namespace fyers_backend::lib
