/*
 * Turns a batch request into priced, sliced orders ready to send. `fyers_prepare_order_batch`
 * takes the execution lock, passes the trading gate, checks the batch's shape and prepares the
 * legs in order. Each leg is read, matched to a catalog record, validated, priced from a live
 * quote if it is protected, and cut to the freeze limit. The slices of all legs collect in one
 * vector, which is how the batch-wide cap is kept. One failing leg fails the whole batch, and no
 * order is sent from here.
 */
#include "fyers-backend/src/execution/slices.h"

#include "broker-core/src/orders/slicing.h"
#include "broker-core/src/orders/validation.h"
#include "fyers-backend/src/client/protection.h"
#include "fyers-backend/src/market/kite.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/reconcile.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace fyers_backend::execution {

using nlohmann::json;

// The result points into `body`, which must outlive it. A null `client_id` counts as absent, and
// any other value is answered before the orders are looked at. A missing, empty, oversized or
// non-array `orders` shares one text.
std::expected<const json*, std::string> fyers_batch_orders(const json& body) {
  if (body.is_object()) {
    if (auto it = body.find("client_id"); it != body.end() && !it->is_null()) {
      return std::unexpected(std::string(kOnlyOwnAccount));
    }
    if (auto it = body.find("orders");
        it != body.end() && it->is_array() && !it->empty() && it->size() <= kMaxBatchOrders) {
      return &*it;
    }
  }
  return std::unexpected(std::string(kBatchSize));
}

std::expected<void, std::string> fyers_check_tradable(const market::Instrument& instrument) {
  if (!instrument.active) return std::unexpected(std::string(kInstrumentInactive));
  if (instrument.segment == "IDX_I") return std::unexpected(std::string(kIndexNotTradable));
  return {};
}

std::expected<void, std::string> fyers_slice_leg(
    ValidatedOrder leg, std::shared_ptr<const market::Instrument> instrument,
    std::uint64_t source_index, std::vector<OrderSlice>& slices) {
  const market::Instrument& record = *instrument;
  // With no limit at all the leg's own quantity is the limit. The leg's entry for the underlying
  // replaces it, and the record's `freeze` can only lower the result: quantity 5000, entry 1800
  // and freeze 1755 give 1755.
  std::int64_t limit = leg.quantity;
  if (leg.freeze_limits) {
    if (auto it = leg.freeze_limits->find(record.underlying); it != leg.freeze_limits->end()) {
      limit = it->second;
    }
  }
  if (record.freeze && *record.freeze < limit) limit = *record.freeze;
  const auto size = broker_core::orders::freeze_slice_size(limit, record.lot);
  if (!size) return std::unexpected(std::string(kFreezeBelowLot));
  const auto count = broker_core::orders::slice_count(leg.quantity, *size);
  // Counted before the quantities are built, so a huge leg is turned down without allocating them.
  // This check also keeps `slices.size()` within the cap, without which the unsigned subtraction
  // would wrap for the next leg.
  if (count > static_cast<std::int64_t>(kMaxBatchSlices - slices.size())) {
    return std::unexpected(std::string(kTooManySlices));
  }
  const auto quantities = broker_core::orders::slice_quantities(leg.quantity, *size);
  std::uint64_t index = 0;
  for (const std::int64_t quantity : quantities) {
    // The last slice takes the leg and the record over; the others copy them (the record is
    // shared).
    const bool last = index + 1 == quantities.size();
    // The reference lasts only until the next `emplace_back`, which may move the vector's storage.
    OrderSlice& slice =
        last ? slices.emplace_back(std::move(leg), source_index, index, std::move(instrument))
             : slices.emplace_back(leg, source_index, index, instrument);
    ++index;
    slice.leg.quantity = quantity;
    if (slice.leg.disclosed_quantity) {
      // A slice cannot disclose more than it holds: a disclosed 1000 over slices of 1800, 1800 and
      // 400 becomes 1000, 1000 and 400.
      slice.leg.disclosed_quantity = std::min(*slice.leg.disclosed_quantity, quantity);
    }
  }
  return {};
}

void fyers_price_protected_leg(ValidatedOrder& leg, double last, double tick) {
  const bool market = leg.order_type == "MARKET";
  if (!market && leg.order_type != "SL-M") return;
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values.
  if (!leg.market_protection || !(*leg.market_protection > 0.0)) return;
  const double p = *leg.market_protection;
  const bool buy = leg.transaction_type == "BUY";
  // The limit lies on the side that lets the order fill: with a last price of 200 and 2 percent
  // protection, a buy gets 204 and a sell 196 before tick rounding.
  const double raw = buy ? last * (1.0 + p / 100.0) : last * (1.0 - p / 100.0);
  leg.price = client::fyers_protected_limit(raw, tick, buy);
  // The type changes together with the price, since the order body is built from both. An SL-M leg
  // keeps its trigger price.
  leg.order_type = market ? "LIMIT" : "SL";
}

std::expected<void, std::string> fyers_prepare_leg(const state::FyersState& state, const json& body,
                                                   std::uint64_t source_index,
                                                   std::vector<OrderSlice>& slices) {
  auto intent = fyers_read_order_intent(body);
  if (!intent) return std::unexpected(std::string(kUnreadableLeg));
  // The record is read where it lies in the snapshot; the slices hold it there.
  const auto catalog = state::fyers_catalog_snapshot(state);
  const auto position = state::fyers_find_position(*catalog, intent->instrument_token);
  if (!position) return std::unexpected(std::string(state::kFyersInstrumentAbsent));
  const market::Instrument& record = catalog->records[*position];
  if (auto tradable = fyers_check_tradable(record); !tradable) return tradable;
  // The catalog holds each record's Kite-style row beside it (one made apart for a catalog
  // without them).
  std::optional<broker_core::market::MasterInstrument> made;
  // `rows` is used by the record's position, which is valid only when both lists have the same
  // length.
  if (catalog->rows.size() != catalog->records.size()) made = market::fyers_kite_instrument(record);
  auto leg = broker_core::orders::validate_order_intent(std::move(*intent),
                                                        made ? *made : catalog->rows[*position]);
  if (!leg) return std::unexpected(std::move(leg.error().text));
  // The same condition as in `fyers_price_protected_leg`; keep the two in step. Other legs need no
  // quote and pass without one.
  const bool protect = (leg->order_type == "MARKET" || leg->order_type == "SL-M") &&
                       leg->market_protection && *leg->market_protection > 0.0;
  if (protect) {
    // One lock covers the freshness test, the lookup and the pricing, so the price comes from the
    // tick that was tested and `tick` is not used after the lock is gone.
    std::lock_guard quotes(state.quotes_mu);
    if (!state.quotes.is_quote_fresh(record.token)) {
      return std::unexpected(std::string(kStaleProtectionQuote));
    }
    const auto* tick = state.quotes.tick(record.token);
    if (tick == nullptr) return std::unexpected(std::string(kQuoteMissing));
    fyers_price_protected_leg(*leg, tick->last_price, record.tick);
  }
  // The aliasing constructor points at the record but owns the catalog, so a slice keeps its whole
  // snapshot alive even after a newer catalog replaces it.
  return fyers_slice_leg(std::move(*leg),
                         std::shared_ptr<const market::Instrument>(catalog, &record), source_index,
                         slices);
}

foundation::runtime::Task<std::expected<FyersPreparedBatch, std::string>> fyers_prepare_order_batch(
    std::shared_ptr<state::FyersState> state, json body) {
  using Result = std::expected<FyersPreparedBatch, std::string>;
  // Taken apart from the record: GCC 12 destroys a temporary of a co_await inside an
  // initializer twice, which would let the lock go.
  auto held = co_await state->execution_lock.lock();
  FyersPreparedBatch batch;
  // From here the lock belongs to the batch: an early return releases it with the batch, and
  // success hands it to the caller, who holds it while the slices are used.
  batch.execution = std::move(held);
  {
    auto gate = state::fyers_ensure_trading_ready(state);
    auto generation = co_await std::move(gate);
    if (!generation) co_return Result(std::unexpected(std::move(generation.error())));
    batch.session_generation = *generation;
  }
  // Points into `body`, which is a by-value parameter and so lives in the coroutine frame until
  // the end.
  auto orders = fyers_batch_orders(body);
  if (!orders) co_return Result(std::unexpected(std::move(orders.error())));
  // A "true" that is not the boolean would otherwise place the exits without the cancellations.
  if (auto it = body.find("cancel_all_orders_first"); it != body.end()) {
    if (!it->is_boolean()) co_return Result(std::unexpected(std::string(kCancelFirstNotBoolean)));
    batch.cancel_all_orders_first = it->get<bool>();
  }
  const json& legs = **orders;
  // Room for one slice per leg; a leg cut into more makes the vector grow.
  batch.slices.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (auto cut = fyers_prepare_leg(*state, legs[i], i, batch.slices); !cut) {
      co_return Result(std::unexpected(std::move(cut.error())));
    }
  }
  co_return Result(std::move(batch));
}

}  // namespace fyers_backend::execution
