#include "quennovar-backend/src/adapters/zerodha.h"

#include <nlohmann/json.hpp>

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;
namespace zb = zerodha_backend;

namespace {

// Owns its copy of the provider, so the snapshot task never reads a dead callable.
rt::Task<std::vector<nlohmann::json>> zerodha_snapshot(zb::module_events::SnapshotProvider provider,
                                                       std::uint8_t channel) {
  const auto which = channel == kMarketChannel ? zb::module_events::Channel::Market
                                               : zb::module_events::Channel::Trading;
  co_return co_await provider(which);
}

}  // namespace

ZerodhaAdapter::ZerodhaAdapter(zb::app::ZerodhaSettings settings)
    : ZerodhaAdapter(std::move(settings), zb::lib::default_backend_services()) {}

ZerodhaAdapter::ZerodhaAdapter(zb::app::ZerodhaSettings settings, zb::lib::BackendServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {}

rt::Task<std::expected<BrokerRuntime, std::string>> ZerodhaAdapter::start(ShutdownHandle handle) {
  auto started = co_await zb::lib::start_zerodha_backend(
      std::move(settings_), std::move(handle.limiter), std::move(services_));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return from_zerodha_runtime(std::move(*started));
}

BrokerRuntime from_zerodha_runtime(zb::lib::BrokerRuntime runtime) {
  BrokerRuntime out;
  out.tasks = std::move(runtime.relay_tasks);
  out.router = runtime.router.handler();
  out.market_events = runtime.market_events;
  out.trading_events = runtime.trading_events;
  out.snapshot_provider = [provider = std::move(runtime.snapshot_provider)](std::uint8_t channel) {
    return zerodha_snapshot(provider, channel);
  };
  out.cancel = runtime.token;
  out.worker = std::move(runtime.worker);
  return out;
}

}  // namespace quennovar_backend::adapters
