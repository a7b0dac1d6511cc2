// Typed decoding: the Value view, record reading, the error messages and their positions, and the
// built-in decoders declared in decode.h.
#include "foundation/src/json/decode.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/src/json/json.h"
#include "foundation/src/json/json_internal.h"

namespace foundation::json {

namespace detail {
// Shared by the Values of one decode and held by pointer, so it must outlive them. has_text tells
// a decode over a text from one over a value in memory, whose errors have no position.
struct Context {
  std::string_view text;
  bool has_text = false;
  bool repeats_kept = false;  // read with RepeatedMembers::Keep
};
}  // namespace detail

std::string DecodeError::text() const {
  return path.empty() ? message : path + ": " + message;
}

namespace {

using ordered = nlohmann::ordered_json;
using detail::locate_child;
using detail::Position;
using detail::position_of;
using detail::skip_value;
using detail::skip_ws;
using detail::with_position;

// Byte offset of the first byte of the value at `path` in the context's text.
std::size_t value_start(const detail::Context& ctx, std::span<const detail::Segment> path) {
  // Rescans the text from the root, a cost only the error paths pay. Each step goes by the child's
  // index and not its name, so a repeated name still leads to the right occurrence. In
  // `{"a":[7,8]}` the path a[1] goes from offset 0 to 5 to 8.
  std::size_t i = skip_ws(ctx.text, 0);
  for (const auto& seg : path) i = locate_child(ctx.text, i, seg.index).value_start;
  return i;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // An empty list would give a bare "one of ", so callers test for that first.
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// ordered_map is a vector of members; index it as one.
const ordered::object_t::Container& object_of(const ordered& j) {
  // Binding to the vector base makes [i] positional; ordered_map's own operator[] looks up by key.
  // get_ptr gives null for another type, so the value must be an object.
  return *j.get_ptr<const ordered::object_t*>();
}

}  // namespace

Value::Kind Value::kind() const {
  using nlohmann::detail::value_t;
  switch (json_->type()) {
    case value_t::boolean:
      return Kind::Boolean;
    case value_t::number_integer:
      return Kind::Integer;
    case value_t::number_unsigned:
      return Kind::Unsigned;
    case value_t::number_float:
      return Kind::Float;
    case value_t::string:
      return Kind::String;
    case value_t::array:
      return Kind::Array;
    case value_t::object:
      return Kind::Object;
    // Null itself, and also the library's binary and discarded types, which have no Kind of their
    // own.
    default:
      return Kind::Null;
  }
}

bool Value::boolean() const {
  // get<bool> throws on another type, while the string and float accessors below would dereference
  // null, so check kind() before calling any of them.
  return json_->get<bool>();
}
std::int64_t Value::integer() const {
  return *json_->get_ptr<const ordered::number_integer_t*>();
}
std::uint64_t Value::unsigned_integer() const {
  return *json_->get_ptr<const ordered::number_unsigned_t*>();
}
double Value::floating() const {
  return *json_->get_ptr<const ordered::number_float_t*>();
}
std::string_view Value::string() const {
  return *json_->get_ptr<const ordered::string_t*>();
}

std::size_t Value::size() const {
  // The library's own size() answers 1 for a string, number or boolean; here they count as 0, so
  // only containers appear to have children.
  if (json_->is_array() || json_->is_object()) return json_->size();
  return 0;
}

Value Value::element(std::size_t i) const {
  // The child gets its own copy of the path, so it does not depend on this Value staying alive.
  // The index is not range-checked.
  std::vector<detail::Segment> path = path_;
  path.push_back({{}, i, true});
  return Value(context_, &(*json_->get_ptr<const ordered::array_t*>())[i], std::move(path));
}

std::string_view Value::key(std::size_t i) const {
  return object_of(*json_)[i].first;
}

Value Value::member(std::size_t i) const {
  const auto& entry = object_of(*json_)[i];
  std::vector<detail::Segment> path = path_;
  // The key views the document's own string. The index is stored beside it because value_start
  // finds the member by position.
  path.push_back({entry.first, i, false});
  return Value(context_, &entry.second, std::move(path));
}

bool Value::keeps_repeated_members() const {
  return context_ != nullptr && context_->repeats_kept;
}

std::string Value::path() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      out += "[" + std::to_string(seg.index) + "]";
    } else {
      // No dot at the very start, and none before an index: a top-level array of records gives
      // "[0].price", an object member "orders[0].price".
      if (!out.empty()) out.push_back('.');
      out += seg.key;
    }
  }
  return out;
}

namespace {

DecodeError make_error(const detail::Context* ctx, std::string reason, std::string path,
                       std::optional<std::size_t> at, DecodeError::Kind kind) {
  DecodeError e;
  e.path = std::move(path);
  e.kind = kind;
  // Without a text or an offset, line and column stay 0 and the message is the bare reason.
  if (ctx != nullptr && ctx->has_text && at) {
    const Position p = position_of(ctx->text, *at);
    e.line = p.line;
    e.column = p.column;
    e.message = with_position(reason, p);
  } else {
    e.message = std::move(reason);
  }
  return e;
}

}  // namespace

DecodeError Value::error_at_end(std::string reason) const {
  std::optional<std::size_t> at;
  if (context_ != nullptr && context_->has_text) {
    const std::size_t start = value_start(*context_, path_);
    // skip_value yields the offset just past the value, hence the - 1: in `{"a":"75"}` the value
    // of a starts at 5 and the scan stops at 9, so the error points at 8, the closing quote.
    at = skip_value(context_->text, start) - 1;
  }
  return make_error(context_, std::move(reason), path(), at, DecodeError::Kind::Data);
}

// The position is that of the member's key, but the path stays that of this record, since the
// fault lies in which names the record holds and not in the member's value.
DecodeError Value::error_at_key(std::string reason, std::size_t member) const {
  std::optional<std::size_t> at;
  if (context_ != nullptr && context_->has_text) {
    at = locate_child(context_->text, value_start(*context_, path_), member).key_end;
  }
  return make_error(context_, std::move(reason), path(), at, DecodeError::Kind::Data);
}

// As in error_at_key, the path names the container and only the position singles out the element.
DecodeError Value::error_at_element(std::string reason, std::size_t element,
                                    DecodeError::Kind kind) const {
  std::optional<std::size_t> at;
  if (context_ != nullptr && context_->has_text) {
    at = locate_child(context_->text, value_start(*context_, path_), element).value_start;
  }
  return make_error(context_, std::move(reason), path(), at, kind);
}

namespace {

// Scalars show their value, arrays and objects only their category, so a message does not grow
// with a container's contents.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer:
      return "integer `" + std::to_string(v.integer()) + "`";
    case Value::Kind::Unsigned:
      return "integer `" + std::to_string(v.unsigned_integer()) + "`";
    case Value::Kind::Float:
      return "floating point `" + format_float(v.floating()) + "`";
    case Value::Kind::String:
      return "string " + quote(v.string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "null";
}

}  // namespace

DecodeError Value::invalid_type(std::string_view expected) const {
  return error_at_end("invalid type: " + describe(*this) + ", expected " + std::string(expected));
}

// For a value of an accepted kind that is out of range, such as -1 for u32; a wrong kind goes to
// invalid_type.
DecodeError Value::invalid_value(std::string_view expected) const {
  return error_at_end("invalid value: " + describe(*this) + ", expected " + std::string(expected));
}

DecodeError Value::unknown_variant(std::string_view text,
                                   std::span<const std::string_view> variants) const {
  std::string reason = "unknown variant `" + std::string(text) + "`, ";
  reason += variants.empty() ? "there are no variants" : "expected " + one_of(variants);
  return error_at_end(std::move(reason));
}

DecodeError Value::custom(std::string_view reason) const {
  return error_at_end(std::string(reason));
}

// Each member or element is handed to its field's `assign`, a function that knows the target's
// type behind the untyped pointer, and the first error returned ends the read. Objects match by
// name with a linear search over the fields; arrays match by index.
std::expected<void, DecodeError> Value::read_record(const RecordOptions& options,
                                                    std::span<const FieldSpec> fields) const {
  const Kind k = kind();
  if (k == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view name = key(i);
      std::size_t f = 0;
      // A field without an alias has an empty one; the empty() test keeps a member named "" from
      // matching it.
      while (f < fields.size() && fields[f].name != name &&
             (fields[f].alias.empty() || fields[f].alias != name)) {
        ++f;
      }
      if (f == fields.size()) {
        // Skipped before the `seen` check and without decoding, so an unknown name may repeat and
        // hold any value.
        if (options.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> names;
        // Only primary names are listed as expected, not aliases.
        for (const auto& field : fields) names.push_back(field.name);
        std::string reason = "unknown field `" + std::string(name) + "`, ";
        reason += names.empty() ? "there are no fields" : "expected " + one_of(names);
        return std::unexpected(error_at_key(std::move(reason), i));
      }
      // `seen` is kept per field and not per name, so a name followed by its alias is also a
      // duplicate. Testing before `assign` leaves the first value in the target.
      if (seen[f]) {
        return std::unexpected(error_at_key("duplicate field `" + std::string(name) + "`", i));
      }
      seen[f] = true;
      if (auto r = fields[f].assign(member(i), fields[f].target, fields[f].fn); !r) return r;
    }
    // Runs after all members are read, so a bad value or a refused unknown field is reported ahead
    // of a missing one.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && fields[f].presence == Presence::Required) {
        return std::unexpected(error_at_end("missing field `" + std::string(fields[f].name) + "`"));
      }
    }
    return {};
  }
  if (k == Kind::Array && options.positional) {
    const std::size_t n = size();
    const std::size_t m = std::min(n, fields.size());
    for (std::size_t i = 0; i < m; ++i) {
      if (auto r = fields[i].assign(element(i), fields[i].target, fields[i].fn); !r) return r;
    }
    // The reported length is the index of the first missing required field, not n: with one
    // element given, field 1 defaulted and field 2 required, the message says "invalid length 2".
    for (std::size_t f = n; f < fields.size(); ++f) {
      if (fields[f].presence == Presence::Required) {
        return std::unexpected(error_at_end("invalid length " + std::to_string(f) + ", expected " +
                                            std::string(options.name) + " with " +
                                            std::to_string(fields.size()) + " elements"));
      }
    }
    // Tested last, so a bad value among the known fields is reported first. The position is that
    // of the first surplus element, index 3 for a record of three fields.
    if (n > fields.size()) {
      return std::unexpected(
          error_at_element("trailing characters", fields.size(), DecodeError::Kind::Syntax));
    }
    return {};
  }
  // Scalars and null end here, and so does an array when positional reading is off.
  return std::unexpected(invalid_type(options.name));
}

// ---- built-in decoders ----

std::expected<bool, DecodeError> Decoder<bool>::decode(const Value& v) {
  if (v.kind() != Value::Kind::Boolean) return std::unexpected(v.invalid_type("a boolean"));
  return v.boolean();
}

std::expected<std::string, DecodeError> Decoder<std::string>::decode(const Value& v) {
  if (v.kind() != Value::Kind::String) return std::unexpected(v.invalid_type("a string"));
  return std::string(v.string());
}

std::expected<double, DecodeError> Decoder<double>::decode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float:
      return v.floating();
    case Value::Kind::Integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.integer());
    case Value::Kind::Unsigned:
      return static_cast<double>(v.unsigned_integer());
    default:
      return std::unexpected(v.invalid_type("f64"));
  }
}

std::expected<float, DecodeError> Decoder<float>::decode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float:
      return static_cast<float>(v.floating());
    case Value::Kind::Integer:
      // Converts straight to float and not through double, so the value is rounded only once;
      // 16777217 becomes 16777216.
      return static_cast<float>(v.integer());
    case Value::Kind::Unsigned:
      return static_cast<float>(v.unsigned_integer());
    default:
      return std::unexpected(v.invalid_type("f32"));
  }
}

namespace {

// A copy in which a repeated member name keeps its later value (assignment by name overwrites).
template <class Out>
Out later_members_win(const ordered& in) {
  if (in.is_object()) {
    Out out = Out::object();
    // An ordered result keeps the place of the first occurrence with the value of the last: a:1,
    // b:2, a:3 becomes a:3, b:2. The recursion applies the same rule at every depth.
    for (const auto& [key, value] : object_of(in)) out[key] = later_members_win<Out>(value);
    return out;
  }
  if (in.is_array()) {
    Out out = Out::array();
    for (const auto& element : in) out.push_back(later_members_win<Out>(element));
    return out;
  }
  return Out(in);
}

}  // namespace

std::expected<nlohmann::json, DecodeError> Decoder<nlohmann::json>::decode(const Value& v) {
  // Only a document read with Keep can hold repeats, so the others skip the member-by-member
  // rebuild.
  if (v.keeps_repeated_members()) return later_members_win<nlohmann::json>(v.json());
  return nlohmann::json(v.json());
}

std::expected<nlohmann::ordered_json, DecodeError> Decoder<nlohmann::ordered_json>::decode(
    const Value& v) {
  // A plain copy would carry both occurrences of a repeated name into the result.
  if (v.keeps_repeated_members()) return later_members_win<ordered>(v.json());
  return v.json();
}

namespace detail {

std::expected<std::int64_t, DecodeError> decode_signed(const Value& v, std::int64_t min,
                                                       std::int64_t max,
                                                       std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::Integer: {
      const std::int64_t x = v.integer();
      if (x < min || x > max) return std::unexpected(v.invalid_value(expected));
      return x;
    }
    case Value::Kind::Unsigned: {
      const std::uint64_t x = v.unsigned_integer();
      // Compared as unsigned, because converting first would turn 18446744073709551615 into -1 and
      // let it pass. For i8, 200 arrives here and fails against 127. `min` is not tested, which
      // relies on it being 0 or less, as a signed type's lowest value is.
      if (x > static_cast<std::uint64_t>(max)) return std::unexpected(v.invalid_value(expected));
      return static_cast<std::int64_t>(x);
    }
    default:
      return std::unexpected(v.invalid_type(expected));
  }
}

std::expected<std::uint64_t, DecodeError> decode_unsigned(const Value& v, std::uint64_t max,
                                                          std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::Integer:
      // Our reader gives negative integers this kind; a value built in memory may be a
      // non-negative one.
      if (v.integer() < 0 || static_cast<std::uint64_t>(v.integer()) > max) {
        return std::unexpected(v.invalid_value(expected));
      }
      return static_cast<std::uint64_t>(v.integer());
    case Value::Kind::Unsigned:
      if (v.unsigned_integer() > max) return std::unexpected(v.invalid_value(expected));
      return v.unsigned_integer();
    default:
      return std::unexpected(v.invalid_type(expected));
  }
}

// The document and context are locals here, so the root Value and whatever is reached from it are
// valid only during `visit`; results must be copied out through `user`.
std::expected<void, DecodeError> visit_text(std::string_view text, const ParseOptions& options,
                                            RootVisitor visit, void* user) {
  auto doc = parse_ordered(text, options);
  if (!doc) {
    ParseError& pe = doc.error();
    DecodeError e;
    e.message = std::move(pe.message);
    e.path = std::move(pe.path);
    e.line = pe.line;
    e.column = pe.column;
    // A repeated member name is well-formed JSON that the chosen mode refuses, so it counts as a
    // data fault and not a syntax one.
    e.kind = pe.duplicate_member ? DecodeError::Kind::Data : DecodeError::Kind::Syntax;
    return std::unexpected(std::move(e));
  }
  const Context ctx{text, true, options.repeated == RepeatedMembers::Keep};
  visit(Value(&ctx, &*doc, {}), user);
  return {};
}

void visit_json(const nlohmann::json& value, RootVisitor visit, void* user) {
  // Value views ordered_json, so the input is copied into one. Members then come in the order
  // nlohmann::json iterates them, sorted by name, and that order decides which of several faults
  // is reported.
  const ordered doc(value);
  const Context ctx{{}, false};
  visit(Value(&ctx, &doc, {}), user);
}

}  // namespace detail

}  // namespace foundation::json
