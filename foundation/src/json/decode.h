// Typed decoding of records, over the reader of json.h.
//
// `decode<T>` reads a text into a record (`Decoder<T>` says how, through a `Value` view of the
// parsed document), refusing the first value that does not fit, in document order. Messages
// follow one style:
//   missing field `orders` at line 1 column 2
//   invalid type: string "75", expected i64 at line 1 column 17
//   invalid value: integer `-1`, expected u32 at line 1 column 9
//   unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 4
//   unknown variant `LMT`, expected one of `MKT`, `L`, `SL`, `SL-M` at line 1 column 20
//   duplicate field `price` at line 1 column 30
//   invalid length 5, expected struct Leg with 13 elements at line 1 column 14
// and the path of the offending value (object keys joined by ".", array positions as "[n]").
//
// Example:
//
//   struct Leg {
//     std::uint32_t instrument_token = 0;
//     std::int64_t quantity = 0;
//     double price = 0.0;                  // defaults to 0 when missing
//     std::string validity = "DAY";        // defaults to "DAY" when missing; null is refused
//     std::optional<double> trigger_price;  // missing or null: absent
//     OrderType order_type{};
//   };
//
//   std::expected<OrderType, json::DecodeError> decode_order_type(const json::Value& v) {
//     static constexpr json::Variant<OrderType> kTypes[] = {{"MARKET", OrderType::Market},
//                                                          {"LIMIT", OrderType::Limit}};
//     return json::decode_variant(v, kTypes);
//   }
//
//   template <>
//   struct foundation::json::Decoder<Leg> {
//     static std::expected<Leg, DecodeError> decode(const Value& v) {
//       Leg leg;
//       auto done = v.record({.name = "struct Leg", .unknown = Unknown::Refuse},
//                            required("instrument_token", leg.instrument_token),
//                            required("quantity", leg.quantity),
//                            defaulted("price", leg.price),
//                            defaulted("validity", leg.validity),
//                            optional("trigger_price", leg.trigger_price),
//                            required("order_type", leg.order_type, decode_order_type));
//       if (!done) return std::unexpected(done.error());
//       return leg;
//     }
//   };
//
//   auto leg = json::decode<Leg>(body);  // std::expected<Leg, json::DecodeError>
//   if (!leg) reply(leg.error().kind == DecodeError::Kind::Syntax ? 400 : 422,
//                   leg.error().text());   // "orders[0].quantity: invalid type: ..."
//
// Built-in decoders: bool, every integer type (range-checked; a float is refused), float and
// double (integers accepted), std::string, std::optional<T> (null is absent), std::vector<T>,
// std::map<std::string, T>, nlohmann::json and nlohmann::ordered_json (any value).
//
// Repeated member names. `decode` refuses them anywhere in the text, like the reader. Documents
// that keep a repeated name in some places (a map whose later entry wins) are decoded with
// ParseOptions{RepeatedMembers::Keep}: then `Value::record` still refuses a field given twice
// ("duplicate field"), skips every occurrence of an unknown name, `decode_map_keep_last` keeps
// the later entry of a map, and the nlohmann::json and nlohmann::ordered_json decoders keep the
// later member of each object (an ordered object at the place of the first). The built-in map
// decoder keeps the first.
//
// Thread safety: every function is pure; a `Value` is a read-only view and may be shared by
// threads as long as the text and document it views live.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/src/json/json.h"

namespace foundation::json {

struct DecodeError {
  enum class Kind {
    Data,    // well-formed JSON that does not fit the type (HTTP 422 at the HTTP layer)
    Syntax,  // malformed JSON, or a positional record with too many elements (HTTP 400)
  };
  // The reason followed by " at line L column C" (the position is left out when the value was
  // not decoded from a text).
  std::string message;
  // Location of the offending value: "orders[0].quantity"; empty for the top-level value.
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;
  Kind kind = Kind::Data;

  // "path: message", or just the message when the path is empty.
  [[nodiscard]] std::string text() const;
};

class Value;

// Specialise for a type to make it decodable:
//   template <> struct foundation::json::Decoder<T> {
//     static std::expected<T, DecodeError> decode(const Value& v);
//   };
template <class T>
struct Decoder;

// What `Value::record` does with a member whose name is not a field.
enum class Unknown { Skip, Refuse };

struct RecordOptions {
  // The type as messages name it: "struct PlaceOrders" gives "expected struct PlaceOrders" and
  // "expected struct PlaceOrders with 3 elements".
  std::string_view name = "a record";
  Unknown unknown = Unknown::Skip;
  // Also read the record from an array of its field values in declared order. A shorter array
  // leaves the trailing fields that have defaults at their defaults and refuses a missing
  // required field ("invalid length"); a longer one is a syntax error ("trailing characters").
  bool positional = true;
};

enum class Presence {
  Required,   // missing: "missing field `name`"
  Defaulted,  // missing: the target keeps its value; null is decoded like any other value
  Optional,   // target is std::optional<T>; missing keeps it, null sets it to absent
};

// One field of a record: made by `required`, `defaulted` and `optional` below, used only within
// the `Value::record` call that names it.
struct FieldSpec {
  using Assign = std::expected<void, DecodeError> (*)(const Value& v, void* target, void (*fn)());
  std::string_view name;
  Presence presence = Presence::Required;
  void* target = nullptr;
  Assign assign = nullptr;
  void (*fn)() = nullptr;  // the custom decoder, when given
  // A second name the field is also read from in the object form (never in the array form);
  // both names in one object are the field given twice. Empty when none.
  std::string_view alias;
};

namespace detail {
template <class T>
std::expected<void, DecodeError> assign_with_decoder(const Value& v, void* target, void (*)());
template <class T>
std::expected<void, DecodeError> assign_with_fn(const Value& v, void* target, void (*fn)());
template <class T>
std::expected<void, DecodeError> assign_optional(const Value& v, void* target, void (*fn)());
template <class T>
std::expected<void, DecodeError> assign_optional_fn(const Value& v, void* target, void (*fn)());
struct Context;
struct Segment {
  std::string_view key;  // member name (views the document) when !is_index
  std::size_t index = 0;
  bool is_index = false;
};
}  // namespace detail

template <class T>
using DecodeFn = std::expected<T, DecodeError> (*)(const Value&);

// Field makers. `target` must outlive the `record` call; a custom `decode` must be a function
// (or a lambda without captures).
template <class T>
[[nodiscard]] FieldSpec required(std::string_view name, T& target) {
  return {name, Presence::Required, &target, &detail::assign_with_decoder<T>, nullptr};
}
template <class T>
[[nodiscard]] FieldSpec required(std::string_view name, T& target, DecodeFn<T> decode) {
  return {name, Presence::Required, &target, &detail::assign_with_fn<T>,
          reinterpret_cast<void (*)()>(decode)};
}
template <class T>
[[nodiscard]] FieldSpec defaulted(std::string_view name, T& target) {
  return {name, Presence::Defaulted, &target, &detail::assign_with_decoder<T>, nullptr};
}
template <class T>
[[nodiscard]] FieldSpec defaulted(std::string_view name, T& target, DecodeFn<T> decode) {
  return {name, Presence::Defaulted, &target, &detail::assign_with_fn<T>,
          reinterpret_cast<void (*)()>(decode)};
}
template <class T>
[[nodiscard]] FieldSpec optional(std::string_view name, std::optional<T>& target) {
  return {name, Presence::Optional, &target, &detail::assign_optional<T>, nullptr};
}
template <class T>
[[nodiscard]] FieldSpec optional(std::string_view name, std::optional<T>& target,
                                 DecodeFn<T> decode) {
  return {name, Presence::Optional, &target, &detail::assign_optional_fn<T>,
          reinterpret_cast<void (*)()>(decode)};
}
// `field` also read from the member `alias` (a former spelling of its name).
[[nodiscard]] inline FieldSpec aliased(FieldSpec field, std::string_view alias) {
  field.alias = alias;
  return field;
}

// A read-only view of one value inside a decoded document, with its path. Views the document
// and the text it came from; valid only inside the decode call that hands it out.
class Value {
 public:
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] const nlohmann::ordered_json& json() const { return *json_; }

  // Scalar access; each requires the matching kind.
  [[nodiscard]] bool boolean() const;
  [[nodiscard]] std::int64_t integer() const;
  [[nodiscard]] std::uint64_t unsigned_integer() const;
  [[nodiscard]] double floating() const;
  [[nodiscard]] std::string_view string() const;

  // Arrays and objects: number of elements or members; element i; member i in document order.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] Value element(std::size_t i) const;
  [[nodiscard]] std::string_view key(std::size_t i) const;
  [[nodiscard]] Value member(std::size_t i) const;

  // "orders[0].quantity"; empty at the top.
  [[nodiscard]] std::string path() const;

  // True when the document was read with RepeatedMembers::Keep, so that an object may hold a
  // name more than once.
  [[nodiscard]] bool keeps_repeated_members() const;

  // Errors located at this value (the position is the value's last byte).
  // "invalid type: <what this is>, expected <expected>"
  [[nodiscard]] DecodeError invalid_type(std::string_view expected) const;
  // "invalid value: <what this is>, expected <expected>"
  [[nodiscard]] DecodeError invalid_value(std::string_view expected) const;
  // "unknown variant `<text>`, expected one of `A`, `B`" (or "expected `A` or `B`").
  [[nodiscard]] DecodeError unknown_variant(std::string_view text,
                                            std::span<const std::string_view> variants) const;
  // Any other reason, e.g. "unknown feed intent: LTPX".
  [[nodiscard]] DecodeError custom(std::string_view reason) const;

  // Decodes this value with Decoder<T>.
  template <class T>
  [[nodiscard]] std::expected<T, DecodeError> as() const {
    return Decoder<T>::decode(*this);
  }

  // Reads this value as a record: an object (or, with options.positional, an array) whose
  // fields are bound by the FieldSpecs. Members are read in document order and the first fault
  // wins: a repeated field, an unknown field (with Unknown::Refuse), a value that does not
  // decode; then the first missing required field in declared order. Anything but an object or
  // an array is "invalid type: ..., expected <options.name>". Targets of fields read before a
  // fault may already be changed.
  template <class... F>
  [[nodiscard]] std::expected<void, DecodeError> record(const RecordOptions& options,
                                                        F... fields) const {
    std::array<FieldSpec, sizeof...(F)> specs{static_cast<FieldSpec>(fields)...};
    return read_record(options, specs);
  }
  [[nodiscard]] std::expected<void, DecodeError> read_record(
      const RecordOptions& options, std::span<const FieldSpec> fields) const;

  // Internal: used by the decode entry points.
  Value(const detail::Context* context, const nlohmann::ordered_json* json,
        std::vector<detail::Segment> path)
      : context_(context), json_(json), path_(std::move(path)) {}

 private:
  DecodeError error_at_end(std::string reason) const;
  DecodeError error_at_key(std::string reason, std::size_t member) const;
  DecodeError error_at_element(std::string reason, std::size_t element,
                               DecodeError::Kind kind) const;

  const detail::Context* context_;
  const nlohmann::ordered_json* json_;
  std::vector<detail::Segment> path_;
};

// One text of an enumeration and its value, for decode_variant.
template <class E>
struct Variant {
  std::string_view text;
  E value;
};

// Reads an enumeration from its exact text. Errors: a non-string is "invalid type: ...,
// expected <expected>"; another text is "unknown variant `<text>`, expected ...".
template <class E, std::size_t N>
[[nodiscard]] std::expected<E, DecodeError> decode_variant(const Value& v,
                                                           const Variant<E> (&variants)[N],
                                                           std::string_view expected = "a string") {
  if (v.kind() != Value::Kind::String) return std::unexpected(v.invalid_type(expected));
  const std::string_view text = v.string();
  for (const auto& variant : variants) {
    if (variant.text == text) return variant.value;
  }
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].text;
  return std::unexpected(v.unknown_variant(text, names));
}

// ---- built-in decoders (definitions of the non-templates are in decode.cpp) ----

template <>
struct Decoder<bool> {
  static std::expected<bool, DecodeError> decode(const Value& v);
};
template <>
struct Decoder<std::string> {
  static std::expected<std::string, DecodeError> decode(const Value& v);
};
template <>
struct Decoder<double> {
  static std::expected<double, DecodeError> decode(const Value& v);
};
template <>
struct Decoder<float> {
  static std::expected<float, DecodeError> decode(const Value& v);
};
template <>
struct Decoder<nlohmann::json> {
  static std::expected<nlohmann::json, DecodeError> decode(const Value& v);
};
template <>
struct Decoder<nlohmann::ordered_json> {
  static std::expected<nlohmann::ordered_json, DecodeError> decode(const Value& v);
};

namespace detail {
// Integer in [min, max]; `expected` names the type ("i64", "u32").
std::expected<std::int64_t, DecodeError> decode_signed(const Value& v, std::int64_t min,
                                                       std::int64_t max, std::string_view expected);
std::expected<std::uint64_t, DecodeError> decode_unsigned(const Value& v, std::uint64_t max,
                                                          std::string_view expected);
inline constexpr std::string_view kSignedNames[] = {"i8", "i16", "i32", "i64"};
inline constexpr std::string_view kUnsignedNames[] = {"u8", "u16", "u32", "u64"};
constexpr std::size_t size_index(std::size_t bytes) {
  return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decoder<T> {
  static std::expected<T, DecodeError> decode(const Value& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r =
          detail::decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                detail::kSignedNames[detail::size_index(sizeof(T))]);
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    } else {
      auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(),
                                       detail::kUnsignedNames[detail::size_index(sizeof(T))]);
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<T>(*r);
    }
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::expected<std::optional<T>, DecodeError> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decoder<T>::decode(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::expected<std::vector<T>, DecodeError> decode(const Value& v) {
    if (v.kind() != Value::Kind::Array) return std::unexpected(v.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = Decoder<T>::decode(v.element(i));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A map whose later entry wins when a key repeats (see "Repeated member names" above). Every
// entry's value is decoded, with `Element`, the overwritten ones included; the first fault wins.
// Use it as a field's decode function: defaulted("sources", s.sources,
// &decode_map_keep_last<std::uint64_t>).
template <class T, DecodeFn<T> Element = &Decoder<T>::decode>
[[nodiscard]] std::expected<std::map<std::string, T>, DecodeError> decode_map_keep_last(
    const Value& v) {
  if (v.kind() != Value::Kind::Object) return std::unexpected(v.invalid_type("a map"));
  std::map<std::string, T> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto r = Element(v.member(i));
    if (!r) return std::unexpected(std::move(r.error()));
    out.insert_or_assign(std::string(v.key(i)), std::move(*r));
  }
  return out;
}

template <class T>
struct Decoder<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, DecodeError> decode(const Value& v) {
    if (v.kind() != Value::Kind::Object) return std::unexpected(v.invalid_type("a map"));
    std::map<std::string, T> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = Decoder<T>::decode(v.member(i));
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(std::string(v.key(i)), std::move(*r));
    }
    return out;
  }
};

namespace detail {
template <class T>
std::expected<void, DecodeError> assign_with_decoder(const Value& v, void* target, void (*)()) {
  auto r = Decoder<T>::decode(v);
  if (!r) return std::unexpected(std::move(r.error()));
  *static_cast<T*>(target) = std::move(*r);
  return {};
}
template <class T>
std::expected<void, DecodeError> assign_with_fn(const Value& v, void* target, void (*fn)()) {
  auto r = reinterpret_cast<DecodeFn<T>>(fn)(v);
  if (!r) return std::unexpected(std::move(r.error()));
  *static_cast<T*>(target) = std::move(*r);
  return {};
}
template <class T>
std::expected<void, DecodeError> assign_optional(const Value& v, void* target, void (*)()) {
  auto& out = *static_cast<std::optional<T>*>(target);
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = Decoder<T>::decode(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}
template <class T>
std::expected<void, DecodeError> assign_optional_fn(const Value& v, void* target, void (*fn)()) {
  auto& out = *static_cast<std::optional<T>*>(target);
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = reinterpret_cast<DecodeFn<T>>(fn)(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

using RootVisitor = void (*)(const Value& root, void* user);
// Parses `text` in the mode `options` names and calls visit(root, user); a parse failure is
// returned as a DecodeError (Syntax, or Data for a repeated member) and visit is not called.
std::expected<void, DecodeError> visit_text(std::string_view text, const ParseOptions& options,
                                            RootVisitor visit, void* user);
// Calls visit(root, user) on an already built value (errors then carry no position).
void visit_json(const nlohmann::json& value, RootVisitor visit, void* user);
}  // namespace detail

// Parses `text` in the mode `options` names (repeated member names refused unless asked) and
// decodes it with `decode` (Decoder<T>::decode by default).
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode(std::string_view text,
                                                   const ParseOptions& options,
                                                   DecodeFn<T> decode = &Decoder<T>::decode) {
  struct State {
    DecodeFn<T> fn;
    std::optional<std::expected<T, DecodeError>> out;
  } state{decode, std::nullopt};
  auto parsed = detail::visit_text(
      text, options,
      [](const Value& root, void* user) {
        auto* s = static_cast<State*>(user);
        s->out.emplace(s->fn(root));
      },
      &state);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(*state.out);
}

// Parses `text` (repeated member names refused) and decodes it with `decode`.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode(std::string_view text,
                                                   DecodeFn<T> decode = &Decoder<T>::decode) {
  return json::decode<T>(text, ParseOptions{}, decode);
}

// Decodes a value already in memory (for documents read earlier); errors carry the path but no
// line or column.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode_json(const nlohmann::json& value,
                                                        DecodeFn<T> decode = &Decoder<T>::decode) {
  struct State {
    DecodeFn<T> fn;
    std::optional<std::expected<T, DecodeError>> out;
  } state{decode, std::nullopt};
  detail::visit_json(
      value,
      [](const Value& root, void* user) {
        auto* s = static_cast<State*>(user);
        s->out.emplace(s->fn(root));
      },
      &state);
  return std::move(*state.out);
}

}  // namespace foundation::json
