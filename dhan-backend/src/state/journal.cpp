/*
 * Binds broker core's pending-intent journal to the Dhan account's data folder, write lock and
 * broker name.
 */
#include "dhan-backend/src/state/journal.h"

#include "broker-core/src/orders/journal.h"

#include <mutex>
#include <utility>

namespace dhan_backend::state {

namespace {
constexpr std::string_view kBroker = "Dhan";
}  // namespace

foundation::runtime::Task<std::expected<void, std::string>> dhan_save_pending_intents(
    lib::SharedDhanState state, foundation::fs::FileSystem& fs) {
  // A callback, so the intents are serialized when the save calls it, not here. It takes
  // trading_mutex itself, so a caller must not hold that lock across the save, and it keeps its
  // own copy of the state handle.
  broker_core::orders::PendingIntentsSnapshot snapshot = [state] {
    std::lock_guard trading_lock(state->trading_mutex);
    return broker_core::orders::serialize_pending_intents_checked(state->book.pending_intents,
                                                                  kBroker);
  };
  // Made before the await: GCC 12 destroys temporaries passed to a coroutine inside a co_await
  // expression twice.
  auto save = broker_core::orders::save_pending_intents_locked(
      state->settings().data_dir, std::string(kBroker), std::move(snapshot),
      state->journal_write_lock, fs);
  auto saved = co_await std::move(save);
  co_return saved;
}

std::expected<std::vector<std::string>, std::string> dhan_reviewed_correlation_ids(
    const nlohmann::json& reviewed) {
  return broker_core::orders::reviewed_correlation_ids(reviewed, kBroker);
}

}  // namespace dhan_backend::state
