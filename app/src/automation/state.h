// app::automation state: the one shared record of the automation engine, worked on by its
// runtime loop, its desktop commands and its rule evaluator: the loaded account and its journal,
// the broker positions of the last good pass, the readiness and its reason, the armed session
// with its rule memory, the local API context and the revision counter.
//
// `revision` moves on with each document load, each successful journal write, each arm and
// disarm by command, each discard of the continuation and each invalidation, so that work begun
// before a wait can tell, after it, whether the record changed meanwhile.
//
// Thread safety: `Automation::mu` guards `state`; it is a plain blocking mutex held only for
// short sections that never wait for the network or a timer. Where the price state's lock is
// also taken, that one is taken first. `set_not_ready` and `remember_key_clear_entries` expect
// the caller to hold the lock; `invalidate_automation_session` takes it itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/src/automation/journal.h"
#include "app/src/automation/local_api_limits.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/settings.h"
#include "foundation/src/runtime/runtime.h"
#include "quennovar-backend/src/adapters/runtime.h"

namespace foundation::net {
class HttpClient;
}

namespace app::automation {

using BrokerKind = quennovar_backend::adapters::BrokerKind;

// How a trigger is being confirmed over price ticks.
struct TriggerConfirmation {
  double last_price = 0.0;
  std::optional<foundation::runtime::TimePoint> last_tick;  // the last counted tick
  std::uint8_t count = 0;                                   // saturates at 255
  friend bool operator==(const TriggerConfirmation&, const TriggerConfirmation&) = default;
};

// The rule memory of one arming.
struct ArmedSession {
  std::unordered_map<std::string, TriggerConfirmation> confirmations;  // by trigger key
  std::unordered_map<std::string, Trailing> trailing;                  // by position key
  std::unordered_map<std::string, double> live_stops;                  // by position key
  std::unordered_set<std::string> fired;                               // trigger keys
  std::unordered_map<std::string, Quantities> baseline;  // by position key: net, bought, sold
  friend bool operator==(const ArmedSession&, const ArmedSession&) = default;
};

// How automation code reaches the local API in the current back-end run.
struct LocalApiContext {
  std::string session_token;                          // sent as X-Halvex-Session
  std::shared_ptr<foundation::net::HttpClient> http;  // the runtime loop's, shared
  std::uint16_t port = 0;
  std::uint8_t broker = 0;
  LocalApiLimits limits;  // the client above was built with `limits.request`
};

// Why a plan went out as no request at all.
enum class NotSent {
  NoOrders,          // the plan holds no order
  UnbuildableOrder,  // an order with an exchange, product or quantity the batch cannot carry
  TooManyOrders,     // more orders than the active back end takes in one batch
};

// The pending submission of this process whose batch was never sent, and why: told apart from a
// batch that closed without a fill when it completes. Only in memory: after a restart such a
// submission reads as any other that filled nothing.
struct UnsentSubmission {
  std::string key;  // the plan's key
  NotSent why = NotSent::NoOrders;
};

struct AutomationState {
  std::vector<model::Position> positions;  // of the last pass in which every gate held
  std::string reason;                      // why not ready; empty while ready
  std::string notice;                      // shown while `reason` is empty and nothing pends
  // The loaded document: these three are present together or absent together.
  std::optional<std::string> account;
  BrokerKind broker = BrokerKind::Zerodha;
  std::filesystem::path document_path;
  Journal journal;  // always equal to what was last written to disk
  std::optional<LocalApiContext> api;
  std::uint64_t revision = 0;
  std::optional<ArmedSession> session;  // armed exactly while present
  bool ready = false;
  bool restarting = false;
  bool submitting = false;
  std::optional<UnsentSubmission> unsent;  // set by the send, dropped by the next commit
};

// The shared record: created once at start-up, handed to every command and runtime loop.
struct Automation {
  mutable std::mutex mu;
  AutomationState state;
};

[[nodiscard]] std::shared_ptr<Automation> new_automation_state();

// The log target of the automation engine's own events.
inline constexpr std::string_view kAutomationLogTarget = "halvex_zurove_lib::automation";

// Why the engine disarmed itself, for the ones that have no text of their own.
inline constexpr std::string_view kDisarmedByUser = "Disarmed from the terminal.";
inline constexpr std::string_view kDisarmedForRestart = "The broker back end is restarting.";
inline constexpr std::string_view kOtherDocument = "The rules of another account were loaded.";

// Drops the armed session, if any, and logs one line with `why`. With `tell`, `notice` := `why`,
// so that the view says why until the user arms again. Does not change `revision`. The caller
// holds the lock.
void disarm(AutomationState& state, std::string_view why, bool tell = true);

// ready := false, reason := `reason`; armed, the session's confirmations are emptied. Nothing
// else changes. The caller holds the lock.
void set_not_ready(AutomationState& state, std::string_view reason);

// Under the lock: restarting := true, the armed session dropped, ready := false, revision + 1.
// The loaded account, its document and journal stay. Never fails.
void invalidate_automation_session(Automation& automation);

// Remembers `key` as fired and empties the confirmations.
void remember_key_clear_entries(ArmedSession& session, std::string_view key);

// The arming baseline: net, bought and sold units by position key of every position whose net
// quantity is not 0 and whose segment is a derivative one.
[[nodiscard]] std::unordered_map<std::string, Quantities> arming_baseline(
    std::span<const model::Position> positions);

}  // namespace app::automation
