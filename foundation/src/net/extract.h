// foundation/net extractors: typed reading of a request's query string and JSON body, with the
// plain-text refusals every route answers before its handler runs:
//   400 "Failed to deserialize query string: " + the query reader's message
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: " + the JSON reader's message
//   422 "Failed to deserialize the JSON body into the target type: " + the decoder's message
//
// Query records: the query is parsed with form rules (url.h `parse_query`); keys that are not
// fields are ignored; a field given twice ("duplicate field `x`"), a required field missing
// ("missing field `x`") or a value that does not read is refused. Values read as: text as is;
// integers in decimal with an optional sign ("invalid digit found in string", "number too large
// to fit in target type", "number too small to fit in target type", "cannot parse integer from
// empty string"); floats ("invalid float literal"); booleans `true`/`false` ("provided string was
// not `true` or `false`"); or through a caller's function.
//
// JSON bodies: the content type must be application/json or a `+json` type (parameters such as
// charset allowed, case-insensitive); the body is read and decoded with foundation/json.
//
// Thread safety: every function is pure.
#pragma once

#include "foundation/src/json/decode.h"
#include "foundation/src/net/http.h"

#include <array>
#include <charconv>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace foundation::net {

// --- query records

template <class T>
using QueryParseFn = std::expected<T, std::string> (*)(std::string_view text);

struct QueryField {
  enum class Presence { Required, Defaulted, Optional };
  using Assign = std::expected<void, std::string> (*)(std::string_view text, void* target,
                                                      void (*fn)());
  std::string_view name;
  Presence presence = Presence::Required;
  void* target = nullptr;
  Assign assign = nullptr;
  void (*fn)() = nullptr;
};

namespace detail {
[[nodiscard]] std::expected<std::int64_t, std::string> parse_query_signed(std::string_view s,
                                                                          std::int64_t min,
                                                                          std::int64_t max);
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_query_unsigned(std::string_view s,
                                                                             std::uint64_t max);
[[nodiscard]] std::expected<double, std::string> parse_query_float(std::string_view s);
[[nodiscard]] std::expected<bool, std::string> parse_query_bool(std::string_view s);
}  // namespace detail

// How a query value of type T is read (specialise for other types, or pass a function).
template <class T>
[[nodiscard]] std::expected<T, std::string> parse_query_value(std::string_view s) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(s);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::parse_query_bool(s);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = detail::parse_query_signed(s, std::numeric_limits<T>::min(),
                                        std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = detail::parse_query_unsigned(s, std::numeric_limits<T>::max());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = detail::parse_query_float(s);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else {
    static_assert(sizeof(T) == 0, "no query reader for this type: pass a parse function");
  }
}

namespace detail {
template <class T>
std::expected<void, std::string> query_assign(std::string_view s, void* target, void (*fn)()) {
  auto r = fn ? reinterpret_cast<QueryParseFn<T>>(fn)(s) : parse_query_value<T>(s);
  if (!r) return std::unexpected(std::move(r.error()));
  *static_cast<T*>(target) = std::move(*r);
  return {};
}
template <class T>
std::expected<void, std::string> query_assign_optional(std::string_view s, void* target,
                                                       void (*fn)()) {
  auto r = fn ? reinterpret_cast<QueryParseFn<T>>(fn)(s) : parse_query_value<T>(s);
  if (!r) return std::unexpected(std::move(r.error()));
  *static_cast<std::optional<T>*>(target) = std::move(*r);
  return {};
}
}  // namespace detail

// Field makers; `target` must outlive the read_query call.
template <class T>
[[nodiscard]] QueryField query_required(std::string_view name, T& target,
                                        QueryParseFn<T> parse = nullptr) {
  return {name, QueryField::Presence::Required, &target, &detail::query_assign<T>,
          reinterpret_cast<void (*)()>(parse)};
}
template <class T>
[[nodiscard]] QueryField query_defaulted(std::string_view name, T& target,
                                         QueryParseFn<T> parse = nullptr) {
  return {name, QueryField::Presence::Defaulted, &target, &detail::query_assign<T>,
          reinterpret_cast<void (*)()>(parse)};
}
template <class T>
[[nodiscard]] QueryField query_optional(std::string_view name, std::optional<T>& target,
                                        QueryParseFn<T> parse = nullptr) {
  return {name, QueryField::Presence::Optional, &target, &detail::query_assign_optional<T>,
          reinterpret_cast<void (*)()>(parse)};
}

// Reads `query` (without '?'; nullopt reads as empty) into the fields. Yields the reader's
// message on refusal (see the top).
[[nodiscard]] std::expected<void, std::string> read_query(std::optional<std::string_view> query,
                                                          std::span<const QueryField> fields);
template <class... F>
[[nodiscard]] std::expected<void, std::string> read_query(std::optional<std::string_view> query,
                                                          F... fields) {
  std::array<QueryField, sizeof...(F)> specs{static_cast<QueryField>(fields)...};
  return read_query(query, std::span<const QueryField>(specs));
}

// 400 "Failed to deserialize query string: " + message.
[[nodiscard]] Response query_rejection(std::string_view message);

// Reads the request's query into the fields, or yields the 400 refusal to return.
template <class... F>
[[nodiscard]] std::expected<void, Response> query_from(const Request& req, F... fields) {
  auto r = read_query(req.query(), fields...);
  if (!r) return std::unexpected(query_rejection(r.error()));
  return {};
}

// --- JSON bodies

// True when the request declares JSON content (see the top).
[[nodiscard]] bool has_json_content_type(const Request& req);
// 415 "Expected request with `Content-Type: application/json`".
[[nodiscard]] Response json_content_type_rejection();
// The 400 (malformed JSON) or 422 (does not fit the type) refusal for a decoding error.
[[nodiscard]] Response json_rejection(const json::DecodeError& error);

// The body decoded as T (with `decode`, Decoder<T> by default), or the refusal to return.
template <class T>
[[nodiscard]] std::expected<T, Response> json_body(const Request& req,
                                                   json::DecodeFn<T> decode =
                                                       &json::Decoder<T>::decode) {
  if (!has_json_content_type(req)) return std::unexpected(json_content_type_rejection());
  auto r = json::decode<T>(req.body, decode);
  if (!r) return std::unexpected(json_rejection(r.error()));
  return std::move(*r);
}

}  // namespace foundation::net
