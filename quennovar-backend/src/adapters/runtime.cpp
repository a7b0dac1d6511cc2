/*
 * Holds the broker-neutral steps around an adapter: build a shutdown handle, start the chosen
 * adapter with it, and later stop the runtime that start returned.
 */
#include "quennovar-backend/src/adapters/runtime.h"

#include <nlohmann/json.hpp>

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;

std::string_view broker_key(BrokerKind kind) noexcept {
  switch (kind) {
    case BrokerKind::Zerodha:
      return "zerodha";
    case BrokerKind::Kotak:
      return "kotak";
    case BrokerKind::Dhan:
      return "dhan";
    case BrokerKind::Fyers:
      return "fyers";
  }
  return "zerodha";
}

rt::Task<void> stop_broker_runtime(BrokerRuntime runtime) {
  (void)co_await broker_core::runtime::stop_backend(std::move(runtime));
}

ShutdownHandle new_shutdown_handle(rt::CancellationToken token) {
  // The limiter copies the token before the next line moves it, so both share one cancellation.
  broker_core::limiter::RateLimiter limiter(token);
  return ShutdownHandle{std::move(token), std::move(limiter)};
}

rt::Task<std::expected<BrokerRuntime, std::string>> start_broker(
    std::unique_ptr<BrokerAdapter> adapter, ShutdownHandle handle) {
  if (!adapter) co_return std::unexpected(std::string("No broker backend was selected."));
  // The adapter lives in this coroutine's frame, which keeps it alive until its start finishes.
  co_return co_await adapter->start(std::move(handle));
}

}  // namespace quennovar_backend::adapters
