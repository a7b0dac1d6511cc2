// JSON for the whole system: one reader and one writer over nlohmann::json. Typed decoding of
// records (with the path, line and column of the first fault) is in decode.h; readers of single
// members of a parsed object are in members.h.
//
// Writer (`write`):
//   - compact text, no blanks;
//   - members of a `nlohmann::json` object (a dynamic object) in ascending byte order of their
//     names; members of a `nlohmann::ordered_json` object (a record) in insertion order, which is
//     how records keep their declared member order;
//   - integers (signed and unsigned) as integers; a float always with a fraction or an exponent
//     (0.0, 250.0, 1e-7, -0.0), written with the shortest digits that read back to the same
//     double (std::to_chars), laid out in plain decimal when 1e-5 <= |x| < 1e16 and in
//     exponent form otherwise (1e16, 1.5e-7, no "+" and no leading zeros in the exponent);
//   - NaN and the infinities as null;
//   - a record embedded in a dynamic value (`embed_record`) as the text it was written to;
//   - strings with `"`, `\` and control characters escaped (\b \f \n \r \t, else \u00xx);
//     everything else, non-ASCII included, as is; invalid UTF-8 becomes U+FFFD.
//
// Reader (`parse`): strict RFC 8259 text, one value, blanks around it allowed. It refuses
// trailing characters, repeated member names in any object, nesting 128 or more levels deep,
// invalid UTF-8 and lone surrogates. Numbers keep their kind: "1" is an unsigned integer, "-1" a
// signed integer, "1.0", "1e2" and "-0" are floats; an integer beyond 64 bits reads as a float,
// a float beyond the double range is refused. Errors are values, never exceptions.
//
// The ordered reader has one other mode (`RepeatedMembers::Keep`): it keeps every member of an
// object, a repeated name included, in document order, and leaves the judgement to the code that
// reads the document (typed decoding refuses a repeated field of a record, and a map or a free
// value may keep the later member). Every reader refuses repeated names unless asked.
//
// Thread safety: every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace foundation::json {

// Objects and arrays nested this deep or deeper are refused.
inline constexpr std::size_t kMaxDepth = 128;

struct ParseError {
  // Complete text with the position, e.g. "expected value at line 1 column 1",
  // "trailing characters at line 1 column 4", "EOF while parsing an object at line 1 column 1".
  std::string message;
  // 1-based line; 1-based column of the offending byte (for an early end of text, the column of
  // the last byte, so an empty text gives line 1 column 0).
  std::size_t line = 0;
  std::size_t column = 0;
  // True when the text is well formed except for a repeated member name ("duplicate field `a`");
  // typed decoding reports that as a data error rather than a syntax error.
  bool duplicate_member = false;
  // Path of the object that holds the repeated member (see DecodeError::path); else empty.
  std::string path;
};

// What the reader does with a member name that occurs twice in one object.
enum class RepeatedMembers {
  Refuse,  // "duplicate field `a`" (ParseError::duplicate_member)
  Keep,    // both members kept, in document order (the ordered reader only)
};

struct ParseOptions {
  RepeatedMembers repeated = RepeatedMembers::Refuse;
};

// Reads one JSON text. Errors: ParseError as described at the top (never throws).
[[nodiscard]] std::expected<nlohmann::json, ParseError> parse(std::string_view text);
// The same reader keeping members in document order.
[[nodiscard]] std::expected<nlohmann::ordered_json, ParseError> parse_ordered(
    std::string_view text);
// The ordered reader in the mode `options` names; with RepeatedMembers::Keep an object may hold
// one name more than once, and lookups by name (find, operator[]) then see the first.
[[nodiscard]] std::expected<nlohmann::ordered_json, ParseError> parse_ordered(
    std::string_view text, const ParseOptions& options);

// The reader for a broker's report, whose rows carry many members of which the caller reads a
// few: the same text is accepted and refused exactly as `parse` does (every member is read with
// every check, a repeated name among any of them refused), but a row keeps only the members
// whose names are in `names` (any order). A row is an object that is an element of the outermost
// array, or of an array that is a member of the outermost object; every other value is kept
// whole. Errors: ParseError as parse gives them.
[[nodiscard]] std::expected<nlohmann::json, ParseError> parse_rows(
    std::string_view text, std::span<const std::string_view> names);

// What parse_rows read of the rows of the last text, for a report read again and again (a
// broker's order book every few seconds, mostly the same): the rows of an outermost array, as
// that text held them and as the caller handed them back once done with them. Reading with a
// memo, a row whose text is byte for byte one handed back is not read again: its kept value is
// moved into the result, which is the value reading it gives (the reader's result for a row
// depends only on its bytes, its depth and `names`). Every other part of the text is read as
// parse_rows reads it, so the same text is accepted and refused with the same error. One owner at
// a time (not thread-safe).
class ReportRowMemo {
 public:
  ReportRowMemo();
  ~ReportRowMemo();
  ReportRowMemo(const ReportRowMemo&) = delete;
  ReportRowMemo& operator=(const ReportRowMemo&) = delete;

  // The value the last read with this memo gave, once its reader is done with it: the rows still
  // as that read gave them are kept for the next read (a row the reader moved from or changed the
  // kind of is not; a row changed otherwise must not be handed back). `report` is left null.
  void hand_back(nlohmann::json& report);
  // How many rows the last read took from the memo (for tests and benchmarks).
  [[nodiscard]] std::size_t reused() const;
  // For each element of the outermost array of `report`, when it is the value the last read gave
  // (the same array, not handed back since), the id of that element's value: a row taken from
  // the memo keeps the id it was read with, a row read anew takes an id no value read before in
  // this process had, an element that is no object is 0. So two rows of one id are one value
  // read once, never changed since (as the hand-back asks). Empty for any other value.
  [[nodiscard]] std::span<const std::uint64_t> row_ids(const nlohmann::json& report) const;
  void clear();

  // The reader's own (opaque outside it).
  struct State;

 private:
  friend std::expected<nlohmann::json, ParseError> parse_rows(std::string_view,
                                                              std::span<const std::string_view>,
                                                              ReportRowMemo&);
  std::unique_ptr<State> state_;
};

// parse_rows with `memo` (see above): the same value or the same error.
[[nodiscard]] std::expected<nlohmann::json, ParseError> parse_rows(
    std::string_view text, std::span<const std::string_view> names, ReportRowMemo& memo);

// The members of a text that is one object, one at a time, for documents too large to hold as
// one value (a broker's symbol master of a hundred megabytes). The same strict reader; each
// member of the outermost object goes to `member` as soon as its value is read (its name, its
// value, and the value's text as it stands in `text`), in document order, a repeated name
// included (the caller judges those), and is not kept. Yields true when the text was one object
// (its members all handed on), false when it is one valid value of another kind (no member is
// handed on). Errors: ParseError as parse gives them; members handed on before a fault stay
// handed on, so a caller keeps what it gathered only on success.
using MemberSink =
    std::function<void(std::string&& name, nlohmann::json&& value, std::string_view text)>;
[[nodiscard]] std::expected<bool, ParseError> parse_object_members(std::string_view text,
                                                                   const MemberSink& member);

// Frees what `value` holds and leaves it null. The same as letting it be destroyed, in about half
// the time for a large document (nlohmann's destructor first moves every value of a container
// into a list of its own, so that no depth of nesting can exhaust the stack; this frees each
// container's members in place, and leaves a part nested deeper than kMaxDepth to it).
void free_value(nlohmann::json& value);

// Compact text of a value (rules at the top). Never fails.
[[nodiscard]] std::string write(const nlohmann::json& value);
[[nodiscard]] std::string write(const nlohmann::ordered_json& value);
// Appends the text of a value to `out`.
void write_to(std::string& out, const nlohmann::json& value);
void write_to(std::string& out, const nlohmann::ordered_json& value);

// A record inside a dynamic value. A `nlohmann::json` object keeps its members in ascending
// order, so a record carried inside one (the data of a published event) would lose its declared
// member order. `embed_record` writes the record once and holds that text in a `nlohmann::json`
// (a binary value of subtype kRecordSubtype), which the writer copies as it stands; anything
// that copies or moves the dynamic value carries the text along. Code reading the dynamic value
// in memory sees a binary value; `embedded_record` reads the record back.
inline constexpr std::uint64_t kRecordSubtype = 0x7265636f7264;  // "record"
[[nodiscard]] nlohmann::json embed_record(const nlohmann::ordered_json& record);
// The same for a record already written as text (by a writer of its own that follows the rules
// at the top, for a hot path that must not build the ordered object first).
[[nodiscard]] nlohmann::json embed_record_text(std::string_view text);
// The same written over `value`: a value that already holds an embedded record keeps its storage,
// so a writer that refreshes one record in place (a reused event's data) does not allocate.
void embed_record_text_into(nlohmann::json& value, std::string_view text);
// The record `value` holds, members in their written order; nullopt when `value` was not made
// by `embed_record`.
[[nodiscard]] std::optional<nlohmann::ordered_json> embedded_record(const nlohmann::json& value);

// `value` as a JSON number, or null when it is NaN or infinite (for values held in memory; the
// writer already writes those as null).
[[nodiscard]] nlohmann::json finite_or_null(double value);
// The same for a value that may be missing: null when it is.
[[nodiscard]] nlohmann::json finite_or_null(std::optional<double> value);
// `text` as a JSON string, or null when it is missing.
[[nodiscard]] nlohmann::json text_or_null(const std::optional<std::string>& text);
// `value` made the JSON string `text`; a value that is already a string keeps its storage.
void assign_text(nlohmann::json& value, std::string_view text);

// The JSON text of one double as the writer writes it: "250.0", "1e-7", "null" for non-finite.
[[nodiscard]] std::string format_float(double value);
// Appends that text to `out` (no allocation beyond `out`'s own growth).
void write_float_to(std::string& out, double value);
// Writes that text at `at`, which has room for kFloatTextMax characters, and returns its end (for
// a writer that lays a whole record out in one buffer).
inline constexpr std::size_t kFloatTextMax = 24;
char* write_float_chars(char* at, double value);
// A double in plain decimal notation, the shortest text that reads back exactly, never with an
// exponent and without a forced fraction: 1 as "1", 0.5 as "0.5", 1e-7 as "0.0000001", -0.0 as
// "-0", and "NaN", "inf", "-inf" for the special values. For messages, not for JSON.
[[nodiscard]] std::string plain_decimal(double value);
// `text` as a JSON string literal, quotes included.
[[nodiscard]] std::string quote(std::string_view text);

}  // namespace foundation::json
