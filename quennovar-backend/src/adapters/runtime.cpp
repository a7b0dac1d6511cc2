#include "quennovar-backend/src/adapters/runtime.h"

#include "broker-core/src/runtime/stop.h"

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

BrokerRuntime::BrokerRuntime(BrokerRuntime&& o) noexcept
    : tasks(std::move(o.tasks)),
      router(std::move(o.router)),
      market_events(std::move(o.market_events)),
      trading_events(std::move(o.trading_events)),
      snapshot_provider(std::move(o.snapshot_provider)),
      cancel(o.cancel),
      worker(std::move(o.worker)),
      owned_(o.owned_) {
  o.owned_ = false;
}

BrokerRuntime& BrokerRuntime::operator=(BrokerRuntime&& o) noexcept {
  if (this != &o) {
    release();
    tasks = std::move(o.tasks);
    router = std::move(o.router);
    market_events = std::move(o.market_events);
    trading_events = std::move(o.trading_events);
    snapshot_provider = std::move(o.snapshot_provider);
    cancel = o.cancel;
    worker = std::move(o.worker);
    owned_ = o.owned_;
    o.owned_ = false;
  }
  return *this;
}

BrokerRuntime::~BrokerRuntime() {
  release();
}

void BrokerRuntime::release() noexcept {
  if (!owned_) return;
  owned_ = false;
  cancel.cancel();
  for (const auto& task : tasks) task.abort();
}

rt::Task<void> stop_broker_runtime(BrokerRuntime runtime) {
  co_await broker_core::runtime::stop_background_task(runtime.cancel, std::move(runtime.worker));
  [[maybe_unused]] BrokerRuntime released = std::move(runtime);
}

ShutdownHandle new_shutdown_handle(rt::CancellationToken token) {
  broker_core::limiter::RateLimiter limiter(token);
  return ShutdownHandle{std::move(token), std::move(limiter)};
}

rt::Task<std::expected<BrokerRuntime, std::string>> start_broker(
    std::unique_ptr<BrokerAdapter> adapter, ShutdownHandle handle) {
  if (!adapter) co_return std::unexpected(std::string("No broker backend was selected."));
  co_return co_await adapter->start(std::move(handle));
}

}  // namespace quennovar_backend::adapters
