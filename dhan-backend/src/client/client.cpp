/*
 * Builds the shared Dhan client with two HTTP transports that differ only in their reply limit,
 * then answers whether its order gate is open and whether it holds a usable session. Session
 * readers take the slot's read lock, apply one common expiry test and copy out what they need.
 * Gate readers copy the probe under its mutex and call the copy.
 */
#include "dhan-backend/src/client/client.h"

#include <chrono>
#include <utility>

namespace dhan_backend::client {

namespace rt = foundation::runtime;

namespace {

constexpr auto kSessionMargin = std::chrono::seconds(30);
constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxScripMasterBytes = 100'000'000;
// Room for a batch's orders in flight beside the reads, so a burst's connections stay open.
constexpr std::size_t kKeptConnections = 16;

std::expected<foundation::net::HttpClient, foundation::net::HttpError> transport(
    std::size_t max_bytes) {
  foundation::net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.follow_redirects = false;
  options.max_response_bytes = max_bytes;
  options.max_cached_connections = kKeptConnections;
  return foundation::net::HttpClient::create(std::move(options));
}

}  // namespace

void DhanClient::install_order_gate_probe(OrderGateProbe probe) const {
  std::lock_guard lock(probe_mutex_);
  probe_ = std::move(probe);
}

std::optional<std::uint64_t> DhanClient::probe_order_gate() const {
  OrderGateProbe probe;
  {
    // The probe runs after this lock is released, so a slow one blocks no other reader and one
    // that installs a new probe cannot deadlock. A replaced probe may therefore still finish a
    // call.
    std::lock_guard lock(probe_mutex_);
    probe = probe_;
  }
  if (!probe) return std::nullopt;
  return probe();
}

limits::GateReading DhanClient::read_order_gate() const {
  OrderGateProbe probe;
  {
    std::lock_guard lock(probe_mutex_);
    probe = probe_;
  }
  if (!probe) return {};
  // True even when the probe returns none, so a closed gate stays distinct from no probe.
  return limits::GateReading{true, probe()};
}

std::expected<std::shared_ptr<DhanClient>, std::string> dhan_build_rest_client(
    lib::DhanSettings settings, rt::CancellationToken token,
    broker_core::limiter::RateLimiter order_slot_limiter, DhanClientTimes times) {
  auto http = transport(kMaxReplyBytes);
  auto catalog_http = transport(kMaxScripMasterBytes);
  // One failed transport is enough to give up; the underlying HTTP error is dropped.
  if (!http || !catalog_http) {
    return std::unexpected(std::string("Unable to create Dhan HTTP transport"));
  }
  return std::make_shared<DhanClient>(std::move(settings), std::move(*http),
                                      std::move(*catalog_http), std::move(token),
                                      std::move(order_slot_limiter), std::move(times));
}

namespace {

// The caller must hold the session's read lock, since this reads the slot by reference.
bool session_valid(const DhanClient& client) {
  const auto& slot = client.session->value;
  // The margin is strict: a session with exactly 30 s left is already refused.
  return slot && slot->expires_at - client.clock->now() > kSessionMargin;
}

}  // namespace

rt::Task<std::expected<DhanSession, std::string>> dhan_current_session(
    std::shared_ptr<const DhanClient> client) {
  // The guard lives until the result has been copied, so no login can replace the session between
  // check and copy. The by-value pointer keeps the client alive while waiting.
  auto guard = co_await client->session->lock.read();
  if (!session_valid(*client)) co_return std::unexpected(std::string(kSessionUnavailableText));
  co_return *client->session->value;
}

rt::Task<std::expected<std::uint64_t, std::string>> dhan_current_session_generation(
    std::shared_ptr<const DhanClient> client) {
  auto guard = co_await client->session->lock.read();
  if (!session_valid(*client)) co_return std::unexpected(std::string(kSessionUnavailableText));
  co_return client->session->value->session_generation;
}

}  // namespace dhan_backend::client

namespace dhan_backend::client {

foundation::runtime::Task<std::expected<DhanSession, std::string>> dhan_current_session_task(
    std::shared_ptr<const DhanClient> client) {
  co_return co_await dhan_current_session(std::move(client));
}

}  // namespace dhan_backend::client
