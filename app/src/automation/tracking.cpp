#include "app/src/automation/tracking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/automation/evaluator/rule_fields.h"
#include "app/src/automation/evaluator/strike_shift.h"
#include "app/src/automation/order_reports.h"
#include "app/src/automation/straddle/cycle.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

namespace app::automation {

namespace {

using evaluator::is_json_true;
using foundation::json::find_member;
using foundation::json::string_member;
using model::Position;

constexpr std::string_view kRowPrefix = "row:";

struct RowKey {
  std::string_view position_key;
  std::string_view kind;  // "SL" for a stop-loss, anything else a target
};

// "row:" + position key + ":" + kind, split at the last ":"; the position key holds ":" itself.
std::optional<RowKey> row_key(std::string_view key) {
  if (!key.starts_with(kRowPrefix)) return std::nullopt;
  const std::size_t last = key.rfind(':');
  if (last < kRowPrefix.size()) return std::nullopt;
  return RowKey{key.substr(kRowPrefix.size(), last - kRowPrefix.size()), key.substr(last + 1)};
}

const Position* first_with_key(std::span<const Position> positions, std::string_view key) {
  for (const auto& p : positions) {
    if (model::position_key(p) == key) return &p;
  }
  return nullptr;
}

bool any_open_with_key(std::span<const Position> positions, std::string_view key) {
  return std::ranges::any_of(positions, [&](const Position& p) {
    return p.net_qty != 0 && model::position_key(p) == key;
  });
}

bool any_open_derivative(std::span<const Position> positions) {
  return std::ranges::any_of(positions, [](const Position& p) {
    return p.net_qty != 0 && model::is_derivative_segment(p.exchange_segment);
  });
}

// The account and ATM-straddle limits, each with the partner of its pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGlobalLimits{{
    {"accountSL", "accountTarget"},
    {"accountTarget", "accountSL"},
    {"atmStraddleSL", "atmStraddleTarget"},
    {"atmStraddleTarget", "atmStraddleSL"},
}};

// Removes the protection whose trigger made the plan: the fired row stop or target (the whole row
// once the position is flat), or the fired account limit (its partner too once no derivative
// position is open). Exit fractions stay: they are the user's preference, not a level.
void clear_fired_protection(Settings& settings, std::string_view key,
                            std::span<const Position> positions) {
  if (const auto row = row_key(key)) {
    const std::string k(row->position_key);
    Protection& rows = settings.rows;
    if (row->kind == "SL") {
      rows.rowSls.erase(k);
      rows.rowTrailingConfigs.erase(k);
    } else {
      rows.rowTargets.erase(k);
    }
    if (!any_open_with_key(positions, k)) {
      rows.rowSls.erase(k);
      rows.rowTargets.erase(k);
      rows.rowTrailingConfigs.erase(k);
    }
    return;
  }
  for (const auto& [limit, partner] : kGlobalLimits) {
    if (key != limit) continue;
    // The limit fired from this object, so it is one; anything else has nothing to clear.
    if (!settings.global.is_object()) return;
    settings.global[std::string(limit)] = nullptr;
    if (!any_open_derivative(positions)) settings.global[std::string(partner)] = nullptr;
    return;
  }
}

// To the nearest hundredth, halves away from zero; null when the value is not finite.
nlohmann::json two_decimals(double value) {
  if (!std::isfinite(value)) return nullptr;
  const double scaled = value * 100.0;
  // A value this large has no hundredths left to round.
  if (!std::isfinite(scaled)) return value;
  const double rounded = std::round(scaled) / 100.0;
  if (!std::isfinite(rounded)) return nullptr;
  return rounded;
}

// `autoEnabledPercentage` as a fraction within 0..1; anything but a number counts as 0.
double auto_fraction(const nlohmann::json& rule) {
  const nlohmann::json* p = find_member(rule, "autoEnabledPercentage");
  if (p == nullptr || !p->is_number()) return 0.0;
  const double percent = p->get<double>();
  if (!(percent > 0.0)) return 0.0;
  return std::min(percent, 100.0) / 100.0;
}

bool percentage_mode(const nlohmann::json& rule) {
  const std::string* mode = string_member(rule, "autoUpdateMode");
  return mode != nullptr && *mode == "percentage";
}

void mark_leg_completed(nlohmann::json& rule, std::string_view leg) {
  rule[foundation::text::lower_ascii(leg) + "Completed"] = true;
}

// The copy of an instrument member, null when absent.
nlohmann::json instrument_value(const Position& position, std::string_view name) {
  const nlohmann::json* v = find_member(position.instrument, name);
  return v != nullptr ? *v : nlohmann::json(nullptr);
}

struct RuleKey {
  std::string_view category;
  std::string_view id;
  std::optional<std::string_view> leg;
};

// Category, id and optional leg of a price rule's plan key, split at every ":".
std::optional<RuleKey> rule_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = key.find(':', start);
    parts.push_back(key.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  const std::string_view category = parts[0];
  if (category != "priceCheckRules" && category != "priceDiffRules" &&
      category != "priceActionRules") {
    return std::nullopt;
  }
  RuleKey out{category, parts[1], std::nullopt};
  if (parts.size() > 2) out.leg = parts[2];
  return out;
}

nlohmann::json* find_rule(nlohmann::json& rules, const RuleKey& key) {
  if (!rules.is_object()) return nullptr;
  const auto list = rules.find(std::string(key.category));
  if (list == rules.end() || !list->is_array() || list->empty()) return nullptr;
  for (auto& rule : *list) {
    const std::string* id = string_member(rule, "uniqueId");
    if (rule.is_object() && id != nullptr && *id == key.id) return &rule;
  }
  return nullptr;
}

// The rule of a fully filled plan without a second step: re-armed on the short option now held
// when it updates itself, otherwise its leg is done or the rule is off. Yields `rearmed`.
bool rearm_price_rule(Settings& settings, std::string_view plan_key,
                      std::span<const Position> positions, const PriceState& prices,
                      const foundation::runtime::MonotonicClock& clock) {
  const auto key = rule_key(plan_key);
  if (!key) return false;
  nlohmann::json* found = find_rule(settings.rules, *key);
  if (found == nullptr || !is_json_true(*found, "enabled")) return false;
  nlohmann::json& rule = *found;

  if (key->category == "priceActionRules" || !is_json_true(rule, "isAutoEnabled")) {
    if (key->leg) {
      mark_leg_completed(rule, *key->leg);
      rule["enabled"] =
          rule_has_armed_leg(rule, key->category == "priceActionRules" ? "Pts" : "TriggerValue");
    } else {
      rule["enabled"] = false;
    }
    return false;
  }

  const double fraction = auto_fraction(rule);
  const std::string underlying = foundation::json::string_member_or(rule, "index");
  if (key->category == "priceDiffRules") {
    const auto ce = evaluator::resolve_rule_instrument(positions, underlying, "CE", prices, clock);
    const auto pe = evaluator::resolve_rule_instrument(positions, underlying, "PE", prices, clock);
    if (!ce || !pe) {
      rule["enabled"] = false;
      return false;
    }
    if (percentage_mode(rule)) {
      rule["triggerValue"] = two_decimals((ce->price + pe->price) * fraction);
    }
    rule["enabled"] = true;
    return true;
  }

  // A price-check rule.
  if (key->leg) {
    const auto held =
        evaluator::resolve_rule_instrument(positions, underlying, *key->leg, prices, clock);
    if (held) {
      const std::string prefix = *key->leg == "CE" ? "ce" : "pe";
      const Position& p = *held->position;
      rule[prefix + "InstrumentId"] = p.exchange_instrument_id;
      rule[prefix + "TradingSymbol"] = p.trading_symbol;
      rule[prefix + "Strike"] = instrument_value(p, "strike");
      rule[prefix + "Expiry"] = instrument_value(p, "expiry");
      if (percentage_mode(rule)) {
        rule[prefix + "TriggerValue"] = two_decimals(held->price * (1.0 + fraction));
      }
      rule["enabled"] = true;
      return true;
    }
    mark_leg_completed(rule, *key->leg);
  }
  rule["enabled"] = rule_has_armed_trigger_leg(rule);
  return false;
}

// The opening half of a shift, once its closing half has filled.
Plan continuation(const Plan& finished) {
  Plan next = finished;
  next.orders = finished.next;
  next.next.clear();
  next.require_flat = finished.orders;
  next.require_flat.insert(next.require_flat.end(), finished.next.begin(), finished.next.end());
  next.expected.clear();
  return next;
}

// expected - sign(expected) x quantity, or nothing when it does not fit.
std::optional<std::int64_t> after_exit(std::int64_t expected, std::int64_t quantity) {
  const std::int64_t sign = (expected > 0) - (expected < 0);
  std::int64_t moved = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(sign, quantity, &moved) ||
      __builtin_sub_overflow(expected, moved, &out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::expected<bool, std::string> track_submissions(
    Journal& journal, const Submission& submission, std::span<const nlohmann::json> book,
    std::span<const Position> positions, const PriceState& prices,
    const foundation::runtime::MonotonicClock& clock) {
  if (!std::holds_alternative<Effect::Standard>(submission.plan.effect.value)) {
    return straddle::advance_straddle_cycle(journal, submission, book, positions);
  }
  // A copy: `submission` may be the journal's own pending one, which goes below.
  const Plan plan = submission.plan;
  const auto fills = parse_order_report(submission, book);
  bool fully_filled = true;
  bool nothing_filled = true;
  for (std::size_t i = 0; i < plan.orders.size(); ++i) {
    const std::int64_t filled = i < fills.size() ? fills[i].filled_quantity : 0;
    if (filled != plan.orders[i].quantity) fully_filled = false;
    if (filled != 0) nothing_filled = false;
  }

  // Every refusal comes before the first change, so that an error leaves the journal as given.
  if (!plan.next.empty()) {
    if (fully_filled) {
      for (const auto& order : plan.orders) {
        for (const auto& p : positions) {
          if (p.net_qty != 0 && model::position_matches_order(p, order)) {
            return std::unexpected(std::string(kWaitingForSourceClose));
          }
        }
      }
    } else if (!nothing_filled) {
      return std::unexpected(std::string(kShiftPartiallyFilled));
    }
  }

  journal.pending.reset();
  journal.queued.reset();
  if (!plan.next.empty()) {
    if (fully_filled) journal.queued = continuation(plan);
    return false;
  }
  if (!nothing_filled) clear_fired_protection(journal.settings, plan.key, positions);
  if (!fully_filled) return false;
  return rearm_price_rule(journal.settings, plan.key, positions, prices, clock);
}

void match_pending_orders_to_positions(ArmedSession& session, const Plan& plan,
                                       std::span<const Position> positions) {
  for (const auto& [key, expected] : plan.expected) {
    const Position* p = first_with_key(positions, key);
    if (p == nullptr || p->net_qty == 0) {
      session.baseline.erase(key);
      continue;
    }
    const auto exit = std::ranges::find_if(plan.orders, [&](const Order& order) {
      return order.exit && model::position_matches_order(*p, order);
    });
    if (exit == plan.orders.end()) continue;
    if (after_exit(expected[0], exit->quantity) == p->net_qty) {
      session.baseline.insert_or_assign(key, Quantities{p->net_qty, p->buy_qty, p->sell_qty});
    }
  }
  if (const auto row = row_key(plan.key); row && row->kind == "SL") {
    const std::string k(row->position_key);
    session.live_stops.erase(k);
    session.trailing.erase(k);
  }
}

void remember_short_fo_positions(ArmedSession& session, std::string_view key,
                                 std::span<const Position> positions) {
  session.fired.erase(std::string(key));
  for (const auto& p : positions) {
    if (p.net_qty >= 0 || !model::is_derivative_segment(p.exchange_segment)) continue;
    session.baseline.try_emplace(model::position_key(p),
                                 Quantities{p.net_qty, p.buy_qty, p.sell_qty});
  }
  session.confirmations.clear();
}

bool rule_has_armed_leg(const nlohmann::json& rule, std::string_view suffix) {
  for (const std::string_view leg : {"ce", "pe"}) {
    std::string name(leg);
    const nlohmann::json* value = find_member(rule, name.append(suffix));
    if (value == nullptr || !value->is_number()) continue;
    const double v = value->get<double>();
    if (!std::isfinite(v) || !(v > 0.0)) continue;
    if (!is_json_true(rule, std::string(leg) + "Completed")) return true;
  }
  return false;
}

bool rule_has_armed_trigger_leg(const nlohmann::json& rule) {
  return rule_has_armed_leg(rule, "TriggerValue");
}

}  // namespace app::automation
