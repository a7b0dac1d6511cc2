#include "dhan-backend/src/client/client.h"

#include <chrono>
#include <utility>

namespace dhan_backend::client {

namespace rt = foundation::runtime;

namespace {

constexpr auto kSessionMargin = std::chrono::seconds(30);

}  // namespace

void DhanClient::install_order_gate_probe(OrderGateProbe probe) const {
  std::lock_guard lock(probe_mutex_);
  probe_ = std::move(probe);
}

std::optional<std::uint64_t> DhanClient::probe_order_gate() const {
  OrderGateProbe probe;
  {
    std::lock_guard lock(probe_mutex_);
    probe = probe_;
  }
  if (!probe) return std::nullopt;
  return probe();
}

std::expected<std::shared_ptr<DhanClient>, std::string> dhan_build_rest_client(
    lib::DhanSettings settings, rt::CancellationToken token,
    broker_core::limiter::RateLimiter order_slot_limiter, std::shared_ptr<const rt::Clock> clock) {
  foundation::net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.follow_redirects = false;
  auto http = foundation::net::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(std::string("Unable to create Dhan HTTP transport"));
  return std::make_shared<DhanClient>(std::move(settings), std::move(*http), std::move(token),
                                      std::move(order_slot_limiter), std::move(clock));
}

rt::Task<std::expected<DhanSession, std::string>> dhan_current_session(
    std::shared_ptr<const DhanClient> client) {
  auto guard = co_await client->session->lock.read();
  const auto& slot = client->session->value;
  if (!slot || slot->expires_at - client->clock->now() <= kSessionMargin) {
    co_return std::unexpected(std::string(kSessionUnavailableText));
  }
  co_return *slot;
}

}  // namespace dhan_backend::client
