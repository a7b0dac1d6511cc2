/*
 * Prices an order whose body asks for market protection just before it goes out, replacing the
 * protection member with a limitPrice worked out from the live quote.
 * fyers_install_market_protection stores a closure in the client's hook slot;
 * fyers_apply_protection_hook later runs it at dispatch, and it calls
 * apply_fyers_market_protection. An empty result means the body goes out as it is, an error that
 * the order must not go.
 */
#include "fyers-backend/src/client/protection.h"

#include "broker-core/src/orders/protection.h"
#include "fyers-backend/src/state/lookups.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace fyers_backend::client {

namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

// These texts avoid the words "unknown" and "interrupted", so fyers_mutation_outcome reads them as
// refused orders.
constexpr std::string_view kStopped = "Fyers backend stopped; order was not sent";
constexpr std::string_view kBadToken = "Invalid Fyers protected token; order was not sent";
constexpr std::string_view kStaleQuote =
    "A fresh Fyers quote is required at dispatch for market protection; order was not sent";
constexpr std::string_view kNoTick = "Fyers protected quote missing; order was not sent";
constexpr std::string_view kBadPercent = "Invalid Fyers protection percentage; order was not sent";
constexpr std::string_view kBadLimit = "Invalid Fyers protection limit; order was not sent";
constexpr std::string_view kUnavailable = "Fyers market protection unavailable; order was not sent";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A JSON integer from 0 to 2^32 - 1, written without fraction or exponent.
std::optional<std::uint32_t> protected_token(const json& protection) {
  if (!protection.is_object()) return std::nullopt;
  auto it = protection.find("token");
  if (it == protection.end()) return std::nullopt;
  // Parsed non-negative integers are stored as unsigned; the signed branch below serves bodies
  // built in code from an int. 4294967295 is accepted, 4294967296 refused.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

double fyers_protected_limit(double raw, double tick, bool buy) {
  return broker_core::orders::protected_limit_price(raw, tick, buy);
}

FyersProtectedBody apply_fyers_market_protection(const std::weak_ptr<const state::FyersState>& weak,
                                                 const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(kFyersProtectionKey);
  if (found == body.end()) return std::nullopt;
  json protection = *found;
  json out = body;
  out.erase(std::string(kFyersProtectionKey));

  auto state = weak.lock();
  if (!state) return refuse(kStopped);
  const auto token = protected_token(protection);
  if (!token) return refuse(kBadToken);
  auto instrument = state::fyers_catalog_instrument(*state, *token);
  if (!instrument) return std::unexpected(std::move(instrument.error()));

  // Held to the end, so the quote found fresh is the very one the price comes from.
  std::lock_guard quotes(state->quotes_mu);
  if (!state->quotes.is_quote_fresh(*token)) return refuse(kStaleQuote);
  const auto* tick = state->quotes.tick(*token);
  if (tick == nullptr) return refuse(kNoTick);
  const double last = tick->last_price;

  const auto percent_it = protection.find("percent");
  if (percent_it == protection.end() || !percent_it->is_number()) return refuse(kBadPercent);
  const double percent = percent_it->get<double>();
  // NaN would get past both comparisons, hence the separate finiteness test.
  if (!std::isfinite(percent) || percent <= 0.0 || percent > 100.0) return refuse(kBadPercent);

  const auto side = out.find("side");
  const bool buy = side != out.end() && side->is_number_integer() && side->get<std::int64_t>() == 1;
  double base = last;
  const auto stop = out.find("stopPrice");
  if (stop != out.end() && stop->is_number() && stop->get<double>() > 0.0) {
    const double trigger = stop->get<double>();
    // Comparisons with NaN are false, so the result of max or min would hang on the argument
    // order; the trigger is taken outright.
    if (std::isnan(last)) {
      base = trigger;
    } else {
      // The base is the less favourable of trigger and last: with last at 100, a buy with trigger
      // 105 starts from 105 and a sell with trigger 95 from 95.
      base = buy ? std::max(trigger, last) : std::min(trigger, last);
    }
  }
  // With 2 percent and a base of 100 a buy gives 102 and a sell 98, before the tick is applied.
  const double raw = buy ? (percent / 100.0 + 1.0) * base : (1.0 - percent / 100.0) * base;
  const double limit = fyers_protected_limit(raw, instrument->tick, buy);
  // A sell at 100 percent has a raw price of 0, which the percentage check above lets through.
  if (!std::isfinite(limit) || limit <= 0.0) return refuse(kBadLimit);
  out["limitPrice"] = limit;
  return out;
}

rt::Task<FyersProtectedBody> fyers_apply_protection_hook(
    std::optional<json> body, std::shared_ptr<state::FyersClient> client) {
  if (!body) co_return std::nullopt;
  // Held while the hook runs, so an install waits for it.
  auto reading = co_await client->protection_hook.lock.read();
  if (client->protection_hook.value) co_return client->protection_hook.value(*body);
  // Without a hook the protection member would go out unpriced, so the order is refused.
  if (body->is_object() && body->contains(kFyersProtectionKey)) co_return refuse(kUnavailable);
  co_return std::nullopt;
}

rt::Task<void> fyers_install_market_protection(std::shared_ptr<state::FyersState> state) {
  // The state holds the client and the client holds the hook; a shared pointer in the closure
  // would close a cycle and keep the state alive.
  std::weak_ptr<const state::FyersState> weak = state;
  state::FyersProtectionHook hook = [weak](const json& body) {
    return apply_fyers_market_protection(weak, body);
  };
  auto writing = co_await state->client->protection_hook.lock.write();
  state->client->protection_hook.value = std::move(hook);
}

}  // namespace fyers_backend::client
