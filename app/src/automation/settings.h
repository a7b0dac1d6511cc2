// app::automation settings: the rule settings of one broker account, the `settings` member of its
// automation document.
//
// `rows` is read field by field; `global`, `rules` and `execution` are free JSON values held as
// they came (any JSON, null when absent), looked up by name by the code that acts on them.
//
// Reading (lenient): a record is an object whose members may come in any order, or an array of
// its members in declared order (a shorter array leaves the rest at their defaults, a longer one
// is refused); unknown members are skipped whatever their value and are gone at the next write;
// a member given twice is refused. Member names are exact ("rowSLs" is an unknown member), except
// that a trailing stop's "baseSl" reads as `baseSL`. `rows`, each of its five maps and each
// `Trailing` must be an object or such an array: null is refused. A float accepts any JSON
// number and refuses text, booleans and (unless it is optional) null. A key repeated inside one
// of the five maps, or a member name repeated inside a free value, keeps the later value. Any
// refusal fails the whole `Settings`.
//
// Writing (strict): every member, in declared order; a missing optional float as null; map
// entries in ascending key order; the free values as held. Floats must be finite: the writer
// writes a non-finite float as null, which the reader refuses where a float is due.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/src/json/decode.h"
#include "foundation/src/json/text_writer.h"

namespace app::automation {

// Trailing-stop state of one position. Member names are the document's.
struct Trailing {
  bool enabled = false;
  std::optional<double> baseSL;  // the stop the trailing starts from
  std::optional<double> referencePrice;
  std::optional<double> bestPrice;
  std::string mode;   // "profit" or "immediate" as the front end writes it
  std::string ratio;  // "1:2"
  friend bool operator==(const Trailing&, const Trailing&) = default;
};

// Protection of single positions, each map keyed by position key (not checked here).
struct Protection {
  std::map<std::string, std::optional<double>> rowSls;  // null: a cleared stop-loss
  std::map<std::string, std::optional<double>> rowTargets;
  std::map<std::string, double> rowSlExitFractions;  // no entry: 1
  std::map<std::string, double> rowTargetExitFractions;
  std::map<std::string, Trailing> rowTrailingConfigs;
  friend bool operator==(const Protection&, const Protection&) = default;
};

// A default-constructed `Settings` is the settings of an account without a document: five empty
// maps, and null for the three free values.
struct Settings {
  Protection rows;
  nlohmann::json global;     // account and ATM-straddle limits
  nlohmann::json rules;      // the four rule lists
  nlohmann::json execution;  // execution preferences
  friend bool operator==(const Settings&, const Settings&) = default;
};

// How the automation documents are parsed: repeated member names are kept for the records and
// maps to judge (a record refuses them, a map and a free value keep the later one).
inline constexpr foundation::json::ParseOptions kDocumentParsing{
    foundation::json::RepeatedMembers::Keep};

// Writes the settings as a member value of a larger record (the automation document).
void write_settings(foundation::json::TextWriter& writer, const Settings& settings);

// The value forms, members in declared order: the written text read back.
[[nodiscard]] nlohmann::ordered_json trailing_value(const Trailing& trailing);
[[nodiscard]] nlohmann::ordered_json row_protection_value(const Protection& rows);
[[nodiscard]] nlohmann::ordered_json settings_value(const Settings& settings);

// The compact JSON text of the settings.
[[nodiscard]] std::string settings_text(const Settings& settings);

// Reads settings from a JSON text (one value, nothing but blanks after it). Errors: the first
// fault found, its message naming the record being read ("expected struct Settings").
[[nodiscard]] std::expected<Settings, foundation::json::DecodeError> read_settings(
    std::string_view text);
// Reads settings from a value in memory (a patched value form); errors carry no position.
[[nodiscard]] std::expected<Settings, foundation::json::DecodeError> read_settings_value(
    const nlohmann::json& value);

}  // namespace app::automation

template <>
struct foundation::json::Decoder<app::automation::Trailing> {
  static std::expected<app::automation::Trailing, DecodeError> decode(const Value& v);
};
template <>
struct foundation::json::Decoder<app::automation::Protection> {
  static std::expected<app::automation::Protection, DecodeError> decode(const Value& v);
};
template <>
struct foundation::json::Decoder<app::automation::Settings> {
  static std::expected<app::automation::Settings, DecodeError> decode(const Value& v);
};
