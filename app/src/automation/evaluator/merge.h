// app::automation::evaluator merge of edited rules: what a save of the rule settings must
// respect and what it resets.
//
// `merge_straddle_config` compares the edited settings with the stored ones and with the
// journal before anything is stored. It refuses edits that would pull the ground from under
// orders or cycles in flight (a straddle rule with a queued plan, a pending order or an active
// cycle may not be removed, nor its entry configuration changed; the row protection of a
// position a pending exit expects may not change), re-arms the legs of price-check and
// price-action rules whose configuration changed (their `ceCompleted` / `peCompleted` become
// false), and checks the straddle protection prices and slice quantities. It changes only the
// two completion members of the edited settings.
//
// `changed_rule_keys` runs after an armed save was written: it empties every trigger
// confirmation and forgets the live stops, trailing states, fired keys and baselines of the
// rows and rules whose configuration changed, so that an edited rule starts fresh.
//
// Equality here is json_equal (1 and 1.0 differ, a missing member equals null).
//
// Thread safety: pure functions over values the caller owns (the automation state's lock held
// by the caller when they are its record's).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"

namespace app::automation::evaluator {

inline constexpr std::string_view kCloseCycleFirst =
    "Close the active straddle cycle before removing its rule";
inline constexpr std::string_view kEntryConfigurationFixed =
    "Entry configuration is fixed for the active cycle; edit absolute SL/target instead";
inline constexpr std::string_view kWaitForPendingExit =
    "Wait for the position's pending exit or shift before editing protection";
inline constexpr std::string_view kStraddlePricesPositive =
    "Straddle protection prices must be positive or cleared";
inline constexpr std::string_view kWholeLotSlices = "Enter a positive whole-lot slice quantity";

// A member of a rule object; null when missing or when `rule` is not an object.
[[nodiscard]] const nlohmann::json& rule_member(const nlohmann::json& rule, std::string_view name);

// The first object of `rules[category]` whose `uniqueId` is the text `id`; nullptr when none.
[[nodiscard]] const nlohmann::json* find_rule_by_id(const nlohmann::json& rules,
                                                    std::string_view category,
                                                    std::string_view id);

// Ok, or the first refusal (texts above). `next` may have its price legs re-armed even when a
// later step refuses; the caller stores it only on success.
[[nodiscard]] std::expected<void, std::string> merge_straddle_config(const Settings& old_settings,
                                                                     Settings& next,
                                                                     const Journal& journal);

// Resets the armed session's memory of what changed between `old_settings` and `next`, for the
// given broker positions (see the top).
void changed_rule_keys(ArmedSession& session, const Settings& old_settings, const Settings& next,
                       std::span<const model::Position> positions);

}  // namespace app::automation::evaluator
