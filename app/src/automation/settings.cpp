/*
 * Turns the rule settings of one account into JSON and back. Each writer appends to a
 * `TextWriter`, the outer ones calling the inner ones, and the value forms parse that same text
 * again instead of building a tree of their own. Reading goes through the three `Decoder`
 * specialisations at the end, which fill a default-constructed record and hand on the error when a
 * member is refused. Nothing here keeps state between calls.
 */
#include "app/src/automation/settings.h"

#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

namespace app::automation {

namespace {

namespace fj = foundation::json;
using ordered = nlohmann::ordered_json;

void write_float(fj::TextWriter& w, double value) {
  w.number(value);
}

// An empty optional is written as null, so a cleared stop-loss keeps its key in the map.
void write_optional_float(fj::TextWriter& w, const std::optional<double>& value) {
  w.number(value);
}

// The value form is the written text read back, so that the record has one layout.
ordered value_of_text(const std::string& text) {
  auto value = fj::parse_ordered(text);
  // A text that does not parse gives null, not an error, so callers see no failure.
  return value ? std::move(*value) : ordered(nullptr);
}

// Each key must match a name in `Decoder<Trailing>`: the reader skips unknown members, so a
// mismatch would silently restore the default.
void write_trailing(fj::TextWriter& w, const Trailing& t) {
  w.begin_object();
  w.key("enabled").boolean(t.enabled);
  w.key("baseSL").number(t.baseSL);
  w.key("referencePrice").number(t.referencePrice);
  w.key("bestPrice").number(t.bestPrice);
  w.key("mode").string(t.mode);
  w.key("ratio").string(t.ratio);
  w.end_object();
}

// With `rowSls` holding A = 95.5 and B empty, the first member is "rowSls":{"A":95.5,"B":null};
// the other four maps follow, empty ones included.
void write_row_protection(fj::TextWriter& w, const Protection& rows) {
  w.begin_object();
  w.key("rowSls");
  fj::write_object(w, rows.rowSls, write_optional_float);
  w.key("rowTargets");
  fj::write_object(w, rows.rowTargets, write_optional_float);
  w.key("rowSlExitFractions");
  fj::write_object(w, rows.rowSlExitFractions, write_float);
  w.key("rowTargetExitFractions");
  fj::write_object(w, rows.rowTargetExitFractions, write_float);
  w.key("rowTrailingConfigs");
  fj::write_object(w, rows.rowTrailingConfigs, write_trailing);
  w.end_object();
}

}  // namespace

void write_settings(fj::TextWriter& w, const Settings& settings) {
  w.begin_object().key("rows");
  write_row_protection(w, settings.rows);
  w.key("global").value(settings.global);
  w.key("rules").value(settings.rules);
  w.key("execution").value(settings.execution);
  w.end_object();
}

ordered trailing_value(const Trailing& t) {
  std::string text;
  fj::TextWriter w(text);
  write_trailing(w, t);
  return value_of_text(text);
}

ordered row_protection_value(const Protection& rows) {
  std::string text;
  fj::TextWriter w(text);
  write_row_protection(w, rows);
  return value_of_text(text);
}

ordered settings_value(const Settings& settings) {
  return value_of_text(settings_text(settings));
}

std::string settings_text(const Settings& settings) {
  std::string text;
  fj::TextWriter w(text);
  write_settings(w, settings);
  return text;
}

std::expected<Settings, fj::DecodeError> read_settings(std::string_view text) {
  return fj::decode<Settings>(text, kDocumentParsing);
}

// No parse options are needed: a `nlohmann::json` object holds each key once, so repeats were
// settled before this call.
std::expected<Settings, fj::DecodeError> read_settings_value(const nlohmann::json& value) {
  return fj::decode_json<Settings>(value);
}

}  // namespace app::automation

namespace foundation::json {

using app::automation::Protection;
using app::automation::Settings;
using app::automation::Trailing;

// The order of the fields is also the order of the array form: [true, 100] sets `enabled` and
// `baseSL` and leaves the rest at their defaults.
std::expected<Trailing, DecodeError> Decoder<Trailing>::decode(const Value& v) {
  Trailing t;
  auto done = v.record(
      {.name = "struct Trailing"}, defaulted("enabled", t.enabled),
      aliased(optional("baseSL", t.baseSL), "baseSl"), optional("referencePrice", t.referencePrice),
      optional("bestPrice", t.bestPrice), defaulted("mode", t.mode), defaulted("ratio", t.ratio));
  if (!done) return std::unexpected(std::move(done.error()));
  return t;
}

// The value type given to each map decoder decides about null: the two optional maps take it as an
// entry, the fraction maps refuse it.
std::expected<Protection, DecodeError> Decoder<Protection>::decode(const Value& v) {
  Protection p;
  auto done = v.record(
      {.name = "struct Protection"},
      defaulted("rowSls", p.rowSls, &decode_map_keep_last<std::optional<double>>),
      defaulted("rowTargets", p.rowTargets, &decode_map_keep_last<std::optional<double>>),
      defaulted("rowSlExitFractions", p.rowSlExitFractions, &decode_map_keep_last<double>),
      defaulted("rowTargetExitFractions", p.rowTargetExitFractions, &decode_map_keep_last<double>),
      defaulted("rowTrailingConfigs", p.rowTrailingConfigs, &decode_map_keep_last<Trailing>));
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

std::expected<Settings, DecodeError> Decoder<Settings>::decode(const Value& v) {
  Settings s;
  auto done = v.record({.name = "struct Settings"}, defaulted("rows", s.rows),
                       defaulted("global", s.global), defaulted("rules", s.rules),
                       defaulted("execution", s.execution));
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

}  // namespace foundation::json
