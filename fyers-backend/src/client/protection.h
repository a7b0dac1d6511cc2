// fyers_backend::client protection: market protection at the moment an order leaves.
//
// The order batch sends a protected MARKET (SL-M) order as a LIMIT (SL) order whose body carries
// `_halvex_protection` {"token", "percent"}. Between planning and sending the request may wait in
// the limits, so the REST client hands every mutation body to the hook slot just before it builds
// the request: the installed hook prices `limitPrice` again from a fresh quote and removes the
// key, so Fyers never sees it; a body with the key and no hook to price it is refused. Every
// refusal here ends the request before anything is sent.
//
// The limit is broker core's protected limit price (broker-core/src/orders/protection.h).
//
// Thread safety: the hook reads the state through a weak reference, the catalog by its pointer
// copy and the quote cache under the state's quote lock; many requests may run it at once.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fyers_backend::client {

inline constexpr std::string_view kFyersProtectionKey = "_halvex_protection";

// What a body becomes before it is sent: nothing (the caller's body goes out as it is), a new
// body, or the text of a refusal.
using FyersProtectedBody = std::expected<std::optional<nlohmann::json>, std::string>;

// broker core's protected_limit_price, under the name the Fyers batch calls it by.
[[nodiscard]] double fyers_protected_limit(double raw, double tick, bool buy);

// The installed hook: `body` priced again from the state's fresh quote (see the top). A body that
// is no object or carries no protection key: nothing. Errors: "Fyers backend stopped; order was
// not sent", "Invalid Fyers protected token; order was not sent", the catalog lookup's text, "A
// fresh Fyers quote is required at dispatch for market protection; order was not sent", "Fyers
// protected quote missing; order was not sent", "Invalid Fyers protection percentage; order was
// not sent", "Invalid Fyers protection limit; order was not sent".
[[nodiscard]] FyersProtectedBody apply_fyers_market_protection(
    const std::weak_ptr<const state::FyersState>& state, const nlohmann::json& body);

// The slot's answer for `body`: nothing for no body; the installed hook's answer; with no hook,
// "Fyers market protection unavailable; order was not sent" for an object holding the key, else
// nothing.
[[nodiscard]] foundation::runtime::Task<FyersProtectedBody> fyers_apply_protection_hook(
    std::optional<nlohmann::json> body, std::shared_ptr<state::FyersClient> client);

// Installs apply_fyers_market_protection over a weak reference to `state` in its client's slot.
[[nodiscard]] foundation::runtime::Task<void> fyers_install_market_protection(
    std::shared_ptr<state::FyersState> state);

}  // namespace fyers_backend::client
