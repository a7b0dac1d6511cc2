/*
 * Collects instrument tokens into one list from four sources: open derivative positions, the
 * protected index's chain, the enabled straddle rules and the chains of short options. The last
 * three each find a centre row and hand it to add_window, which appends the tokens around it. A
 * source whose chain, reference price or row can't be found is skipped without affecting the
 * others. Sources may add the same token repeatedly, since the list is sorted and stripped of
 * duplicates at the end.
 */
#include "app/src/automation/interest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace app::automation {

namespace {

using model::token_from_value;

// Gives a shared null for a non-object or an absent name, so callers can test the type of the
// result straight away. The result is a reference into `object`, which must outlive it; don't pass
// a temporary.
const nlohmann::json& member(const nlohmann::json& object, const char* name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// Adds the tokens under `names` of the rows in the window of half-width `half` around `centre`:
// from max(centre - half, 0), at most 2 * half + 1 rows, ending early at the end of the list.
void add_window(std::vector<std::uint32_t>& out, const nlohmann::json& rows, std::size_t centre,
                std::size_t half, std::initializer_list<const char*> names) {
  // The window keeps its full length at the low end but is cut at the high end. With half 8,
  // centre 3 gives rows 0 to 16, while centre 98 of 100 rows gives rows 90 to 99. The test before
  // the subtraction keeps the unsigned index from wrapping.
  const std::size_t first = centre >= half ? centre - half : 0;
  const std::size_t end = std::min(rows.size(), first + 2 * half + 1);
  for (std::size_t i = first; i < end; ++i) {
    for (const char* name : names) {
      if (const auto token = token_from_value(member(rows[i], name))) out.push_back(*token);
    }
  }
}

// The chain's fresh spot, when its `index` is a text.
std::optional<double> chain_spot(const PriceState& prices, const nlohmann::json& chain,
                                 const foundation::runtime::MonotonicClock& clock) {
  const auto& index = member(chain, "index");
  if (!index.is_string()) return std::nullopt;
  return model::quote_is_fresh(prices, index.get_ref<const std::string&>(), clock);
}

// Folds a null chain, a chain that is no object and `rows` that are no array into one nullptr. A
// non-null result therefore also proves that `chain` itself may be dereferenced, which the callers
// rely on.
const nlohmann::json* chain_rows(const nlohmann::json* chain) {
  if (chain == nullptr || !chain->is_object()) return nullptr;
  const auto& rows = member(*chain, "rows");
  return rows.is_array() ? &rows : nullptr;
}

// A JSON integer as a count of rows, at most 200: |value| when signed use is allowed.
std::size_t capped_rows(const nlohmann::json& value, bool absolute) {
  constexpr std::size_t kMax = 200;
  // Tested first because is_number_integer() is also true for unsigned values, and one above
  // INT64_MAX would not survive being read as int64_t.
  if (value.is_number_unsigned()) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // A value of -3 counts as 0 here, but as 3 when `absolute` is set.
    if (n < 0 && !absolute) return 0;
    // |INT64_MIN| overflows an i64; anything that large is capped anyway.
    const std::uint64_t magnitude =
        n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(std::min<std::uint64_t>(magnitude, kMax));
  }
  return 0;
}

}  // namespace

std::vector<std::uint32_t> collect_automation_interest(
    const Settings& settings, std::span<const model::Position> positions,
    const PriceState& prices, const foundation::runtime::MonotonicClock& clock) {
  std::vector<std::uint32_t> out;

  for (const auto& p : positions) {
    if (p.net_qty != 0 && model::is_derivative_segment(p.exchange_segment)) {
      out.push_back(p.exchange_instrument_id);
    }
  }

  const auto& global = settings.global;
  const auto* index_chain =
      model::chain_for_selection(prices, member(global, "index"), member(global, "expiry"));
  if (const auto* rows = chain_rows(index_chain)) {
    // An empty centre, for instance without a usable spot, adds no window; half-width 8 makes up
    // to 17 rows.
    const auto centre = model::nearest_strike_row(chain_spot(prices, *index_chain, clock), *rows);
    if (centre) add_window(out, *rows, *centre, 8, {"ce_id", "pe_id"});
  }

  const auto& straddles = member(settings.rules, "straddleRules");
  if (straddles.is_array()) {
    for (const auto& rule : straddles) {
      // Compared with a JSON boolean, so a number 1 or a text "true" does not enable the rule.
      if (!rule.is_object() || member(rule, "enabled") != nlohmann::json(true)) continue;
      const auto* chain =
          model::chain_for_selection(prices, member(rule, "index"), member(rule, "expiry"));
      const auto* rows = chain_rows(chain);
      if (rows == nullptr) continue;
      std::optional<double> reference;
      const auto& mode = member(rule, "strikeMode");
      if (mode.is_string() && mode.get_ref<const std::string&>() == "fixed") {
        const auto& fixed = member(rule, "fixedStrike");
        // An unusable fixed strike leaves `reference` empty; it does not fall back to the spot
        // price.
        if (fixed.is_number() && std::isfinite(fixed.get<double>()) && fixed.get<double>() > 0) {
          reference = fixed.get<double>();
        }
      } else {
        reference = chain_spot(prices, *chain, clock);
      }
      const auto centre = model::nearest_strike_row(reference, *rows);
      if (!centre) continue;
      // The magnitude is enough because the centre stays put and the window grows on both sides.
      // An `atmOffset` of -2 with an `autoHedgeDistance` of 5 gives half-width 8 + 2 + 5 = 15, so
      // up to 31 rows.
      const std::size_t offset = capped_rows(member(rule, "atmOffset"), true);
      const std::size_t hedge = capped_rows(member(rule, "autoHedgeDistance"), false);
      add_window(out, *rows, *centre, 8 + offset + hedge, {"ce_id", "pe_id"});
    }
  }

  for (const auto& p : positions) {
    if (p.net_qty >= 0 || !p.instrument.is_object()) continue;
    const auto* rows = chain_rows(model::chain_for_selection(
        prices, member(p.instrument, "underlying"), member(p.instrument, "expiry")));
    if (rows == nullptr) continue;
    const auto& camel = member(p.instrument, "optionType");
    const auto& side = camel.is_string() ? camel : member(p.instrument, "option_type");
    if (!side.is_string()) continue;
    // Any type text other than exactly "CE" or "PE" is skipped, as there is no column to search.
    const char* name = side == "CE" ? "ce_id" : side == "PE" ? "pe_id" : nullptr;
    if (name == nullptr) continue;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (token_from_value(member((*rows)[i], name)) == p.exchange_instrument_id) {
        // Centred on the position's own row, so a strike shift of up to 24 rows in either
        // direction stays inside the window wherever the chain has such a row. Only the position's
        // own side is added.
        add_window(out, *rows, i, 24, {name});
        break;
      }
    }
  }

  // Sorting has to come first, as std::unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace app::automation
