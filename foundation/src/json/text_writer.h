// Streams compact JSON text member by member, with exactly the writer's rules (json.h: number
// forms, string escaping, NaN and the infinities as null), for records that are written often
// and are large enough that building a `nlohmann::ordered_json` first would cost more than the
// writing itself. Members come out in the order they are written, which is how a record keeps
// its declared order; a dynamic value handed to `value` is written as `write` writes it.
//
// The caller writes a well-formed sequence (a `key` before every member value of an object,
// every container closed); the writer places the commas and colons and checks nothing else.
//
//   std::string out;
//   TextWriter w(out);
//   w.begin_object().key("stop").number(60.0).key("ids").begin_array().string("A1").end_array()
//       .end_object();  // {"stop":60.0,"ids":["A1"]}
//
// Thread safety: one writer, one thread; it appends to the string it was given.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace foundation::json {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  TextWriter& begin_object();
  TextWriter& end_object();
  TextWriter& begin_array();
  TextWriter& end_array();
  // The name of the next member of the object being written.
  TextWriter& key(std::string_view name);

  TextWriter& string(std::string_view text);
  TextWriter& boolean(bool value);
  TextWriter& null();
  // A float: always with a fraction or an exponent ("250.0"), null when not finite.
  TextWriter& number(double value);
  // A float, or null when absent.
  TextWriter& number(const std::optional<double>& value);
  // An integer of any width or sign, as its digits.
  template <std::integral Int>
  requires(!std::same_as<Int, bool>) TextWriter& integer(Int value) {
    if constexpr (std::is_signed_v<Int>)
      return signed_integer(value);
    else
      return unsigned_integer(value);
  }
  TextWriter& value(const nlohmann::json& value);
  TextWriter& value(const nlohmann::ordered_json& value);

 private:
  TextWriter& signed_integer(std::int64_t value);
  TextWriter& unsigned_integer(std::uint64_t value);
  // Writes the comma that separates this value from the one before it, if any.
  void separate();

  std::string& out_;
  bool first_ = true;       // the next value is the first of its container (or the top value)
  bool after_key_ = false;  // the next value is a member's, its name already written
};

// An object of a map's entries in the map's order, each value written by `write_value(w, v)`.
template <class Map, class Fn>
void write_object(TextWriter& w, const Map& map, Fn write_value) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    write_value(w, value);
  }
  w.end_object();
}

// An array of a list's items, each written by `write_item(w, item)`.
template <class List, class Fn>
void write_array(TextWriter& w, const List& list, Fn write_item) {
  w.begin_array();
  for (const auto& item : list) write_item(w, item);
  w.end_array();
}

}  // namespace foundation::json
