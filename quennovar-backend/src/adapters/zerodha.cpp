/*
 * Hands the stored settings, services and the handle's limiter to the in-process back end's start,
 * and passes its runtime or its failure text on.
 */
#include "quennovar-backend/src/adapters/zerodha.h"

#include <nlohmann/json.hpp>

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;
namespace zb = zerodha_backend;

ZerodhaAdapter::ZerodhaAdapter(zb::app::ZerodhaSettings settings)
    : ZerodhaAdapter(std::move(settings), zb::lib::default_backend_services()) {}

ZerodhaAdapter::ZerodhaAdapter(zb::app::ZerodhaSettings settings, zb::lib::BackendServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {}

rt::Task<std::expected<BrokerRuntime, std::string>> ZerodhaAdapter::start(ShutdownHandle handle) {
  // Both members are moved out here, which is why an adapter can be started only once.
  auto started = co_await zb::lib::start_zerodha_backend(
      std::move(settings_), std::move(handle.limiter), std::move(services_));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return BrokerRuntime(std::move(*started));
}

}  // namespace quennovar_backend::adapters
