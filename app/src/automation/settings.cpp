#include "app/src/automation/settings.h"

#include "foundation/src/json/json.h"

namespace app::automation {

namespace {

namespace fj = foundation::json;
using ordered = nlohmann::ordered_json;

ordered optional_float(const std::optional<double>& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

template <class T, class Fn>
ordered map_value(const std::map<std::string, T>& map, Fn value_of) {
  ordered out = ordered::object();
  for (const auto& [key, value] : map) out[key] = value_of(value);
  return out;
}

}  // namespace

ordered trailing_value(const Trailing& t) {
  ordered out = ordered::object();
  out["enabled"] = t.enabled;
  out["baseSL"] = optional_float(t.baseSL);
  out["referencePrice"] = optional_float(t.referencePrice);
  out["bestPrice"] = optional_float(t.bestPrice);
  out["mode"] = t.mode;
  out["ratio"] = t.ratio;
  return out;
}

ordered row_protection_value(const Protection& rows) {
  const auto plain = [](double v) { return ordered(v); };
  ordered out = ordered::object();
  out["rowSls"] = map_value(rows.rowSls, optional_float);
  out["rowTargets"] = map_value(rows.rowTargets, optional_float);
  out["rowSlExitFractions"] = map_value(rows.rowSlExitFractions, plain);
  out["rowTargetExitFractions"] = map_value(rows.rowTargetExitFractions, plain);
  out["rowTrailingConfigs"] = map_value(rows.rowTrailingConfigs, trailing_value);
  return out;
}

ordered settings_value(const Settings& settings) {
  ordered out = ordered::object();
  out["rows"] = row_protection_value(settings.rows);
  out["global"] = ordered(settings.global);
  out["rules"] = ordered(settings.rules);
  out["execution"] = ordered(settings.execution);
  return out;
}

std::string settings_text(const Settings& settings) {
  return fj::write(settings_value(settings));
}

std::expected<Settings, fj::DecodeError> read_settings(std::string_view text) {
  return fj::decode<Settings>(text, kDocumentParsing);
}

std::expected<Settings, fj::DecodeError> read_settings_value(const nlohmann::json& value) {
  return fj::decode_json<Settings>(value);
}

}  // namespace app::automation

namespace foundation::json {

using app::automation::Protection;
using app::automation::Settings;
using app::automation::Trailing;

std::expected<Trailing, DecodeError> Decoder<Trailing>::decode(const Value& v) {
  Trailing t;
  auto done = v.record(
      {.name = "struct Trailing"}, defaulted("enabled", t.enabled),
      aliased(optional("baseSL", t.baseSL), "baseSl"), optional("referencePrice", t.referencePrice),
      optional("bestPrice", t.bestPrice), defaulted("mode", t.mode), defaulted("ratio", t.ratio));
  if (!done) return std::unexpected(std::move(done.error()));
  return t;
}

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
