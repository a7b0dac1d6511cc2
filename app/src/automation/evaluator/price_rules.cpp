/*
 * Judges the three price rule lists one after another and returns at the first rule that yields a
 * plan, so later rules wait for another pass. Check and action rules share one path: leg_rules
 * builds the plan key, and judge_leg finds the position, tests its price, confirms the trigger and
 * builds an exit or a strike shift. Difference rules pick their two legs themselves. The steps
 * share one key string as a scratch buffer, so a helper that appends to it must cut it back, or
 * the plan would carry the wrong key.
 */
#include "app/src/automation/evaluator/price_rules.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/automation/evaluator/rule_fields.h"
#include "app/src/automation/evaluator/strike_shift.h"
#include "foundation/src/json/members.h"

namespace app::automation::evaluator {

using foundation::json::find_member;
using foundation::json::string_member;

namespace {

constexpr std::uint64_t kMaxShiftRows = 24;

enum class Kind { Check, Action };

struct RuleLeg {
  std::string_view type;       // "CE" or "PE"
  const char* completed;       // member marking the leg done
  const char* check_value;     // trigger of a check rule
  const char* action_value;    // points of an action rule
  const char* instrument;      // member holding the leg's token
};

// The order decides which leg is judged first: a plan for the call ends the pass and leaves the
// put for a later one.
const RuleLeg kLegs[] = {
    {"CE", "ceCompleted", "ceTriggerValue", "cePts", "ceInstrumentId"},
    {"PE", "peCompleted", "peTriggerValue", "pePts", "peInstrumentId"},
};

// The rule's id and index when it takes part at all.
struct RuleHead {
  const std::string* id = nullptr;
  const std::string* index = nullptr;
};

std::optional<RuleHead> rule_head(const nlohmann::json& rule) {
  if (!rule.is_object() || !is_json_true(rule, "enabled")) return std::nullopt;
  const std::string* id = string_member(rule, "uniqueId");
  const std::string* index = string_member(rule, "index");
  if (id == nullptr || index == nullptr) return std::nullopt;
  return RuleHead{id, index};
}

const nlohmann::json* rule_list(const Pass& pass, std::string_view category) {
  const nlohmann::json* list = find_member(pass.settings.rules, category);
  return list != nullptr && list->is_array() ? list : nullptr;
}

// For example 3 stays 3, 30 becomes 24, and 0, -2, 1.5 or a missing member become 1, so a shift is
// at least one row.
std::uint64_t shift_rows(const nlohmann::json& rule, std::string_view member) {
  const auto rows = non_negative_integer(find_member(rule, member));
  if (!rows || *rows == 0) return 1;
  return std::min(*rows, kMaxShiftRows);
}

// Drops the confirmations of both directions of the leg whose plan key is `key`.
void drop_directions(ArmedSession& session, std::string& key) {
  const std::size_t size = key.size();
  session.confirmations.erase(key.append(":true"));
  key.resize(size);
  session.confirmations.erase(key.append(":false"));
  key.resize(size);
}

// The leg's single position, or none (dropping the leg's counts) when there is none or more.
const model::Position* single_leg_position(Pass& pass, const RuleHead& head, const RuleLeg& leg,
                                           const nlohmann::json& rule, std::string& key) {
  // The second search starts just after the first hit: with a match at 2 it runs from 3, and
  // another hit makes it unclear which position the rule means.
  const auto first = find_rule_leg_position(pass.watched, 0, *head.index, leg.type, rule);
  if (first && !find_rule_leg_position(pass.watched, *first + 1, *head.index, leg.type, rule)) {
    return pass.watched[*first].position;
  }
  drop_directions(pass.session, key);
  return nullptr;
}

// One leg of a check or action rule; a plan when it fires and its action can be built.
std::optional<Plan> judge_leg(Pass& pass, Kind kind, const nlohmann::json& rule,
                              const RuleHead& head, const RuleLeg& leg, std::string& key) {
  if (is_json_true(rule, leg.completed)) return std::nullopt;
  const nlohmann::json* member =
      find_member(rule, kind == Kind::Check ? leg.check_value : leg.action_value);
  const auto value = member != nullptr ? is_positive_number(*member) : std::nullopt;
  if (!value) return std::nullopt;

  const model::Position* p = single_leg_position(pass, head, leg, rule, key);
  if (p == nullptr) return std::nullopt;
  const double entry = p->entry_price > 0.0 ? p->entry_price : p->sell_avg;
  // Written as a negated comparison so that a NaN entry is refused too.
  if (kind == Kind::Action && !(entry > 0.0)) return std::nullopt;
  const auto price = model::fresh_price(pass.prices, p->exchange_instrument_id, pass.clock);
  if (!price) {
    drop_directions(pass.session, key);
    return std::nullopt;
  }

  // These defaults suit a check rule, which can only shift away, and an action rule outside its
  // band; each kind below changes just one of them.
  bool upward = true;
  Condition condition = Condition::Met;
  if (kind == Kind::Check) {
    condition = condition_of(*price > *value);
  } else {
    // With an entry of 100 and 20 points the band runs from 80 to 120: 119.95 lies inside and ends
    // the leg here, while exactly 120 breaks upward and exactly 80 downward.
    const double lower = entry - *value;
    const double upper = entry + *value;
    if (*price > lower && *price < upper) return std::nullopt;
    upward = *price >= upper;
  }
  // Looked up before the direction is added, so a leg that has fired in one direction is passed
  // over in the other as well.
  if (pass.session.fired.contains(key)) return std::nullopt;

  // Confirmations are counted per direction, so an upward break does not add to a downward one.
  // The suffix is removed right away because the plan built below takes the bare key.
  const std::size_t size = key.size();
  key.append(upward ? ":true" : ":false");
  const bool fires = confirm_trigger(pass.session, key, *price, condition, pass.ticks, pass.now);
  key.resize(size);
  if (!fires) return std::nullopt;

  const std::string* action = string_member(rule, "action");
  if (action != nullptr && *action == "exit") {
    auto order = model::exit_order_for_fraction(*p, 1.0);
    if (!order) return std::nullopt;
    const model::Position* const one[] = {p};
    return new_plan(key, {std::move(*order)}, {}, one);
  }
  const std::uint64_t rows = shift_rows(rule, kind == Kind::Check ? "moveAwaySteps" : "steps");
  return plan_strike_shift(key, *p, upward, rows, pass.prices, pass.clock);
}

SectionResult leg_rules(Pass& pass, Kind kind, std::string& key) {
  const std::string_view category = kind == Kind::Check ? "priceCheckRules" : "priceActionRules";
  const nlohmann::json* list = rule_list(pass, category);
  if (list == nullptr) return std::nullopt;
  for (const auto& rule : *list) {
    const auto head = rule_head(rule);
    if (!head) continue;
    for (const auto& leg : kLegs) {
      // Rebuilt from scratch for each leg, giving for instance "priceCheckRules:r1:CE" for a rule
      // whose id is r1.
      key.assign(category).append(":").append(*head->id).append(":").append(leg.type);
      if (auto plan = judge_leg(pass, kind, rule, *head, leg, key)) return PassEnd{std::move(plan)};
    }
  }
  return std::nullopt;
}

struct Priced {
  const model::Position* position = nullptr;
  double price = 0.0;
};

SectionResult difference_rules(Pass& pass, std::string& key) {
  const nlohmann::json* list = rule_list(pass, "priceDiffRules");
  if (list == nullptr) return std::nullopt;
  for (const auto& rule : *list) {
    const auto head = rule_head(rule);
    if (!head) continue;
    key.assign("priceDiffRules:").append(*head->id);

    std::optional<Priced> call;
    std::optional<Priced> put;
    for (const auto& watched : pass.watched) {
      const model::Position& p = *watched.position;
      if (p.net_qty >= 0 || !instrument_underlying_is(p.instrument, *head->index)) continue;
      const std::string* type = instrument_option_type(p.instrument);
      if (type == nullptr || (*type != "CE" && *type != "PE")) continue;
      const auto price = model::fresh_price(pass.prices, p.exchange_instrument_id, pass.clock);
      if (!price) continue;
      // A reference, so the assignment below fills `call` or `put` itself; on equal prices the
      // strict comparison keeps the position that comes first in `watched`.
      auto& best = *type == "CE" ? call : put;
      if (!best || *price > best->price) best = Priced{&p, *price};
    }
    if (!call || !put) {
      pass.session.confirmations.erase(key);
      continue;
    }
    const std::string* way = string_member(rule, "way");
    const bool away = way != nullptr && *way == "move_away";
    const bool call_dearer = call->price > put->price;
    // With a call at 120 and a put at 80, "move_away" makes both sides true and picks the call;
    // any other `way` compares false with true and picks the put.
    const Priced& chosen = away == call_dearer ? *call : *put;

    // Counted by token over all watched positions, long ones included; a second holder makes it
    // unclear which one to shift, so the rule is passed over.
    std::size_t holders = 0;
    for (const auto& watched : pass.watched) {
      if (watched.position->exchange_instrument_id == chosen.position->exchange_instrument_id) {
        ++holders;
      }
    }
    if (holders != 1) {
      pass.session.confirmations.erase(key);
      continue;
    }

    const double difference = std::fabs(call->price - put->price);
    const nlohmann::json* trigger = find_member(rule, "triggerValue");
    const auto level = trigger != nullptr ? is_positive_number(*trigger) : std::nullopt;
    // Prices of 120 and 80 are 40 apart: above a level of 30 but not above one of 40. An unusable
    // level still reaches confirm_trigger, as undecided.
    const Condition condition = level ? condition_of(difference > *level) : Condition::Undecided;
    if (!confirm_trigger(pass.session, key, difference, condition, pass.ticks, pass.now)) continue;
    // `away` serves as the shift direction here, as `upward` does for a leg; without a plan the
    // loop goes on to the next rule.
    if (auto plan = plan_strike_shift(key, *chosen.position, away, 1, pass.prices, pass.clock)) {
      return PassEnd{std::move(plan)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_rule_leg_position(std::span<const WatchedPosition> watched,
                                                  std::size_t from, std::string_view index,
                                                  std::string_view leg,
                                                  const nlohmann::json& rule) {
  const nlohmann::json* id = find_member(rule, leg == "CE" ? "ceInstrumentId" : "peInstrumentId");
  const auto token = id != nullptr ? model::token_from_value(*id) : std::nullopt;
  // Without a token nothing matches; index and option type alone never select a position.
  if (!token) return std::nullopt;
  for (std::size_t i = from; i < watched.size(); ++i) {
    const model::Position& p = *watched[i].position;
    if (p.net_qty >= 0 || p.exchange_instrument_id != *token) continue;
    if (!instrument_underlying_is(p.instrument, index)) continue;
    const std::string* type = instrument_option_type(p.instrument);
    if (type != nullptr && *type == leg) return i;
  }
  return std::nullopt;
}

SectionResult price_rules(Pass& pass) {
  std::string key;  // reused for every key of the section
  if (auto end = leg_rules(pass, Kind::Check, key)) return end;
  if (auto end = leg_rules(pass, Kind::Action, key)) return end;
  return difference_rules(pass, key);
}

}  // namespace app::automation::evaluator
