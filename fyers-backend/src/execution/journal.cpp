/*
 * Hands broker core's locked save a callback that serialises the pending intents under
 * `trading_mu`, along with the account folder and `journal_lock`, and returns the save's result
 * unchanged.
 */
#include "fyers-backend/src/execution/journal.h"

#include "broker-core/src/orders/journal.h"

#include <mutex>
#include <utility>

namespace fyers_backend::execution {

namespace {
constexpr std::string_view kBroker = "Fyers";
}  // namespace

foundation::runtime::Task<std::expected<void, std::string>> fyers_save_pending_intents(
    std::shared_ptr<state::FyersState> state, foundation::fs::FileSystem& fs) {
  // The callback owns a share of `state`, so the mutex and the map it reads stay alive as long as
  // it does.
  broker_core::orders::PendingIntentsSnapshot snapshot = [state] {
    std::lock_guard lock(state->trading_mu);
    return broker_core::orders::serialize_pending_intents_checked(state->trading.pending_intents,
                                                                  kBroker);
  };
  // Made before the await: GCC 12 destroys temporaries passed to a coroutine inside a co_await
  // expression twice.
  auto save = broker_core::orders::save_pending_intents_locked(
      state->client->settings.account_dir, std::string(kBroker), std::move(snapshot),
      state->journal_lock, fs);
  auto saved = co_await std::move(save);
  co_return saved;
}

}  // namespace fyers_backend::execution
