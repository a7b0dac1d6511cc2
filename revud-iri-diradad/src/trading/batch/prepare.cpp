/*
 * Builds sendable order legs from route requests and turns finished legs into the text fields of a
 * place payload. Each request passes through prepare_one, which checks price bounds, finds the
 * registry row, may turn a market order into a limit order, and may split the quantity. Pricing
 * comes before splitting, so slices inherit the protected price. A refusal comes back as text and
 * is stored with the request index, leaving the other requests unaffected. The legs and rows
 * vectors grow in step, so a later payload step can use the row without another lookup.
 */
#include "revud-iri-diradad/src/trading/batch/prepare.h"

#include "broker-core/src/orders/validation.h"
#include "foundation/src/json/json.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace revud_iri_diradad::trading::batch {

namespace {

using foundation::json::plain_decimal;
using market::registry::kotak_registry_by_token;
using orders::kotak_enum_text;

// Tick counts beyond this are no price anyone trades at; the cap keeps n x 5 exact in a double.
constexpr double kMaxTicks = 1e15;

std::string kotak_text(std::string message) {
  return error::kotak_error_display(KotakError::kotak(std::move(message)));
}

// Shared by both lookups: prepare_one returns this text bare, while the payload builder wraps it
// in a KotakError, which changes how it is displayed.
std::string instrument_missing(const PreparedLeg& leg) {
  return "instrument not found in registry: " + std::string(kotak_enum_text(leg.exchange_segment)) +
         "/" + leg.instrument_token;
}

// The index becomes source_index and is copied into each slice, which is how a result is traced
// back to its request. The protection percentage and freeze limits stay behind in the request,
// because only prepare_one uses them.
PreparedLeg leg_of(const routes::PlaceOrderRouteRequest& r, std::size_t index) {
  PreparedLeg leg;
  leg.disclosed_quantity = r.disclosed_quantity;
  leg.trigger_price = r.trigger_price;
  leg.instrument_token = r.instrument_token;
  leg.validity = r.validity;
  leg.source_index = index;
  leg.quantity = r.quantity;
  leg.price = r.price;
  leg.side = r.transaction_type;
  leg.product = r.product_type;
  leg.order_type = r.order_type;
  leg.exchange_segment = r.exchange_segment;
  return leg;
}

// Appends the legs of one request leg with their row, or yields the text it is refused with
// (nothing appended).
std::expected<void, std::string> prepare_one(const routes::PlaceOrderRouteRequest& request,
                                             std::size_t index,
                                             const market::registry::InstrumentRegistry& registry,
                                             const market::broadcast::KotakMarketState& prices,
                                             KotakPreparedLegs& out) {
  // A percentage that is no finite number keeps its own refusal (market protection, below).
  std::optional<double> protection = request.market_protection_pct;
  // Only this local copy is cleared. The request's own value is read again further down, so an
  // infinite percentage still reaches market_protection_price and is refused there.
  if (protection && !std::isfinite(*protection)) protection.reset();
  if (auto bound = broker_core::orders::order_price_bound_refusal(
          request.price, request.trigger_price, protection)) {
    return std::unexpected(std::move(bound->text));
  }
  PreparedLeg leg = leg_of(request, index);
  const auto segment = kotak_enum_text(leg.exchange_segment);
  const auto* entry = kotak_registry_by_token(registry, segment, leg.instrument_token);
  if (!entry) return std::unexpected(instrument_missing(leg));

  const auto pct = request.market_protection_pct;
  // A missing, zero, negative or NaN percentage leaves a market order as it is.
  if (leg.order_type == orders::OrderType::Market && pct && *pct > 0) {
    const auto ltp = prices.kotak_last_price(segment, leg.instrument_token);
    if (!ltp) {
      return std::unexpected("LTP unavailable for instrument " + leg.instrument_token +
                             "; cannot apply market protection");
    }
    // Rewrites the leg in place as a limit order, so this must stay ahead of the split that copies
    // it.
    if (auto ok = market_protection_price(leg, *ltp, *pct); !ok) {
      return std::unexpected(error::kotak_error_display(ok.error()));
    }
  }

  if (!request.freeze_limits) {
    out.legs.push_back(std::move(leg));
    out.rows.push_back(entry);
    return {};
  }
  if (!entry->instrument_name) {
    return std::unexpected(kotak_text("instrument name missing for " + leg.instrument_token));
  }
  const auto symbol = market::registry::kotak_canonical_index_symbol(*entry->instrument_name);
  if (!symbol) {
    return std::unexpected(kotak_text("unknown underlying name: " + *entry->instrument_name));
  }
  // An index without a configured limit refuses the leg; it is not sent unsplit.
  const auto limit = request.freeze_limits->find(std::string(*symbol));
  if (limit == request.freeze_limits->end()) {
    return std::unexpected("freeze limit not configured for index " + std::string(*symbol));
  }
  if (!entry->lot_size) {
    return std::unexpected("lot size unknown for instrument " + leg.instrument_token);
  }
  const std::int64_t freeze = limit->second;
  const std::int64_t lot = *entry->lot_size;
  auto slices = split_by_freeze_limit(leg, freeze, lot);
  // Only a freeze quantity under one lot yields no slice; the leg must not vanish from the
  // batch's results.
  if (slices.empty()) {
    return std::unexpected("freeze limit " + std::to_string(freeze) + " is below one lot of " +
                           std::to_string(lot) + " for instrument " + leg.instrument_token);
  }
  // The same row pointer is pushed once per slice, because legs[i] and rows[i] must describe the
  // same order.
  for (auto& slice : slices) {
    out.legs.push_back(std::move(slice));
    out.rows.push_back(entry);
  }
  return {};
}

}  // namespace

KotakPreparedLegs prepare_order_leg(const std::vector<routes::PlaceOrderRouteRequest>& legs,
                                    const market::registry::InstrumentRegistry& registry,
                                    const market::broadcast::KotakMarketState& prices) {
  KotakPreparedLegs out;
  // One slot per request is only a starting size; splitting can make both vectors longer.
  out.legs.reserve(legs.size());
  out.rows.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    auto prepared = prepare_one(legs[i], i, registry, prices, out);
    if (!prepared) out.refused.push_back({std::move(prepared.error()), i});
  }
  return out;
}

// Works in whole ticks and converts to a price at the end. With a last price of 100 and 1 percent,
// a buy gives 1.01 x 100 / 0.05 = 2020 ticks, or 101.00, and a sell gives 1980 ticks, or 99.00.
// Both input checks come before the first write to the leg.
std::expected<void, KotakError> market_protection_price(PreparedLeg& leg, double last_price,
                                                        double percentage) {
  if (!std::isfinite(last_price) || last_price <= 0) {
    return std::unexpected(
        KotakError::kotak("LTP unavailable for instrument " + leg.instrument_token));
  }
  if (!std::isfinite(percentage) || percentage <= 0) {
    return std::unexpected(
        KotakError::kotak("invalid market protection percentage " + plain_decimal(percentage)));
  }
  const bool buy = leg.side == orders::TransactionType::Buy;
  const double s = buy ? 1.0 : -1.0;
  // This can be huge or infinite for extreme inputs. It is clamped before the cast because
  // converting an out-of-range double to an integer is undefined behaviour.
  const double steps = std::round((1 + s * percentage / 100) * last_price / 0.05);
  // Whole ticks throughout, so the price text never carries the binary error of n x 0.05.
  std::int64_t n = static_cast<std::int64_t>(std::clamp(steps, -kMaxTicks, kMaxTicks));
  const auto price_of = [](std::int64_t ticks) {
    return static_cast<double>(ticks * kTickPaise) / 100.0;
  };
  // A small percentage can round back onto the last price. At 100.00 with 0.01 percent, a buy
  // computes 2000.2, rounds to 2000 and moves to 2001 (100.05); a sell computes 1999.8, rounds to
  // 2000 and moves to 1999 (99.95).
  if (buy && last_price >= price_of(n)) ++n;
  if (!buy && price_of(n) >= last_price) --n;
  // A sell percentage of 100 or more gives zero or negative ticks; this raises it to one tick,
  // 0.05.
  n = std::max<std::int64_t>(n, 1);
  leg.price = price_of(n);
  leg.order_type = orders::OrderType::Limit;
  return {};
}

std::vector<PreparedLeg> split_by_freeze_limit(const PreparedLeg& leg, std::int64_t freeze_quantity,
                                               std::int64_t lot_size) {
  const std::int64_t q = leg.quantity;
  const std::int64_t f = freeze_quantity;
  const std::int64_t l = lot_size;
  if (f <= 0 || l <= 0 || q <= f) return {leg};
  std::vector<PreparedLeg> slices;
  std::int64_t r = q;
  // Each pass takes the freeze quantity or what is left, rounded down to whole lots. Quantity 240
  // with freeze 100 and lot 30 gives 90, 90 and 60.
  while (r > 0) {
    const std::int64_t m = std::min(f, r);
    const std::int64_t c = m - m % l;
    // Without this exit the loop would never end, since r would stop shrinking. On the first pass
    // it means the freeze quantity is under one lot, and the empty result is what prepare_one
    // turns into a refusal. Later it is reached only when the quantity is not a whole number of
    // lots.
    if (c == 0) {
      if (!slices.empty()) slices.back().quantity += r;
      break;
    }
    PreparedLeg slice = leg;
    slice.quantity = c;
    slice.disclosed_quantity = 0;
    slices.push_back(std::move(slice));
    r -= c;
  }
  return slices;
}

std::expected<orders::KotakPlacePayload, KotakError> kotak_place_payload_from_leg(
    const PreparedLeg& leg, const market::registry::InstrumentRegistry& registry) {
  const auto* entry = kotak_registry_by_token(registry, kotak_enum_text(leg.exchange_segment),
                                              leg.instrument_token);
  if (!entry) return std::unexpected(KotakError::kotak(instrument_missing(leg)));
  return kotak_place_payload_from_leg(leg, *entry);
}

// The row must belong to this leg. Only its trading symbol is used, and nothing here checks that
// it matches the leg's token.
orders::KotakPlacePayload kotak_place_payload_from_leg(
    const PreparedLeg& leg, const market::registry::KotakInstrument& row) {
  orders::KotakPlacePayload p;
  p.am = "NO";
  p.dq = std::to_string(leg.disclosed_quantity.value_or(0));
  p.es = std::string(kotak_enum_text(leg.exchange_segment));
  p.mp = "0";
  p.pc = std::string(kotak_enum_text(leg.product));
  p.pf = "N";
  p.pr = plain_decimal(leg.price);
  p.pt = std::string(kotak_enum_text(leg.order_type));
  p.qt = std::to_string(leg.quantity);
  p.rt = leg.validity;
  p.tp = leg.trigger_price ? plain_decimal(*leg.trigger_price) : "0";
  p.ts = row.trading_symbol;
  p.tt = std::string(kotak_enum_text(leg.side));
  return p;
}

}  // namespace revud_iri_diradad::trading::batch
