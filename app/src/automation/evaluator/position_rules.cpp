/*
 * Guards each watched position with its saved stop and target and builds an exit plan for the
 * first one confirmed. For each position, position_protection finds the stop in force, trailing it
 * through trail_stop where the session holds a trailing entry, and tests the stop before the
 * target. Trailing state and the last stop used live in the session, so they carry over from pass
 * to pass and a stop stays known while no fresh price is available.
 */
#include "app/src/automation/evaluator/position_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/src/json/members.h"

namespace app::automation::evaluator {

using foundation::json::find_member;
using foundation::json::string_member;

namespace {

constexpr double kDefaultRatio = 0.5;

// An unsigned 16-bit decimal integer above 0, with at most one leading "+".
std::optional<std::uint16_t> ratio_term(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed here; "++1" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Refuses text left over, as in "1.5", values above 65535, and 0, which keeps the divisor in
  // trailing_ratio above zero.
  if (error != std::errc{} || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

// The saved value of `key` in one of the rows' optional-price maps when it is above 0.
std::optional<double> positive_row_value(const std::map<std::string, std::optional<double>>& map,
                                         const std::string& key) {
  const auto it = map.find(key);
  // Written as a negated comparison so that NaN is refused too.
  if (it == map.end() || !it->second || !(*it->second > 0.0)) return std::nullopt;
  return *it->second;
}

double row_fraction(const std::map<std::string, double>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? 1.0 : it->second;
}

// The stop in force for a watched position with a saved stop, recorded in `live_stops`.
double stop_in_force(Pass& pass, const WatchedPosition& watched, std::optional<double> price,
                     double saved_stop) {
  auto& live_stops = pass.session.live_stops;
  double stop = saved_stop;
  const auto trailing = pass.session.trailing.find(watched.key);
  if (trailing != pass.session.trailing.end() && price) {
    // Without a value from trail_stop, as when trailing is switched off, the saved stop applies.
    stop =
        trail_stop(trailing->second, pass.settings.execution, *watched.position, *price, saved_stop)
            .value_or(saved_stop);
  } else if (const auto live = live_stops.find(watched.key); live != live_stops.end()) {
    // Reached when there is no trailing entry or no fresh price: the stop recorded earlier stays
    // in force instead of falling back to the saved one.
    stop = live->second;
  }
  live_stops.insert_or_assign(watched.key, stop);
  return stop;
}

// The plan exiting `fraction` of one position; none when that exit cannot be built.
std::optional<Plan> exit_plan(std::string key, const model::Position& position, double fraction) {
  auto order = model::exit_order_for_fraction(position, fraction);
  if (!order) return std::nullopt;
  const model::Position* const one[] = {&position};
  return new_plan(std::move(key), {std::move(*order)}, {}, one);
}

}  // namespace

// "1:2" gives 0.5 and "3:2" gives 1.5. Text that does not parse, such as "1:0" or "1:2:3", gives
// the default.
double trailing_ratio(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return kDefaultRatio;
  const auto a = ratio_term(text.substr(0, colon));
  const auto b = ratio_term(text.substr(colon + 1));
  if (!a || !b) return kDefaultRatio;
  return static_cast<double>(*a) / static_cast<double>(*b);
}

std::optional<double> trail_stop(Trailing& entry, const nlohmann::json& execution,
                                 const model::Position& position, double price, double saved_stop) {
  // The execution settings override the row's own mode and ratio, and the choice is written into
  // the entry. This happens before the `enabled` test, so a disabled entry takes it over too. An
  // unknown mode is ignored.
  if (const nlohmann::json* chosen = find_member(execution, "trailingSL");
      chosen != nullptr && chosen->is_object()) {
    if (const std::string* mode = string_member(*chosen, "mode");
        mode != nullptr && (*mode == "profit" || *mode == "immediate")) {
      entry.mode = *mode;
    }
    if (const std::string* ratio = string_member(*chosen, "ratio")) entry.ratio = *ratio;
  }
  if (!entry.enabled) return std::nullopt;

  const bool long_position = position.net_qty > 0;
  const double b = entry.bestPrice && !std::isnan(*entry.bestPrice) ? *entry.bestPrice : price;
  // The best price only moves in the position's favour: up for a long, down for a short. That is
  // what keeps the stop from loosening when the price turns back.
  const double best = long_position ? std::max(price, b) : std::min(price, b);
  entry.bestPrice = best;
  // Set once, from the first price seen while trailing is enabled, and kept from then on.
  if (!entry.referencePrice) entry.referencePrice = price;
  double ref = *entry.referencePrice;
  // Profit mode measures from the entry price, else from the average of the opening side; with
  // neither above 0 the stored reference is used.
  if (entry.mode == "profit") {
    const double average = long_position ? position.buy_avg : position.sell_avg;
    if (position.entry_price > 0.0) {
      ref = position.entry_price;
    } else if (average > 0.0) {
      ref = average;
    }
  }
  const double r = trailing_ratio(entry.ratio);
  const double base = entry.baseSL.value_or(saved_stop);
  // Base 90, reference 100, best 110 and ratio "1:2" give 90 + 10 * 0.5 = 95. A fall to 104 leaves
  // the best at 110 and the stop at 95.
  if (long_position) return base + std::max(best - ref, 0.0) * r;
  // The mirror case: base 110, reference 100 and best 90 at the same ratio give 105. The lower
  // bound stops a long fall from pushing the stop below kLowestShortStop.
  return std::max(base - std::max(ref - best, 0.0) * r, kLowestShortStop);
}

SectionResult position_protection(Pass& pass) {
  const Protection& rows = pass.settings.rows;
  std::string trigger;  // reused for every key of the pass
  for (const auto& watched : pass.watched) {
    const model::Position& p = *watched.position;
    const bool long_position = p.net_qty > 0;
    const auto price = model::fresh_price(pass.prices, p.exchange_instrument_id, pass.clock);

    std::optional<double> stop;
    // Trailing needs a saved stop above 0; without one the row has no stop, whatever its trailing
    // entry says.
    if (const auto saved = positive_row_value(rows.rowSls, watched.key)) {
      stop = stop_in_force(pass, watched, price, *saved);
    }
    const auto target = positive_row_value(rows.rowTargets, watched.key);

    trigger.assign("row:").append(watched.key).append(":SL");
    const Condition stop_condition =
        !stop || !price ? Condition::Undecided
                        : condition_of(long_position ? *price <= *stop : *price >= *stop);
    if (confirm_trigger(pass.session, trigger, price.value_or(0.0), stop_condition, pass.ticks,
                        pass.now)) {
      // The pass ends here even if exit_plan returns none, so later positions are not judged in
      // this pass.
      return PassEnd{exit_plan(trigger, p, row_fraction(rows.rowSlExitFractions, watched.key))};
    }

    // Swaps only the last two characters, which works because both suffixes have the same length.
    trigger.replace(trigger.size() - 2, 2, "TP");
    const Condition target_condition =
        !target || !price ? Condition::Undecided
                          : condition_of(long_position ? *price >= *target : *price <= *target);
    if (confirm_trigger(pass.session, trigger, price.value_or(0.0), target_condition, pass.ticks,
                        pass.now)) {
      return PassEnd{exit_plan(trigger, p, row_fraction(rows.rowTargetExitFractions, watched.key))};
    }
  }
  return std::nullopt;
}

}  // namespace app::automation::evaluator
