// quennovar_backend::adapters runtime: what the front door knows of a broker back end.
//
// `BrokerRuntime` is what a started back end hands the front door: its background tasks, its
// router, the senders of its market and trading streams, its snapshot provider, its cancellation
// token and its main worker task. `BrokerAdapter` is the per-broker start object the desktop
// shell builds from the saved profile; it is the only place where the front door meets
// broker-specific start code. `ShutdownHandle` is what every broker start receives.
//
// Releasing a `BrokerRuntime` by any path cancels its token and aborts its background tasks (the
// worker is not aborted); `stop_broker_runtime` is the orderly stop: cancel, wait for the worker,
// release.
//
// Thread safety: a BrokerRuntime is owned by one task; the router, senders and provider it holds
// may be used from any number of tasks at once.
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/net/http.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennovar_backend::adapters {

// The four brokers, in their fixed order (indices 0 to 3).
enum class BrokerKind : std::uint8_t { Zerodha = 0, Kotak = 1, Dhan = 2, Fyers = 3 };

// "zerodha", "kotak", "dhan" or "fyers".
[[nodiscard]] std::string_view broker_key(BrokerKind kind) noexcept;

// An event envelope on a stream ({"data", "event", "ts"}), shared by every client receiving it.
using Envelope = std::shared_ptr<const nlohmann::json>;
using EventSender = foundation::runtime::broadcast::Sender<Envelope>;
using EventReceiver = foundation::runtime::broadcast::Receiver<Envelope>;

// The login-callback listener: Zerodha always on this port (the redirect URL registered at Kite
// names it), Fyers on the port of its saved redirect URI; one path each.
inline constexpr std::uint16_t kKiteCallbackPort = 3000;
inline constexpr std::string_view kKiteCallbackPath = "/api/auth/kite/callback";
inline constexpr std::string_view kFyersCallbackPath = "/api/auth/fyers/callback";

inline constexpr std::uint8_t kMarketChannel = 0;
inline constexpr std::uint8_t kTradingChannel = 1;

// Channel index (0 market, 1 trading) -> the envelopes describing that channel's present state,
// in order. Called from any task, any number of times.
using SnapshotProvider =
    std::function<foundation::runtime::Task<std::vector<nlohmann::json>>(std::uint8_t channel)>;

class BrokerRuntime {
 public:
  BrokerRuntime() = default;
  BrokerRuntime(BrokerRuntime&& other) noexcept;
  BrokerRuntime& operator=(BrokerRuntime&& other) noexcept;
  BrokerRuntime(const BrokerRuntime&) = delete;
  BrokerRuntime& operator=(const BrokerRuntime&) = delete;
  // Cancels `cancel` and aborts every task in `tasks` (unless moved from).
  ~BrokerRuntime();

  // The back end's background tasks.
  std::vector<foundation::runtime::JoinHandle<void>> tasks;
  // The back end's own router (local API routes, login routes).
  foundation::net::Handler router;
  EventSender market_events;
  EventSender trading_events;
  SnapshotProvider snapshot_provider;
  // The back end's cancellation token.
  foundation::runtime::CancellationToken cancel;
  // The back end's main worker task.
  std::optional<foundation::runtime::JoinHandle<void>> worker;

 private:
  void release() noexcept;
  bool owned_ = true;
};

// The orderly stop of a started back end: cancels its token, waits for its worker (a failed
// worker is ignored), then releases the record. Never fails.
[[nodiscard]] foundation::runtime::Task<void> stop_broker_runtime(BrokerRuntime runtime);

// Handed to every broker start and kept by the back end, which ends its work when `token` is
// cancelled. `limiter` is the shared part: the order-placement pacing gate, watching `token`.
struct ShutdownHandle {
  foundation::runtime::CancellationToken token;
  broker_core::limiter::RateLimiter limiter;
};

// `token` (a clone of the back-end cancellation token) with a fresh limiter watching it.
[[nodiscard]] ShutdownHandle new_shutdown_handle(foundation::runtime::CancellationToken token);

// The start object of one broker back end.
class BrokerAdapter {
 public:
  virtual ~BrokerAdapter() = default;
  [[nodiscard]] virtual BrokerKind kind() const = 0;
  // The TCP port of the browser-login redirect, when the broker has one of its own choosing
  // (Fyers); nullopt otherwise. Zerodha's port is fixed and not asked here.
  [[nodiscard]] virtual std::optional<std::uint16_t> callback_port() const = 0;
  // Starts the back end; yields its runtime or the display text of the failure. Called at most
  // once: the adapter's settings are moved into the start. The adapter must stay alive until the
  // returned task has finished (`start_broker` sees to that).
  [[nodiscard]] virtual foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start(
      ShutdownHandle handle) = 0;
};

// Consumes `adapter` and runs its start.
[[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start_broker(
    std::unique_ptr<BrokerAdapter> adapter, ShutdownHandle handle);

}  // namespace quennovar_backend::adapters
