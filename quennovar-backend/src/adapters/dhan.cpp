/*
 * Hands the stored settings and sign-in reporter, with the limiter from the shutdown handle, to
 * the Dhan start, then wraps its result as a BrokerRuntime or passes on its error text.
 */
#include "quennovar-backend/src/adapters/dhan.h"

#include "dhan-backend/src/lib/start.h"

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;
namespace dhan = dhan_backend::lib;

DhanAdapter::DhanAdapter(dhan::DhanSettings settings, dhan::SignInReporter sign_in_reporter)
    : settings_(std::move(settings)), sign_in_reporter_(std::move(sign_in_reporter)) {}

// Works once per adapter, because it moves both fields out. The coroutine reads them through this,
// so the adapter must stay alive until the task finishes.
rt::Task<std::expected<BrokerRuntime, std::string>> DhanAdapter::start(ShutdownHandle handle) {
  // Named first: GCC 12 copies an aggregate temporary inside a co_await expression bit by bit.
  dhan::DhanSettings settings = std::move(settings_);
  auto started = co_await dhan::start_dhan_backend(std::move(settings), std::move(handle.limiter),
                                                   std::move(sign_in_reporter_));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return BrokerRuntime(std::move(*started));
}

std::unique_ptr<BrokerAdapter> make_dhan_adapter(dhan::DhanSettings settings,
                                                 dhan::SignInReporter sign_in_reporter) {
  return std::make_unique<DhanAdapter>(std::move(settings), std::move(sign_in_reporter));
}

}  // namespace quennovar_backend::adapters
