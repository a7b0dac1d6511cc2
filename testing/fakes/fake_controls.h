// What the fake brokers' programs share in their control routes (/_fake/...): the JSON body of a
// control request, and its query numbers, read leniently (a control route is the tester's, not
// the terminal's, so a missing or unreadable value takes its default); the instants they report,
// in milliseconds of the steady clock (the one a test beside the program reads too), and the
// record of one cancellation as GET /_fake/requests lists it.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/url.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace testing::fakes {

// The request's body when it is a JSON object, else an empty object.
inline nlohmann::json control_body(const foundation::net::Request& r) {
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The whole number of query key `key`, `fallback` when it is missing or not a number.
inline std::int64_t control_query_number(const foundation::net::Request& r, std::string_view key,
                                         std::int64_t fallback = 0) {
  for (const auto& [k, v] : foundation::net::parse_query(r.query().value_or(""))) {
    if (k != key) continue;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : fallback;
  }
  return fallback;
}

// `t` in milliseconds of the steady clock.
inline double steady_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// {"asked_ms", "effective_ms" (null while the cancellation has not taken effect), "order_id"}.
inline nlohmann::json cancellation_record(
    std::string_view order_id, std::chrono::steady_clock::time_point asked,
    std::optional<std::chrono::steady_clock::time_point> effective) {
  return {{"asked_ms", steady_ms(asked)},
          {"effective_ms", effective ? nlohmann::json(steady_ms(*effective)) : nlohmann::json()},
          {"order_id", order_id}};
}

}  // namespace testing::fakes
