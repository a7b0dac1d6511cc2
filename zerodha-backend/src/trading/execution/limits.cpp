/*
 * Decides from the trading state, the placement ledger and the quote cache whether a leg may be
 * sent, and at what price and quantity. The generation returned by require_trading_ready is what
 * the ledger checks take, so that entries of other logins are ignored. protect_and_slice_leg fixes
 * the price before it cuts the leg, so the slices of one leg share one limit price. The margin
 * functions pass their work to broker core's shared rules. Shared state is read under its lock and
 * left unchanged.
 */
#include "zerodha-backend/src/trading/execution/limits.h"

#include "broker-core/src/orders/batch_rules.h"
#include "broker-core/src/orders/slicing.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/market/ticker_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace zerodha_backend::trading::execution {

namespace {

constexpr std::uint64_t kLastMarginAttemptIndex = broker_core::orders::kLastMarginAttempt;

constexpr std::string_view kNotReady =
    "Trading feed must be connected and positions synchronized for the current session before "
    "placing orders";
constexpr std::string_view kOutcomeUnknown =
    "Order outcome unknown; reconcile orders before retrying";

// Clamps instead of wrapping. Subtracting a positive b can only overflow downwards, which gives
// the minimum; a negative b can only overflow upwards, which gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

bool matches(const ValidatedLeg& leg, const std::string& exchange, const std::string& symbol,
             const std::string& product, const std::string& side) {
  return leg.exchange == exchange && leg.tradingsymbol == symbol && leg.product == product &&
         leg.transaction_type == side;
}

}  // namespace

// The session is read before the trading lock is taken, so the two are not nested. A missing
// connection flag counts as disconnected. Comparing book_generation with the session's generation
// keeps positions synchronised under an earlier login from opening the gate.
std::expected<std::uint64_t, ApiError> require_trading_ready(const app::ZerodhaState& state) {
  if (!state.kite_session) return std::unexpected(ApiError::unauthorized());
  auto session = state.kite_session->session_access_token();
  if (!session || state.token.is_cancelled()) return std::unexpected(ApiError::unauthorized());
  const bool connected = state.trading_connected && state.trading_connected->load();
  std::lock_guard lk(state.trading->mu);
  const auto& t = state.trading->value;
  if (connected && t.synced && t.book_generation == session->generation) {
    return session->generation;
  }
  return std::unexpected(ApiError::sync(std::string(kNotReady)));
}

std::expected<void, ApiError> refuse_while_outcome_unknown(const app::ZerodhaState& state,
                                                           std::uint64_t generation) {
  std::lock_guard lk(state.placement_ledger->mu);
  for (const auto& entry : state.placement_ledger->value.unknown_outcome) {
    if (entry.generation == generation) {
      return std::unexpected(ApiError::sync(std::string(kOutcomeUnknown)));
    }
  }
  return {};
}

// Subtracts the exits under way from the size of the net position. With net 300 and a SELL exit,
// an open SELL of 100 with 40 filled reserves 60 and an unknown placement of 50 reserves 50,
// leaving 190: a leg of 190 passes and one of 200 is refused.
std::expected<void, ApiError> reconcile_exit_quantity(const app::ZerodhaState& state,
                                                      const ValidatedLeg& leg,
                                                      std::uint64_t generation,
                                                      std::optional<std::string_view> excluded) {
  if (!leg.exit_position) return {};
  // 2. The position and a copy of the open matching orders, under the trading-state lock only.
  std::int64_t net = 0;
  std::vector<KiteOrder> open;
  {
    std::lock_guard lk(state.trading->mu);
    const auto& t = state.trading->value;
    const auto it = t.positions.find(PositionKey{leg.exchange, leg.tradingsymbol, leg.product});
    // A position under the same key but with another instrument token is treated as gone, so an
    // exit cannot be applied to a different instrument.
    if (it == t.positions.end() || it->second.instrument_token != leg.instrument_token) {
      return std::unexpected(ApiError::input("The position to exit no longer exists"));
    }
    net = it->second.quantity;
    for (const auto& [id, order] : t.orders) {
      if (order.exchange == leg.exchange && order.tradingsymbol == leg.tradingsymbol &&
          order.product == leg.product && order.transaction_type == leg.transaction_type) {
        open.push_back(order);
      }
    }
  }
  // 3.
  const bool opposes =
      (net > 0 && leg.transaction_type == "SELL") || (net < 0 && leg.transaction_type == "BUY");
  if (!opposes) {
    return std::unexpected(ApiError::input("Exit side does not oppose the current net position"));
  }
  // 4. The exits under way, under the ledger's lock only.
  std::int64_t pending = 0;
  {
    std::lock_guard lk(state.placement_ledger->mu);
    const auto& ledger = state.placement_ledger->value;
    const auto overflow = [] {
      return std::unexpected(ApiError::sync("Exit reservation quantity overflow"));
    };
    // Holds views into the ids of `open`, which must therefore stay unchanged while this set is in
    // use.
    std::set<std::string_view> in_book;
    for (const auto& order : open) {
      // Recorded before the skips below, so that a finished order still counts as present in the
      // book. Otherwise the ledger loop would reserve its whole quantity again.
      in_book.insert(order.order_id);
      if (excluded && order.order_id == *excluded) continue;
      if (order.status == "COMPLETE" || order.status == "REJECTED" || order.status == "CANCELLED") {
        continue;
      }
      std::int64_t quantity = order.quantity;
      const auto entry = ledger.acknowledged.find(order.order_id);
      if (entry != ledger.acknowledged.end() && entry->second.generation == generation) {
        // The larger quantity wins, so the reservation is not understated: book 50, ledger 75 and
        // 10 filled leave 65 pending.
        quantity = std::max(quantity, entry->second.leg.quantity);
      }
      const std::int64_t left =
          saturating_sub(saturating_sub(quantity, order.filled_quantity), order.cancelled_quantity);
      if (left > 0 && __builtin_add_overflow(pending, left, &pending)) return overflow();
    }
    for (const auto& [id, entry] : ledger.acknowledged) {
      if (entry.generation != generation || (excluded && id == *excluded)) continue;
      if (in_book.contains(id)) continue;
      // Orders of other instruments or sides are in neither the book copy nor this sum.
      if (!matches(entry.leg, leg.exchange, leg.tradingsymbol, leg.product, leg.transaction_type)) {
        continue;
      }
      if (__builtin_add_overflow(pending, entry.leg.quantity, &pending)) return overflow();
    }
    // Such a placement may have reached Kite, so its full quantity is reserved. `excluded` is not
    // consulted here.
    for (const auto& entry : ledger.unknown_outcome) {
      if (entry.generation != generation ||
          !matches(entry.leg, leg.exchange, leg.tradingsymbol, leg.product, leg.transaction_type)) {
        continue;
      }
      if (__builtin_add_overflow(pending, entry.leg.quantity, &pending)) {
        return std::unexpected(ApiError::sync("Unknown exit quantity overflow"));
      }
    }
  }
  // 5.
  std::int64_t available = 0;
  // The minimum is tested first because negating it would overflow. If the pending exits exceed
  // the position, `available` goes negative and the check below refuses any positive quantity.
  if (net == std::numeric_limits<std::int64_t>::min() ||
      __builtin_sub_overflow(net < 0 ? -net : net, pending, &available)) {
    return std::unexpected(ApiError::sync("Exit quantity cannot be reconciled"));
  }
  if (leg.quantity > available) {
    return std::unexpected(
        ApiError::input("Exit quantity exceeds current net quantity after pending exits"));
  }
  return {};
}

std::expected<double, ApiError> protective_limit_price(bool buy, double pct, double ltp,
                                                       double tick) {
  const double s = buy ? 1.0 : -1.0;
  const double raw = (pct * s / 100.0 + 1.0) * ltp;
  double p = std::round(raw / tick) * tick;
  if (!((p - ltp) * s > 0.0)) p += s * tick;
  // A sell at ltp 0.05 with tick 0.05 would step down to 0, so it is raised to one tick. That
  // floor takes precedence over being beyond ltp.
  if (std::isnan(p) || p < tick) p = tick;
  p = std::round(p * 1e8) / 1e8;
  // The alignment test allows a small fraction of a tick because decimal prices are seldom exact
  // multiples in binary. A zero tick ends here too: p is then 0 and fails the positive test.
  const bool valid = std::isfinite(p) && p > 0.0 && std::isfinite(tick) && tick > 0.0 &&
                     std::fabs(std::round(p / tick) * tick - p) < tick * 1e-7;
  if (!valid) return std::unexpected(ApiError::input("Protective limit price is invalid"));
  return p;
}

std::expected<std::vector<ValidatedLeg>, ApiError> protect_and_slice_leg(
    const app::ZerodhaState& state, ValidatedLeg leg) {
  if (leg.order_type == "MARKET" && leg.market_protection && *leg.market_protection > 0.0) {
    if (!state.market_connected || !state.market_connected->load()) {
      return std::unexpected(
          ApiError::sync("Live market feed required for protective limit pricing"));
    }
    std::optional<double> ltp;
    if (state.market_data) {
      std::lock_guard lk(state.market_data->mu);
      if (const auto* tick = state.market_data->quotes.tick(leg.instrument_token)) {
        ltp = tick->last_price;
      }
    }
    if (!ltp || !std::isfinite(*ltp) || !(*ltp > 0.0)) {
      return std::unexpected(ApiError::input("LTP unavailable for market protection"));
    }
    auto price = protective_limit_price(leg.transaction_type == "BUY", *leg.market_protection, *ltp,
                                        leg.tick_size);
    if (!price) return std::unexpected(std::move(price.error()));
    // These three fields change together: kite_order_form sends a price for LIMIT and
    // market_protection whenever it is set, so leaving it set would send both.
    leg.price = *price;
    leg.order_type = "LIMIT";
    leg.market_protection.reset();
  }

  // Without freeze limits the size stays the whole quantity, which yields a single slice. With a
  // freeze limit of 1000 and a lot of 75 the size is 975, so 2025 is cut into 975, 975 and 75.
  std::int64_t size = leg.quantity;
  if (leg.freeze_limits) {
    const auto it = leg.freeze_limits->find(leg.name);
    if (it == leg.freeze_limits->end()) {
      return std::unexpected(ApiError::input("Freeze limit is missing for this underlying"));
    }
    const auto allowed = broker_core::orders::freeze_slice_size(it->second, leg.lot_size);
    if (!allowed) {
      return std::unexpected(ApiError::input("Freeze limit must permit at least one whole lot"));
    }
    size = *allowed;
  }
  if (size <= 0) return std::vector<ValidatedLeg>{};  // validation never lets this through
  // Counted before the slices are built, so an oversized leg is refused without allocating them.
  if (broker_core::orders::slice_count(leg.quantity, size) >
      static_cast<std::int64_t>(kMaxLegSlices)) {
    return std::unexpected(ApiError::input("An order may contain at most 400 local slices"));
  }
  const bool frozen = leg.freeze_limits.has_value();
  const auto quantities = broker_core::orders::slice_quantities(leg.quantity, size);
  std::vector<ValidatedLeg> slices;
  slices.reserve(quantities.size());
  for (std::size_t i = 0; i < quantities.size(); ++i) {
    // The last slice takes the leg itself.
    slices.push_back(i + 1 == quantities.size() ? std::move(leg) : leg);
    slices.back().quantity = quantities[i];
    // Sets the optional to 0 rather than clearing it, so the form still carries a disclosed
    // quantity of "0".
    if (frozen) slices.back().disclosed_quantity = 0;
  }
  return slices;
}

bool is_margin_rejection_event(const nlohmann::json& order) {
  return broker_core::orders::is_margin_rejection_report(order, kKiteMarginMarkers);
}

// The attempt is capped while still 64 bits wide; narrowing first could wrap a huge value to 0 and
// bring back the full quantity. For 225 with lot 75, attempts 0 to 3 give 225, 225, 150 and 75,
// and attempt 9 also gives 75.
std::int64_t margin_attempt_quantity(std::int64_t requested, std::uint32_t lot,
                                     std::uint64_t attempt) {
  return broker_core::orders::margin_attempt_quantity(
      requested, lot,
      static_cast<std::uint32_t>(std::min<std::uint64_t>(attempt, kLastMarginAttemptIndex)));
}

}  // namespace zerodha_backend::trading::execution
