#include "fyers-backend/src/execution/journal.h"

#include "broker-core/src/orders/journal.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace fyers_backend::execution {

foundation::runtime::Task<std::expected<void, std::string>> fyers_save_pending_intents(
    std::shared_ptr<state::FyersState> state, foundation::fs::FileSystem& fs) {
  auto held = co_await state->journal_lock.lock();
  auto snapshot = std::make_shared<broker_core::orders::PendingIntentJournal>();
  {
    std::lock_guard lock(state->trading_mu);
    *snapshot = state->trading.pending_intents;
  }
  // A named job: GCC 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto work = [folder = state->client->settings.account_dir, snapshot, file_system = &fs] {
    return broker_core::orders::save_pending_intents(folder, "Fyers", *snapshot, *file_system);
  };
  co_return co_await foundation::runtime::spawn_blocking(std::move(work));
}

}  // namespace fyers_backend::execution
