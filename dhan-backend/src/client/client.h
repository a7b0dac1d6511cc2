// dhan_backend::client: the Dhan REST client record as a start builds it, and the signed-in
// session it holds.
//
// `DhanClient` is shared by the back end's state and every task that talks to Dhan: a copy of the
// settings, the HTTP transport of the REST and login calls (every exchange limited to 30 s,
// connection set-up to 10 s, redirects never followed, replies bounded at 32 MiB, room for kept
// connections of the order traffic beside the reads) and the scrip-master download's own
// (bounded at 100,000,000 bytes), the back end's token, the rate-limit buckets and order queue
// (limits.h) over the front door's order limiter, where the order mutations run, the session slot
// with `login_lock`, the per-login counter and `session_changed`, and the order-gate probe that
// the order queue asks before and after an order waits.
//
// `DhanSession` is one successful sign-in: the access token (wiped whenever a copy is released),
// `session_generation` (the login counter plus one at that sign-in), the profile Dhan returned
// and the token's expiry.
//
// Thread safety: the client is immutable once built, except the session slot (its read-write
// lock), the counter (atomic), the limits (their locks), `session_changed` and the probe (its own
// mutex).
#pragma once

#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/limits/limits.h"
#include "foundation/src/crypto/wiped_string.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dhan_backend::client {

// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct DhanSession {
  DhanSession() = default;
  DhanSession(foundation::crypto::WipedString token, std::uint64_t generation,
              nlohmann::json profile_json, foundation::runtime::SystemTime expiry)
      : access_token(std::move(token)),
        session_generation(generation),
        profile(std::move(profile_json)),
        expires_at(expiry) {}
  foundation::crypto::WipedString access_token;
  std::uint64_t session_generation = 0;
  nlohmann::json profile;  // GET /profile at sign-in
  foundation::runtime::SystemTime expires_at{};
};

using DhanSessionSlot = foundation::runtime::AsyncRwLocked<std::optional<DhanSession>>;

// The order gate's reading: the book epoch while both feeds are up and the book is synchronised,
// else none.
using OrderGateProbe = std::function<std::optional<std::uint64_t>()>;

inline constexpr std::string_view kSessionUnavailableText =
    "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.";

// Where a client's clocks and order tasks come from; tests give manual clocks.
// Not an aggregate: GCC 12 copies an aggregate coroutine argument bit by bit.
struct DhanClientTimes {
  DhanClientTimes() {}
  std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock();
  std::shared_ptr<const foundation::runtime::MonotonicClock> monotonic =
      foundation::runtime::steady_monotonic_clock();
  broker_core::orders::MutationTasks mutations;
};

struct DhanClient {
  DhanClient(lib::DhanSettings s, foundation::net::HttpClient transport,
             foundation::net::HttpClient catalog_transport,
             foundation::runtime::CancellationToken stop, broker_core::limiter::RateLimiter orders,
             DhanClientTimes times)
      : settings(std::move(s)),
        http(std::move(transport)),
        catalog_http(std::move(catalog_transport)),
        token(stop),
        order_slot_limiter(orders),
        clock(std::move(times.clock)),
        mutations(std::move(times.mutations)),
        limits(std::move(orders), std::move(stop), std::move(times.monotonic)) {}

  lib::DhanSettings settings;
  foundation::net::HttpClient http;
  // The scrip-master download: bounded at exactly 100,000,000 bytes.
  foundation::net::HttpClient catalog_http;
  foundation::runtime::CancellationToken token;
  // The front door's limiter: the per-second slot of every order mutation.
  broker_core::limiter::RateLimiter order_slot_limiter;
  std::shared_ptr<const foundation::runtime::Clock> clock;
  // The back end's group, token and stop grace: every order mutation on the wire runs there.
  broker_core::orders::MutationTasks mutations;
  limits::DhanLimits limits;
  // Empty until the first sign-in.
  std::shared_ptr<DhanSessionSlot> session = std::make_shared<DhanSessionSlot>();
  mutable std::atomic<std::uint64_t> session_counter{0};
  // Serialises the session checks and logins made under it.
  mutable foundation::runtime::AsyncMutex login_lock;
  // Raised when a login stores a session and when the sender drops an expired one.
  mutable foundation::runtime::Notify session_changed;

  // Replaces any earlier probe.
  void install_order_gate_probe(OrderGateProbe probe) const;
  // None when no probe is installed or the probe says the gate is closed.
  [[nodiscard]] std::optional<std::uint64_t> probe_order_gate() const;
  // Whether a probe is installed, and what it says.
  [[nodiscard]] limits::GateReading read_order_gate() const;

 private:
  mutable std::mutex probe_mutex_;
  mutable OrderGateProbe probe_;
};

// The client over `settings`. Error: "Unable to create Dhan HTTP transport".
[[nodiscard]] std::expected<std::shared_ptr<DhanClient>, std::string> dhan_build_rest_client(
    lib::DhanSettings settings, foundation::runtime::CancellationToken token,
    broker_core::limiter::RateLimiter order_slot_limiter, DhanClientTimes times = {});

// A copy of the current session while one exists whose expiry lies more than 30 s ahead of the
// client's clock; else kSessionUnavailableText. The copy wipes its token when it is released.
[[nodiscard]] foundation::runtime::Task<std::expected<DhanSession, std::string>>
dhan_current_session(std::shared_ptr<const DhanClient> client);
// The same operation under the name the feed tasks use.
[[nodiscard]] foundation::runtime::Task<std::expected<DhanSession, std::string>>
dhan_current_session_task(std::shared_ptr<const DhanClient> client);
// The same check, yielding only the session's generation: no copy of the token or the profile
// (the sender's first look, on every request).
[[nodiscard]] foundation::runtime::Task<std::expected<std::uint64_t, std::string>>
dhan_current_session_generation(std::shared_ptr<const DhanClient> client);

}  // namespace dhan_backend::client
