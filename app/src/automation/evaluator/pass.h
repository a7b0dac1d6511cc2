// app::automation::evaluator pass: what the sections of one evaluation pass share, built once at
// its start. Used by the evaluator's own sections only.
//
// Thread safety: lives on the stack of one pass; views the caller's settings, positions and price
// state, which must not change while it lives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/automation/evaluator/evaluator.h"

namespace app::automation::evaluator {

struct WatchedPosition {
  const model::Position* position = nullptr;
  std::string key;  // position_key of `position`
};

struct Pass {
  const Settings& settings;
  ArmedSession& session;
  std::span<const model::Position> positions;
  const PriceState& prices;
  const Cycles& cycles;  // for the straddle sections
  const foundation::runtime::MonotonicClock& clock;
  foundation::runtime::TimePoint now;
  std::uint64_t ticks = 0;
  std::vector<const model::Position*> open;  // in position order
  std::vector<WatchedPosition> watched;      // in position order
  std::optional<double> account_pnl;         // none: unavailable this pass
  std::optional<double> straddle_premium;    // none: unavailable this pass
};

// What a section decided when it ends the pass: its plan, or none.
struct PassEnd {
  std::optional<Plan> plan;
};

// A section's result: nullopt to go on with the next section.
using SectionResult = std::optional<PassEnd>;

}  // namespace app::automation::evaluator
