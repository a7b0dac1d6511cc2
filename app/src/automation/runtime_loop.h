// app::automation runtime loop: the task that makes the engine act, one per back-end run.
//
// At its start the loop builds its HTTP client (no client: the task ends at once, the record
// untouched), puts a new local API context into the shared record and clears `restarting`,
// creates the price state and spawns the market socket task beside itself. Then, on a ticker
// whose first tick fires at once and the next ones every 300 ms (ticks missed while a pass runs
// are skipped, never bunched), it runs one pass per tick:
//
//   1. restart check: `restarting` set ends the loop;
//   2. account gate: the back end's readiness probe; no account: not ready and disarmed;
//   3. the account's document, loaded once per account; an error text: not ready with it;
//   4. feeds gate: the probe's feeds flag and the market stream's connection; the stream's
//      epoch, when it is not the one of the last ready pass, or a record not ready, makes the
//      pass a refresh;
//   5. position gate: the broker positions, asked of the broker itself on a refresh;
//   6. the order book, when the pass is a refresh or a submission is pending; a refresh
//      without one ends the pass;
//   7. pending orders missing from the book: their terminal records looked up in their
//      histories (runtime_pass.h);
//   8. option chains: fetched at once when needed, again after 120 whole seconds when cached
//      and after 5 when missing; pairs no longer needed leave the cache;
//   9. interest and pins: the tokens the rules need, with those of the pending and the queued
//      plans, posted for the owner "native-automation" when the ascending array changed (on
//      every refresh too);
//  10. completion check: a pending submission of known outcome whose orders are all terminal
//      has the positions asked of the broker again;
//  11. ready pass: under both locks, with the stream still on the epoch of step 4, the record
//      becomes ready with the pass's positions (a refresh empties the armed session's
//      confirmations); then, in the same section,
//  12. tracking of the completed submission, or
//  13. planning: the continuation, or while armed the evaluator's plan; then, no lock held,
//  14. the positions asked of the broker again must still be what the plan was computed from,
//  15. and under both locks the account, the stream, the revision, the arming, the absence of a
//      pending submission, fresh prices and a second evaluation must all still agree;
//  16. the plan is written to the journal as the pending submission (no ids, outcome unknown),
//  17. and only then are its orders sent; the reply's ids and outcome are written after it.
// The order request is the only one that `submitting` marks; it is cleared however the send
// ends, also when the loop is aborted while the batch is on its way.
//
// Each failing gate sets its "Waiting ..." text (or the store's) and ends the pass; the next
// tick starts anew. Requests run one after another; none is made under a lock.
//
// The market socket task never outlives the loop: it is aborted when the loop ends by itself and
// when the loop is aborted (its frame unwinds).
//
// Thread safety: the loop takes the price state's lock, then the automation lock, only for short
// sections that never wait; what an await may have changed is read again under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/src/automation/local_api_limits.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/price_state.h"
#include "app/src/automation/settings.h"
#include "app/src/automation/state.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"

namespace app::automation {

inline constexpr std::string_view kWaitingForAccount =
    "Waiting for the authenticated client account.";
inline constexpr std::string_view kWaitingForFeeds =
    "Waiting for the broker market and trading feeds.";
inline constexpr std::string_view kWaitingForPositions =
    "Waiting for broker position synchronization.";
inline constexpr std::string_view kWaitingForOrderSnapshot = "Waiting for the broker order snapshot.";
inline constexpr std::string_view kWaitingForSubscriptions =
    "Waiting for position price subscriptions.";

inline constexpr std::string_view kPinsOwner = "native-automation";
inline constexpr std::string_view kPinsPath = "/api/market/pins";
inline constexpr std::string_view kOrderBookPath = "/api/trading/orders";
inline constexpr std::string_view kChainContractsPath = "/api/market/option-chain/contracts";

inline constexpr foundation::runtime::Duration kPassPeriod = std::chrono::milliseconds(300);
inline constexpr std::chrono::seconds kCachedChainRefetch{120};
inline constexpr std::chrono::seconds kMissingChainRetry{5};

// Ordered, so that the chains of a pass are fetched in a stable order.
using ChainKeySet = std::set<ChainKey>;

// Adds (underlying with ASCII letters upper-cased, expiry as it is) when both are non-empty JSON
// texts; anything else (absent, null, another type, "") adds nothing.
void insert_chain_key(ChainKeySet& keys, const nlohmann::json* underlying,
                      const nlohmann::json* expiry);

// The chains the rules read: the global `index` and `expiry` while `atmStraddleSL` or
// `atmStraddleTarget` of `global` is a number; `index` and `expiry` of every `straddleRules`
// element whose `enabled` is true; the instrument's `underlying` and `expiry` of every short
// position.
[[nodiscard]] ChainKeySet needed_chain_keys(const Settings& settings,
                                            std::span<const model::Position> positions);

// The path and query of the contracts request of `key`, both values form-encoded (a value holding
// "&", "#", "?", a space or any other reserved byte reaches the route as it is).
[[nodiscard]] std::string chain_contracts_path(const ChainKey& key);

// The order list of an order book reply: its `orders` when that is an array, else `data.data`,
// else `data`, when an array; nothing otherwise.
[[nodiscard]] std::optional<nlohmann::json> read_order_list(const nlohmann::json& reply);

using LocalApiClientFactory = std::function<
    std::expected<std::shared_ptr<foundation::net::HttpClient>, foundation::net::HttpError>(
        const LocalApiLimits&)>;

// Not an aggregate: GCC 12 copies an aggregate temporary handed to a coroutine bit by bit, so the
// clocks' shared owners would be released once more than they were taken.
struct RuntimeOptions {
  RuntimeOptions() = default;
  LocalApiLimits limits;
  // Paces the passes and the chain fetches, times the stream's prices and reads their freshness.
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
      foundation::runtime::steady_monotonic_clock();
  std::shared_ptr<const foundation::runtime::Clock> wall = foundation::runtime::system_clock();
  // Builds the loop's HTTP client; make_local_api_client when empty.
  LocalApiClientFactory make_client;
  // Called after every pass with the loop's price state, on the loop's task, no lock held (an
  // observer: it must not block).
  std::function<void(const std::shared_ptr<PriceState>&)> pass_ended;
};

// The loop (see the top). Runs until `restarting` is found set or until aborted.
[[nodiscard]] foundation::runtime::Task<void> run_automation_runtime(
    std::string session_token, std::filesystem::path local_data_dir,
    std::shared_ptr<Automation> automation, std::uint16_t port, std::uint8_t broker,
    RuntimeOptions options = {});

}  // namespace app::automation
