// What the fake brokers' programs share in their control routes (/_fake/...): the JSON body of a
// control request, and its query numbers, read leniently (a control route is the tester's, not
// the terminal's, so a missing or unreadable value takes its default).
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/url.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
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

}  // namespace testing::fakes
