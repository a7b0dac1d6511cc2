/*
 * Turns a JSON batch of order legs into slices and sends them one by one. Preparation builds every
 * slice first, so a bad leg ends the batch while the account is still untouched. Control then runs
 * through the optional cancel sweep, the buys, the wait for their fills and the sells; one flag,
 * once set, turns the remaining slices into refused records. The session generation taken at the
 * gate goes into each dispatch and is compared again during the fill wait, which ties the batch to
 * one login. The quote and book mutexes are held just for lookups, not across a co_await.
 */
#include "dhan-backend/src/execution/batch.h"

#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/batch_rules.h"
#include "broker-core/src/orders/cancel_first.h"
#include "broker-core/src/orders/protection.h"
#include "broker-core/src/orders/replan.h"
#include "broker-core/src/orders/slicing.h"
#include "broker-core/src/orders/validation.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/orders.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/execution/batch_reply.h"
#include "dhan-backend/src/execution/dispatch.h"
#include "dhan-backend/src/execution/intent.h"
#include "dhan-backend/src/limits/limits.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/normalize/positions.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/runtime/monotonic_clock.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace dhan_backend::execution {

namespace rt = foundation::runtime;
namespace bo = broker_core::orders;
namespace br = broker_core::routes;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxOrders = 1000;
constexpr std::int64_t kMaxSlices = 1000;

using BatchError = std::unexpected<std::string>;

BatchError batch_error(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The leg priced as a protected LIMIT (SL) order from the cached last price; nothing for a leg
// that asks no protection.
std::expected<void, std::string> protect(const lib::DhanState& state, OrderIntent& intent,
                                         const catalog::Instrument& instrument) {
  // Taken before the order type is overwritten below, since it decides between the two results:
  // MARKET becomes LIMIT, SL-M becomes SL.
  const bool market = intent.order_type == "MARKET";
  if (!market && intent.order_type != "SL-M") return {};
  // Written as a negated comparison so that NaN, like zero or a negative percentage, counts as no
  // protection asked.
  if (!intent.market_protection_pct || !(*intent.market_protection_pct > 0.0)) return {};
  if (!std::isfinite(instrument.tick) || instrument.tick <= 0.0) {
    return batch_error(kCatalogInvalidText);
  }
  double last = 0.0;
  {
    // `tick` points into the shared quote store, so the last price is copied out while the lock is
    // held and the arithmetic runs after its release.
    std::lock_guard lock(state.market_mutex);
    if (!state.quotes.is_quote_fresh(intent.instrument_token)) return batch_error(kStaleQuoteText);
    const auto* tick = state.quotes.tick(intent.instrument_token);
    if (tick == nullptr) return batch_error(kQuoteMissingText);
    last = tick->last_price;
  }
  const double p = *intent.market_protection_pct;
  const bool buy = intent.transaction_type == "BUY";
  // The limit sits on the worse side of the last price: at 200 with 1 percent, a buy may pay up to
  // 202 and a sell may accept down to 198, before the adjustment to the tick.
  const double raw = buy ? last * (1.0 + p / 100.0) : last * (1.0 - p / 100.0);
  intent.price = bo::protected_limit_price(raw, instrument.tick, buy);
  intent.order_type = market ? "LIMIT" : "SL";
  return {};
}

// Appends the leg's slices, cut at its freeze limit in whole lots.
std::expected<void, std::string> slice_leg(const OrderIntent& intent,
                                           const catalog::Instrument& instrument,
                                           std::uint64_t source_index,
                                           std::vector<DhanOrderSlice>& slices) {
  // With no freeze limit from either source, the cut starts from the leg's whole quantity.
  std::int64_t limit = intent.quantity;
  if (intent.freeze_limits) {
    if (auto it = intent.freeze_limits->find(instrument.underlying);
        it != intent.freeze_limits->end()) {
      limit = it->second;
    }
  }
  // The instrument's own limit can lower the caller's but not raise it: for a quantity of 5000, a
  // caller's limit of 2000 and an instrument limit of 1800 give 1800.
  if (instrument.freeze && *instrument.freeze < limit) limit = *instrument.freeze;
  const auto size = bo::freeze_slice_size(limit, instrument.lot);
  if (!size) return batch_error(kFreezeBelowLotText);
  // The cap is shared by all legs, so the count is compared with the room left, and before any
  // slice of this leg is built. With 990 slices held, a leg needing 11 is refused.
  if (bo::slice_count(intent.quantity, *size) >
      kMaxSlices - static_cast<std::int64_t>(slices.size())) {
    return batch_error(kTooManySlicesText);
  }
  std::uint64_t index = 0;
  for (const std::int64_t quantity : bo::slice_quantities(intent.quantity, *size)) {
    // Each slice carries its own copy of the intent and the instrument, so dispatch needs nothing
    // from the prepared leg. The slice index restarts at 0 for each leg.
    DhanOrderSlice slice{intent, source_index, index++, instrument};
    slice.order.quantity = quantity;
    if (slice.order.disclosed_quantity) {
      // A slice may not disclose more than it holds: with 500 disclosed on the leg, a last slice
      // of 200 discloses 200.
      slice.order.disclosed_quantity = std::min(*slice.order.disclosed_quantity, quantity);
    }
    slices.push_back(std::move(slice));
  }
  return {};
}

}  // namespace

// Works leg by leg and returns at the first error, dropping the slices already built, so the
// caller gets either the whole batch or one text.
std::expected<std::vector<DhanOrderSlice>, std::string> dhan_prepare_order_batch(
    const lib::DhanState& state, const json& body) {
  if (body.is_object()) {
    // Presence alone decides: a null `client_id` counts as absent, and a value of any other kind
    // is refused without being compared.
    if (auto it = body.find("client_id"); it != body.end() && !it->is_null()) {
      return batch_error(kOnlyOwnAccountText);
    }
  }
  const json* orders = nullptr;
  if (body.is_object()) {
    // A missing, non-array, empty or oversized list leaves the pointer null, so all four cases
    // share one error text.
    if (auto it = body.find("orders");
        it != body.end() && it->is_array() && !it->empty() && it->size() <= kMaxOrders) {
      orders = &*it;
    }
  }
  if (orders == nullptr) return batch_error(kBatchSizeText);
  std::vector<DhanOrderSlice> slices;
  std::uint64_t source_index = 0;
  for (const auto& leg : *orders) {
    auto intent = dhan_order_intent_from_json(leg);
    if (!intent) return batch_error(kInvalidLegText);
    auto instrument = lib::dhan_catalog_instrument(state, intent->instrument_token);
    if (!instrument) return std::unexpected(std::move(instrument.error()));
    if (instrument->segment == "IDX_I") return batch_error(kIndexText);
    // Only a hand-edited catalog file holds such a record; slicing would divide by its lot.
    if (instrument->lot < 1) return batch_error(kCatalogInvalidText);
    // Validation sees the order type and price the caller gave; protection rewrites both
    // afterwards.
    auto checked = bo::validate_order_intent(*intent, normalize::dhan_kite_instrument(*instrument));
    if (!checked) return std::unexpected(bo::api_error_text(checked.error()));
    if (auto protected_leg = protect(state, *intent, *instrument); !protected_leg) {
      return std::unexpected(std::move(protected_leg.error()));
    }
    // Slicing comes after protection so that every slice copies the protected price and order
    // type.
    if (auto cut = slice_leg(*intent, *instrument, source_index, slices); !cut) {
      return std::unexpected(std::move(cut.error()));
    }
    ++source_index;
  }
  return slices;
}

namespace {

// Waits `poll` (never past `deadline`), or less when the back end stops: false then.
rt::Task<bool> pause(const lib::DhanState& state, std::chrono::milliseconds poll) {
  auto sleep = rt::sleep(poll);
  auto stopped = state.token.cancelled();
  auto raced = co_await rt::race(std::move(sleep), std::move(stopped));
  // Both sides of the race can be ready together, so the token is read again even when the sleep
  // won.
  co_return raced.index() == 0 && !state.token.is_cancelled();
}

// Whether every bought order filled, within the limit.
rt::Task<bool> wait_for_bought(lib::SharedDhanState state, std::uint64_t generation,
                               const std::vector<std::string>& bought, DhanBatchTimings timings) {
  const auto clock = rt::steady_monotonic_clock();
  const auto deadline = clock->now() + timings.fill_limit;
  for (;;) {
    // A different login may be a different book, so a changed generation ends the wait as not
    // filled.
    auto session = co_await client::dhan_current_session_generation(state->client);
    if (!session || *session != generation) co_return false;
    auto reconciled = co_await state::dhan_reconcile_snapshot(state);
    if (!reconciled) co_return false;
    bool all_complete = true;
    {
      // Taken after the reconcile has finished and released before the pause, so other users of
      // the book are not held up while this coroutine sleeps.
      std::lock_guard lock(state->trading_mutex);
      for (const auto& id : bought) {
        auto it = state->book.orders.find(id);
        // An order not in the book yet is merely unfilled: polling goes on until the deadline.
        if (it == state->book.orders.end() || !it->second) {
          all_complete = false;
          continue;
        }
        const json& order = *it->second;
        const std::string status = order.value("status", std::string());
        if (status == "COMPLETE") continue;
        all_complete = false;
        // An order that ended in any state but COMPLETE can no longer fill, so waiting out the
        // limit would gain nothing.
        if (state::dhan_order_is_terminal(order)) co_return false;
      }
    }
    if (all_complete) co_return true;
    // Checked after the book was read, so even a zero limit gets one look at the fills.
    if (clock->now() >= deadline) co_return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
    // Sleeps for the shorter of the poll and the time left: a 500 ms poll with 120 ms left sleeps
    // 120 ms. The 1 ms floor covers a remainder that the cast truncated to zero, which would
    // otherwise spin.
    if (!co_await pause(
            *state, std::min(timings.fill_poll, std::max(left, std::chrono::milliseconds(1))))) {
      co_return false;
    }
  }
}

// Cancels every open order and waits until each cancellation is final (broker core's sweep). A
// cancellation that failed names the orders cancelled before it; the other failures are texts.
rt::Task<std::expected<void, br::RouteError>> cancel_first(lib::SharedDhanState state,
                                                           DhanBatchTimings timings) {
  // The callbacks hold `state` and `port` by reference; both live in this coroutine's frame, which
  // outlasts the sweep because it is awaited here.
  bo::CancelSweepPort<br::RouteError> port;
  port.cancel_working = [&state]() -> rt::Task<std::expected<bo::CancelRound, br::RouteError>> {
    auto cancelled = co_await dhan_cancel_open_orders(state);
    if (!cancelled) co_return std::unexpected(dhan_cancel_all_error(std::move(cancelled.error())));
    bo::CancelRound round;
    for (const auto& id : (*cancelled)["order_ids"]) {
      if (id.is_string()) round.acknowledged.push_back(id.get<std::string>());
    }
    co_return round;
  };
  port.all_final =
      [&state](
          const std::vector<std::string>& ids) -> rt::Task<std::expected<bool, br::RouteError>> {
    bool all = true;
    for (const auto& id : ids) {
      // Asks for each order by its id instead of trusting the local book, and goes on past an
      // order still open, so a failed fetch further down is still reported.
      auto order = co_await client::dhan_fetch_order(state, id);
      if (!order) co_return std::unexpected(br::RouteError(std::move(order.error())));
      if (!state::dhan_order_is_terminal(*order)) all = false;
    }
    co_return all;
  };
  port.clock = rt::steady_monotonic_clock();
  port.limit = timings.cancel_limit;
  // Translates the pause into the sweep's terms: the deadline is tested first, a back end that is
  // stopping gives Stopped, and a completed sleep gives Report.
  port.wait = [&state, &port, timings](rt::TimePoint deadline) -> rt::Task<bo::CancelWait> {
    const auto now = port.clock->now();
    if (now >= deadline) co_return bo::CancelWait::Deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!co_await pause(
            *state, std::min(timings.cancel_poll, std::max(left, std::chrono::milliseconds(1))))) {
      co_return bo::CancelWait::Stopped;
    }
    co_return bo::CancelWait::Report;
  };
  auto sweep = bo::cancel_working_orders_first(port);
  auto ended = co_await std::move(sweep);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  switch (*ended) {
    case bo::CancelSweepEnd::Confirmed:
      co_return std::expected<void, br::RouteError>{};
    case bo::CancelSweepEnd::Stopped:
      co_return std::unexpected(br::RouteError(std::string(kReplacementStoppedText)));
    // Any ending other than Confirmed must be an error, because the caller places the new orders
    // on success.
    default:
      co_return std::unexpected(br::RouteError(std::string(kNotTerminalText)));
  }
}

// Whether the order queue refused the slice before its request was sent, for a book that moved
// after the slice was planned (its journal entry removed and saved: the text is the queue's own).
bool refused_unsent(const DhanSliceDispatch& sent) {
  // A Failed outcome alone is not enough, since such a request may have reached Dhan; planning it
  // again could then place the order twice.
  return sent.outcome == DhanDispatchOutcome::Failed && sent.result.state == "rejected" &&
         sent.result.error && limits::dhan_gate_refused_unsent(*sent.result.error);
}

// Keeps the slice's indices and quantity, so the reply still accounts for orders that were not
// sent.
SliceResult dependent(const DhanOrderSlice& slice) {
  return bo::failed_record(slice.source_index, slice.slice_index, slice.order.quantity,
                           std::string(kDependentText), bo::MutationState::Refused);
}

}  // namespace

br::RouteError dhan_cancel_all_error(DhanCancelAllError error) {
  return br::RouteError(std::move(error.text), std::move(error.order_ids));
}

rt::Task<std::expected<json, DhanCancelAllError>> dhan_cancel_open_orders(
    lib::SharedDhanState state) {
  auto read = client::dhan_send_request(
      client::DhanRequest(state->client, client::DhanMethod::Get, "/orders"));
  auto book = co_await std::move(read);
  if (!book) co_return std::unexpected(DhanCancelAllError{std::move(book.error()), {}});
  if (!book->is_array()) {
    co_return std::unexpected(DhanCancelAllError{std::string(kInvalidSnapshotText), {}});
  }
  std::vector<std::string> cancelled;
  for (const auto& row : *book) {
    auto order = normalize::dhan_normalize_order(row, state->settings().client_id);
    // A row that cannot be read might be an open order, so it ends the run instead of being
    // skipped. The ids cancelled so far go with the error.
    if (!order) co_return std::unexpected(DhanCancelAllError{std::move(order.error()), cancelled});
    if (state::dhan_order_is_terminal(*order)) continue;
    std::string id = normalize::dhan_json_text(order->value("order_id", json()));
    auto done = co_await client::dhan_cancel_order(state, id);
    if (!done) co_return std::unexpected(DhanCancelAllError{std::move(done.error()), cancelled});
    // Recorded after the cancellation succeeded, so a failure's list does not include the order
    // that failed.
    cancelled.push_back(std::move(id));
  }
  co_return json{{"order_ids", cancelled}, {"success", true}};
}

rt::Task<std::expected<json, broker_core::routes::RouteError>> dhan_place_order_batch(
    lib::SharedDhanState state, json body, DhanBatchTimings timings) {
  // Held by this local until the coroutine returns, both waits included. The gate is read after
  // the lock, so its verdict does not date from before the queueing.
  auto held = co_await state->order_mutation_lock.lock();
  auto gate = co_await state::dhan_trading_gate(state);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  const std::uint64_t generation = *gate;
  auto prepared = dhan_prepare_order_batch(*state, body);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // Only a JSON true asks for the sweep; 1 or "true" is ignored.
  if (body.is_object() && body.contains("cancel_all_orders_first") &&
      body["cancel_all_orders_first"].is_boolean() && body["cancel_all_orders_first"].get<bool>()) {
    auto swept = co_await cancel_first(state, timings);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    // Brings the book up to date with the cancellations before any new slice is planned against
    // it.
    auto reconciled = co_await state::dhan_reconcile_snapshot(state);
    if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  }

  auto phases = bo::split_by_side(std::move(*prepared), [](const DhanOrderSlice& s) {
    return s.order.transaction_type == "BUY";
  });
  std::vector<DhanOrderSlice> sequence = std::move(phases.buys);
  for (auto& s : phases.sells) sequence.push_back(std::move(s));

  std::vector<SliceResult> results;
  results.reserve(sequence.size());
  bool failed = false;
  bool sell_waited = false;
  std::vector<std::string> bought;
  // Results are gathered in sending order, and `source_index` ties each to its leg. With three
  // buys and two sells, a failure of the second buy gives one sent, one failed and three refused
  // records.
  for (auto& slice : sequence) {
    // Runs once, at the first sell. A fill that fails or times out sets `failed`, so this slice
    // and the later ones are recorded as refused.
    if (slice.order.transaction_type == "SELL" && !sell_waited) {
      sell_waited = true;
      if (!failed && !bought.empty()) {
        if (!co_await wait_for_bought(state, generation, bought, timings)) failed = true;
      }
    }
    if (failed) {
      results.push_back(dependent(slice));
      continue;
    }
    const bool buy = slice.order.transaction_type == "BUY";
    // The batch's own earlier fills move the book while a slice waits for its rate slot, and the
    // order queue then refuses it unsent: such a slice is planned again on the reconciled book.
    std::function<rt::Task<DhanSliceDispatch>()> attempt = [&state, &slice, generation]() {
      return dhan_dispatch_slice(state, slice, generation);
    };
    std::function<bool(const DhanSliceDispatch&)> again = refused_unsent;
    auto plan = bo::plan_slice_until_sent(std::move(attempt), std::move(again));
    auto sent = co_await std::move(plan);
    results.push_back(std::move(sent.result));
    switch (sent.outcome) {
      case DhanDispatchOutcome::Accepted:
        if (buy && sent.order_id) bought.push_back(*sent.order_id);
        break;
      case DhanDispatchOutcome::AcceptedWithWarning:
        if (buy && sent.order_id) bought.push_back(*sent.order_id);
        // The order was accepted, yet its warning leaves doubt, so nothing that depends on it is
        // sent.
        failed = true;
        break;
      case DhanDispatchOutcome::Failed:
      case DhanDispatchOutcome::SessionError:
        failed = true;
        break;
    }
  }
  auto outcome = bo::summarize_order_batch(std::move(results));
  co_return dhan_batch_outcome_json(outcome);
}

}  // namespace dhan_backend::execution
