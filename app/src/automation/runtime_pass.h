// app::automation runtime pass: what one runtime loop keeps from pass to pass and the values of
// one pass, shared by the loop (runtime_loop.cpp) and its two stages: the completion stage
// (completion_stage.cpp), which finishes the submission in flight once the broker's order book
// shows every one of its orders done, and the planning stage (planning_stage.cpp), which chooses
// at most one plan, checks the world again, writes the plan to the journal and only then sends
// its orders.
//
// Internal to the loop: nothing outside the three files above includes it.
//
// Thread safety: `LoopState` and `Pass` belong to the loop's task alone. The stage functions
// that take `AutomationState` and `PriceState` expect the caller to hold both locks (price
// state first); the coroutines take the locks themselves, never across an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/price_state.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

namespace app::automation {

inline constexpr std::string_view kNoFillNotice =
    "The automation order closed without a fill. Review Orders before rearming.";
inline constexpr std::string_view kUnbuildableNotice =
    "The automation could not build an order for a fired rule, so nothing was sent. Review the "
    "rule and its position before rearming.";
inline constexpr std::string_view kTooManyOrdersNotice =
    "The fired rule needs more orders than the broker accepts in one batch, so nothing was "
    "sent. Exit the positions from the terminal before rearming.";
inline constexpr std::string_view kRefusedBeforeSending =
    "The automation order was refused before it was sent: ";
inline constexpr std::string_view kPositionChanged =
    "A position changed while a rule was confirming.";
inline constexpr std::string_view kQueuedMismatch =
    "A queued order no longer matches the broker positions. Review it before clearing.";

// How often a pending order missing from the book has its history asked for, and after how
// many fruitless requests its outcome counts as unknown.
inline constexpr std::chrono::seconds kHistoryRetry{10};
inline constexpr std::uint8_t kHistoryAttempts = 3;

// The history lookups of one pending order missing from the order book.
struct OrderHistoryEntry {
  std::optional<foundation::runtime::TimePoint> requested;  // the last request
  std::optional<nlohmann::json> record;                     // the terminal record found
  std::uint8_t attempts = 0;                                // saturates at 255
};

// What the loop keeps from one pass to the next.
struct LoopState {
  LocalApiContext api;
  std::filesystem::path data_dir;
  std::shared_ptr<Automation> automation;
  std::shared_ptr<PriceState> prices;
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock;
  std::uint64_t last_epoch = std::numeric_limits<std::uint64_t>::max();  // matches no epoch
  nlohmann::json last_pins;  // null: the next array is posted whatever it holds
  ChainMap chain_cache;
  std::unordered_map<ChainKey, foundation::runtime::TimePoint, ChainKeyHash> chain_attempts;
  std::unordered_map<std::string, OrderHistoryEntry> history_cache;  // by order id
  std::optional<Protection> last_rows;  // the document's row maps at the last ready pass
};

// The values of one pass.
struct Pass {
  std::string account;
  std::uint64_t epoch = 0;
  bool needs_refresh = false;
  std::vector<model::Position> positions;
  std::optional<Submission> pending;     // a snapshot of the journal's pending submission
  std::optional<nlohmann::json> orders;  // the order book (an array), when it was read
  Settings settings;
  std::optional<Submission> completed;  // the snapshot found done at the completion check
};

// A plan chosen by the planning stage, with what it was chosen from.
struct Candidate {
  Candidate() = default;  // not an aggregate: it is handed to a coroutine by value
  Plan plan;
  std::uint64_t revision = 0;  // the record's revision when the plan was chosen
  bool queued = false;         // the journal's continuation, not a fresh evaluation
  Settings settings;           // the settings the plan was chosen under
};

// --- The completion stage ---------------------------------------------------------------------

// Pending orders missing from the book: their terminal records looked up in their histories
// (each id at most every 10 s; an id holding anything but ASCII letters, digits and "-" is
// never put into a request) and added to the pass's order list; an id that three lookups could
// not settle makes the outcome unknown and disarms.
[[nodiscard]] foundation::runtime::Task<void> look_up_missing_orders(LoopState& loop, Pass& pass);

// Whether the pending submission is done (known outcome; no ids, or every id terminal in the
// book): then the snapshot is remembered in `pass.completed` and the positions asked of the
// broker again. False ends the pass (those positions are not synchronised).
[[nodiscard]] foundation::runtime::Task<bool> check_completion(LoopState& loop, Pass& pass);

// Finishes the remembered submission, when the journal still holds it (both locks held).
void track_completed(const LoopState& loop, const Pass& pass, AutomationState& state,
                     const PriceState& prices);

// --- The planning stage -----------------------------------------------------------------------

// The continuation, or the plan of an evaluation while armed (both locks held). May rewrite the
// queued plan of a straddle entry that gave way to its cycle's exit.
[[nodiscard]] std::optional<Candidate> choose_plan(const LoopState& loop, const Pass& pass,
                                                   AutomationState& state,
                                                   const PriceState& prices);

// The re-checks, the commit and the send of `candidate`.
[[nodiscard]] foundation::runtime::Task<void> commit_and_send(LoopState& loop, const Pass& pass,
                                                              Candidate candidate);

// Whether two plans have the same key and the same orders and next orders, element by element.
[[nodiscard]] bool same_plan_orders(const Plan& plan, const Plan& other);

// Whether `fresh` still shows what `plan` was computed from: the same open derivative positions
// for an account-level key, every expected position with its three quantities, and nothing open
// on an instrument the plan requires flat.
[[nodiscard]] bool plan_matches_positions(const Plan& plan, std::span<const model::Position> fresh);

}  // namespace app::automation
