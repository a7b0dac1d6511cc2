// quennovar_backend::adapters runtime: what the front door knows of a broker back end.
//
// `BrokerRuntime` is what a started back end hands the front door (broker core's one runtime
// record: router, the senders of its market and trading streams, its snapshot provider, its
// cancellation token and its task group). `BrokerAdapter` is the per-broker start object the
// desktop shell builds from the saved profile; it is the only place where the front door meets
// broker-specific start code. `ShutdownHandle` is what every broker start receives.
//
// Releasing a `BrokerRuntime` by any path cancels its token and aborts its tasks;
// `stop_broker_runtime` is the orderly stop: cancel, wait for the tasks (with the deadline),
// release.
//
// Thread safety: a BrokerRuntime is owned by one task; the router, senders and provider it holds
// may be used from any number of tasks at once.
#pragma once

#include "broker-core/src/events/hub.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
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
using Envelope = broker_core::events::Envelope;
using EventSender = broker_core::events::EnvelopeSender;
using EventReceiver = broker_core::events::EnvelopeReceiver;

// The login-callback listener: Zerodha always on this port (the redirect URL registered at Kite
// names it), Fyers on the port of its saved redirect URI; one path each.
inline constexpr std::uint16_t kKiteCallbackPort = 3000;
inline constexpr std::string_view kKiteCallbackPath = "/api/auth/kite/callback";
inline constexpr std::string_view kFyersCallbackPath = "/api/auth/fyers/callback";

inline constexpr std::uint8_t kMarketChannel = 0;
inline constexpr std::uint8_t kTradingChannel = 1;

// Channel index (0 market, 1 trading) -> the envelopes describing that channel's present state,
// in order. Called from any task, any number of times.
using SnapshotProvider = broker_core::events::SnapshotProvider;

// What every started back end hands the front door: broker core's one runtime record.
using BrokerRuntime = broker_core::runtime::BackendRuntime;

// The orderly, bounded stop of a started back end (broker core's stop_backend): cancels its
// token, waits for its task group up to the runtime's stop deadline, names and aborts what is
// left, then releases the record. Never fails.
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
