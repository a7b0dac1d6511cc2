// zerodha_backend::market maintenance: producing a new instrument master and putting it into
// service, loading the saved one at start, and the refresh after each login.
//
// `generate_instrument_master` downloads Kite's instrument CSV, parses and validates it, writes
// every row with its fingerprint into instruments.sqlite and swaps the new master into the
// running back end, all or nothing: on any failure the previous master, database, selections and
// metadata stay. One run at a time (the state's master-generation lock, only tried, never
// awaited). A run reports its steps in the state's master progress record and its outcome as a
// `master_generation` event on the market channel.
//
// `spawn_master_generation` runs a generation as its own task on the back end's executor, so a
// run that has started always finishes (progress and event tell the real outcome) even when the
// request that started it goes away; the generate route awaits the returned handle.
//
// Activation (`parse_and_activate_master`, blocking) does the slow work first without any
// in-memory lock: parse, validate, and write all rows inside one open transaction, then release
// the document and read the staged rows back into the new in-memory master. Only then it
// takes, in the state's lock order, the Kite session lock (generation and token still current,
// back end not stopping), the instrument list (write) and the subscription state; recomputes the
// chain selections against the new master (dropping them when they no longer resolve, then
// seeding the default NIFTY selection when none remains); writes the metadata and commits; and
// installs the master, the subscriptions, the token map, and an empty quote cache. Ticks and
// routes wait only for that last step (its duration is returned as `lock_hold`).
//
// `run_master_auto_refresh` regenerates the master when the saved one is missing, unreadable as
// a time, or 72 hours old or older. A second trigger that finds a generation already running only
// logs that at INFO: the first run is refreshing the master.
//
// Thread safety: every function may be called from any task or thread; the locks are those of
// `app::ZerodhaState`, never held across an await.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/src/market/selection.h"
#include "zerodha-backend/src/market/storage.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::market {

using app::SubscriptionSelection;
using foundation::runtime::SystemTime;

inline constexpr std::string_view kMaintenanceTarget = "zerodha_backend::market::maintenance";
inline constexpr std::string_view kGenerationRunning = "Master generation is already running";
inline constexpr std::string_view kMasterSaved = "Kite master saved to SQLite";
inline constexpr std::chrono::seconds kMasterMaxAge{259200};

// The progress record at each step of a run.
[[nodiscard]] nlohmann::json downloading_master_progress();
[[nodiscard]] nlohmann::json saving_master_progress();
[[nodiscard]] nlohmann::json complete_master_progress();
[[nodiscard]] nlohmann::json failed_master_progress(std::string message);

// The start's subscription state over the loaded master: the default NIFTY selection when there
// is one.
[[nodiscard]] std::expected<app::SubscriptionSet, ApiError> initial_master_subscriptions(
    const std::vector<MasterInstrument>& rows);

// Opens the store at `path` (creating it when missing) and yields the stored rows that have a
// canonical underlying, in stored order (blocking).
[[nodiscard]] std::expected<std::vector<MasterInstrument>, ApiError> load_saved_master(
    const std::filesystem::path& path);

struct ActivationResult {
  std::uint64_t row_count = 0;
  // The chain selections that no longer resolve in the new master, in their order.
  std::vector<SubscriptionSelection> dropped;
  // How long the in-memory locks were held for the swap.
  std::chrono::nanoseconds lock_hold{0};
};

// The blocking step of a run (see the top). Errors: the parse's Input, Unauthorized, the
// selections' error, the store's Input or Storage.
[[nodiscard]] std::expected<ActivationResult, ApiError> parse_and_activate_master(
    const app::ZerodhaState& state, std::string csv, std::uint64_t session_generation);

// One run; {"count":N,"message":"Kite master saved to SQLite","success":true} or the error:
// Sync kMasterGenerationRunning, Unauthorized, the download's, the parse's, Storage.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, ApiError>>
generate_instrument_master(app::ZerodhaState state);

// Starts a run as its own task on the back end's executor (never on the caller's strand).
[[nodiscard]] foundation::runtime::JoinHandle<std::expected<nlohmann::json, ApiError>>
spawn_master_generation(const app::ZerodhaState& state, foundation::runtime::Executor ex);

// True when the master must be regenerated (none, unreadable time, 72 h old or older); a time in
// the future logs WARN "Master generation timestamp is in the future" and keeps the master.
[[nodiscard]] bool master_needs_refresh(const std::optional<MasterGeneration>& generation,
                                        SystemTime now);

// One refresh (see the top).
foundation::runtime::Task<void> run_master_auto_refresh(app::ZerodhaState state);
// Spawns one refresh on the back end's executor, as a task of its group.
void spawn_master_auto_refresh(const app::ZerodhaState& state, foundation::runtime::Executor ex);

// The executor below a strand (a task's own executor is a strand; new tasks go on the
// underlying one).
[[nodiscard]] foundation::runtime::Executor base_executor(const foundation::runtime::Executor& ex);

}  // namespace zerodha_backend::market
