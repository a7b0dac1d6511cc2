// Readers of single members of a parsed value, for code that picks a few members out of a
// document by hand (a broker's reply, a socket message) instead of decoding a record (decode.h).
//
// Every reader takes any value: one that is not an object has no members, so it reads like an
// object without the member. A missing member, a null one and one of another kind all read as
// absent; none of the readers converts between kinds (a string of digits is not an integer, an
// integer is not a string). A returned pointer views `object` and stays valid while `object` is
// neither changed nor destroyed.
//
// Thread safety: every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace foundation::json {

// Member `key` of `object`, of any kind, null included; nullptr when `object` is not an object or
// has no member `key`.
[[nodiscard]] const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// Several members of `object` in one walk, for a reader that takes many members of each record of
// a long list: `keys` in strictly ascending byte order (the order an object keeps its members
// in), `found` as long; found[i] is what find_member(object, keys[i]) gives.
// The place of `key` in such a list of keys, as a constant: a reader that looks its members up by
// `member_index(kKeys, "name")` cannot read a member its list lacks (it does not compile).
template <std::size_t N>
consteval std::size_t member_index(const std::array<std::string_view, N>& keys,
                                   std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  throw "a member the reader does not list";
}

void find_members(const nlohmann::json& object, std::span<const std::string_view> keys,
                  std::span<const nlohmann::json*> found);

// Adds member `key`, which `object` (an object, or null, which becomes one) does not have yet,
// with `value`. Written in ascending order of their names, members go in without a search, so a
// record written member by member in that order costs one comparison a member. A key that is
// present already keeps its value.
void append_member(nlohmann::json& object, std::string_view key, nlohmann::json value);

// Whether `value` is present and the boolean true (a member find_member gave, say).
[[nodiscard]] bool is_true(const nlohmann::json* value);

// The text of member `key` when it is a string, the empty string included; nullptr when it is
// missing, null or of another kind.
[[nodiscard]] const std::string* string_member(const nlohmann::json& object, std::string_view key);

// As string_member, but an empty string reads as absent too (for identifiers, where "" means
// none).
[[nodiscard]] const std::string* non_empty_string_member(const nlohmann::json& object,
                                                         std::string_view key);

// A copy of the text of member `key` when it is a string; `fallback` when it is missing, null or
// of another kind.
[[nodiscard]] std::string string_member_or(const nlohmann::json& object, std::string_view key,
                                           std::string_view fallback = {});

// Member `key` when it is an integer that fits in a std::int64_t (the reader gives non-negative
// integers the unsigned kind; both are read); nullopt when it is missing, null, a float, a
// boolean, a string, or an unsigned integer above INT64_MAX.
[[nodiscard]] std::optional<std::int64_t> integer_member(const nlohmann::json& object,
                                                         std::string_view key);

// `value` itself when it is an integer that fits in a std::int64_t (either integer kind); nullopt
// for anything else (integer_member reads a member with it).
[[nodiscard]] std::optional<std::int64_t> integer_value(const nlohmann::json& value);
[[nodiscard]] std::optional<std::int64_t> integer_value(const nlohmann::ordered_json& value);

// Lenient readers of broker replies, which write one field as a number in one reply and as a
// string in the next. Unlike the readers above, these convert between kinds.

// Any value as a finite double, never failing: a number as a double; a string read as a decimal
// floating-point text (optional sign, digits, point, exponent; no spaces), 0.0 when it does not
// read; 0.0 for any result that is not finite, and for booleans, arrays, objects and null.
[[nodiscard]] double json_finite_number(const nlohmann::json& value);

// A scalar as text: a string as it is; an integer as its digits; a float as the writer writes it
// (the shortest text that reads back the same, with its fraction: 2.0 gives "2.0"); the empty
// text for anything else (null, booleans, arrays, objects, a float that is not finite).
[[nodiscard]] std::string json_scalar_text(const nlohmann::json& value);

// A whole number as a signed 64-bit integer: an integer within that range; a float that is a
// whole number of magnitude below 2^53; a string of an optional "+" or "-" and one or more decimal
// digits whose value fits. Nothing for anything else (fractions, larger numbers, null, booleans,
// "12 ", "1e3", a lone sign, the empty string).
[[nodiscard]] std::optional<std::int64_t> json_whole_number(const nlohmann::json& value);

}  // namespace foundation::json
