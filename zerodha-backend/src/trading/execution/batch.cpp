/*
 * Places batches of order legs at Kite and follows up later margin rejections. place_order_batch
 * spawns run_order_batch, which takes the order lock, cancels open orders if asked, turns legs
 * into slices and sends them one after another through place_slice_with_margin_retry. Acknowledged
 * slices become watch entries; margin_retry_watch matches these with order events and calls the
 * same placement function at the next attempt number. The login generation read at the start
 * travels along and is compared again by the gate, so work stops when the login changes. Receivers
 * must be subscribed before the sends they observe, or an early report would be missed.
 */
#include "zerodha-backend/src/trading/execution/batch.h"

#include "broker-core/src/orders/batch_rules.h"
#include "broker-core/src/orders/cancel_first.h"
#include "foundation/src/log/log.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/broker/waits.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/trading/execution/cancel.h"
#include "zerodha-backend/src/trading/execution/limits.h"
#include "zerodha-backend/src/trading/execution/validation.h"
#include "zerodha-backend/src/trading/ledger.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace zerodha_backend::trading::execution {

namespace rt = foundation::runtime;
namespace flog = foundation::log;

namespace {

// The reference can point into what `state.order_clock` holds, so callers keep their state alive
// while they use it; the coroutines here do so in their own frame or their caller's.
const rt::MonotonicClock& order_clock(const app::ZerodhaState& state) {
  if (state.order_clock) return *state.order_clock;
  return *rt::steady_monotonic_clock();
}

rt::Executor task_executor(const app::ZerodhaState& state, rt::Executor current) {
  if (state.executor) return state.executor;
  return current;
}

// The gate: readiness for the batch's own login.
std::expected<void, ApiError> gate(const app::ZerodhaState& state, std::uint64_t generation) {
  auto ready = require_trading_ready(state);
  if (!ready) return std::unexpected(std::move(ready.error()));
  // Being ready is not enough: a batch begun under generation 7 that finds generation 8 ready is
  // refused, since its orders belong to the earlier login.
  if (*ready != generation) return std::unexpected(ApiError::unauthorized());
  return {};
}

// Every check a placement passes, once before the slot wait and again just before sending.
std::expected<void, ApiError> placement_checks(const app::ZerodhaState& state,
                                               std::uint64_t generation, const ValidatedLeg& leg) {
  // The first refusal wins, so a changed login is reported as Unauthorized before the ledger or
  // the exit quantity is looked at.
  auto ok = gate(state, generation);
  if (!ok) return ok;
  ok = refuse_while_outcome_unknown(state, generation);
  if (!ok) return ok;
  return reconcile_exit_quantity(state, leg, generation);
}

// The cancellations are final when every acknowledged id is in the book with a final status.
bool cancellations_final(const app::ZerodhaState& state, const std::vector<std::string>& ids) {
  std::lock_guard lk(state.trading->mu);
  const auto& book = state.trading->value.orders;
  // An id not yet in the book counts as not final, because the acknowledgement can come before the
  // order's report. An empty list counts as final, so with nothing cancelled there is nothing to
  // wait for.
  return std::all_of(ids.begin(), ids.end(), [&book](const std::string& id) {
    const auto it = book.find(id);
    return it != book.end() && broker_core::orders::is_final_order_status(it->second.status);
  });
}

// Cancel first (broker-core's sweep): every open order cancelled, then confirmed final in the
// book the trading channel keeps, looked at again on every event of that channel.
rt::Task<std::expected<void, ApiError>> cancel_open_orders_first(
    const app::ZerodhaState& state, std::uint64_t generation, broker::SessionReceiver& session,
    module_events::EventReceiver& events) {
  namespace orders = broker_core::orders;
  // Declared outside the `wait` lambda so that successive waits of one sweep share it, as they
  // share `events`.
  broker::Pending<broker::EventItem<module_events::EventPtr>> pending;
  orders::CancelSweepPort<ApiError> port;
  // The port's lambdas hold references to this coroutine's parameters and locals. That holds
  // because the sweep is awaited below, before this frame can end.
  port.cancel_working = [&state]() -> rt::Task<std::expected<orders::CancelRound, ApiError>> {
    auto cancelled = co_await cancel_open_orders(state);
    if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    co_return orders::CancelRound{std::move(cancelled->order_ids), cancelled->failed};
  };
  port.all_final =
      [&state,
       generation](const std::vector<std::string>& ids) -> rt::Task<std::expected<bool, ApiError>> {
    // Checked on each look at the book, so a login change during the sweep ends it with an error
    // and the acknowledged ids are not judged under another login.
    auto ok = gate(state, generation);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    co_return cancellations_final(state, ids);
  };
  port.wait = [&state, &session, &events,
               &pending](rt::TimePoint deadline) -> rt::Task<orders::CancelWait> {
    auto waited = co_await broker::select_order_event_or_timeout(
        state.token, session, deadline, events, pending, order_clock(state));
    // The result is sorted by elimination: deadline first, then whatever is not an event (shutdown
    // or a session change) as Stopped, then an event item without a value (receiver lagged or
    // closed) as StreamLost. What remains is a real event, whatever its kind, and a reason to look
    // at the book again.
    if (std::holds_alternative<broker::DeadlinePassed>(waited))
      co_return orders::CancelWait::Deadline;
    auto* item = std::get_if<broker::EventItem<module_events::EventPtr>>(&waited);
    if (item == nullptr) co_return orders::CancelWait::Stopped;
    if (!item->has_value()) co_return orders::CancelWait::StreamLost;
    co_return orders::CancelWait::Report;
  };
  // The sweep must measure its deadline on the same clock that `wait` uses, or an injected clock
  // would leave the two disagreeing about when time is up.
  if (state.order_clock) port.clock = state.order_clock;
  auto swept = co_await orders::cancel_working_orders_first(std::move(port));
  if (!swept) co_return std::unexpected(std::move(swept.error()));
  switch (*swept) {
    case orders::CancelSweepEnd::Confirmed:
      co_return std::expected<void, ApiError>{};
    case orders::CancelSweepEnd::CancelFailed:
      co_return std::unexpected(
          ApiError::sync("Prerequisite order cancellation failed; no exit orders were sent"));
    case orders::CancelSweepEnd::NotFinal:
      co_return std::unexpected(ApiError::sync(
          "Order cancellation is not yet confirmed; no exit was sent. Reconcile orders before "
          "retrying."));
    case orders::CancelSweepEnd::StreamLost:
      co_return std::unexpected(
          ApiError::sync("Cancellation event stream unavailable; no exit was sent"));
    // Falls through to the Unauthorized below, the same answer a stop or login change gives while
    // waiting for the order lock.
    case orders::CancelSweepEnd::Stopped:
      break;
  }
  co_return std::unexpected(ApiError::unauthorized());
}

// One order to send, with its place in the request: if the leg at index 2 is cut into three, its
// slices are (2,0), (2,1) and (2,2). The pair goes into the slice's record, which lets results be
// matched to legs after interleaving has changed the order.
struct Slice {
  std::uint64_t source_index = 0;
  std::uint64_t slice_index = 0;
  ValidatedLeg leg;
};

// A leg that fails before slicing gets a single record under slice index 0, carrying the whole
// leg's quantity.
SliceRecord leg_failure(std::uint64_t source_index, std::int64_t quantity, const ApiError& e) {
  return failed_record(source_index, 0, quantity, e);
}

}  // namespace

rt::Task<SliceOutcome> place_slice_with_margin_retry(app::ZerodhaState state,
                                                     std::uint64_t generation, ValidatedLeg slice,
                                                     std::uint64_t source_index,
                                                     std::uint64_t slice_index,
                                                     std::int64_t requested,
                                                     std::uint64_t first_attempt) {
  // Stands only if the loop body does not run, that is when `first_attempt` is already 4 or more;
  // otherwise a failing attempt replaces it with its own error.
  ApiError last = ApiError::input("Margin retries exhausted");
  for (std::uint64_t attempt = first_attempt; attempt < kMarginAttempts; ++attempt) {
    ValidatedLeg leg = slice;
    // Computed from `requested`, not from the previous attempt, so reductions don't compound. With
    // 400 requested and a lot size of 50, attempts 0 to 3 send 400, 300, 200 and 100.
    leg.quantity = margin_attempt_quantity(requested, slice.lot_size, attempt);
    if (leg.disclosed_quantity) {
      // A disclosed quantity may not exceed the order's own: 350 disclosed on an attempt reduced
      // to 300 becomes 300, while 100 stays 100.
      leg.disclosed_quantity = std::min(*leg.disclosed_quantity, leg.quantity);
    }
    auto checked = placement_checks(state, generation, leg);
    if (checked) checked = kite::validate_order_variety(leg.variety);
    if (!checked) {
      // A refused check ends the slice at once; a smaller quantity is tried only after a margin
      // rejection from Kite.
      last = std::move(checked.error());
      break;
    }
    // The ledger learns the outcome from the mutation itself, which reports it even if this
    // task is gone by then; `recorded` tells whether it did.
    auto recorded = std::make_shared<std::atomic<bool>>(false);
    // Captures are copies because the recorder may run after this frame is gone. The copied `leg`
    // has the reduced quantity, so the ledger gets what was really sent. An outcome that is
    // neither acknowledged nor unknown writes nothing to it.
    kite::OutcomeRecorder recorder = [state, generation, leg,
                                      recorded](const std::expected<std::string, ApiError>& r) {
      const auto outcome = error::mutation_outcome(r);
      if (outcome.is_acknowledged()) {
        (void)record_acknowledged_placement(*state.kite_session, *state.placement_ledger,
                                            generation, *r, leg);
      } else if (outcome.is_unknown()) {
        (void)record_unknown_placement(*state.kite_session, *state.placement_ledger, generation,
                                       leg);
      }
      recorded->store(true);
    };
    // Repeats the checks since the login, the ledger or the position may change between the first
    // pass and the moment of sending.
    kite::PreSendCheck presend = [state, generation, leg] {
      return placement_checks(state, generation, leg);
    };
    auto form = kite_order_form(leg);
    auto sent =
        co_await kite::kite_place_order(*state.kite_client, leg.variety, std::move(form),
                                        generation, std::move(presend), std::move(recorder));
    if (sent) {
      SliceOutcome out;
      // The record is built before the moves below, while `leg` and the order id still hold their
      // values.
      out.record =
          accepted_record(source_index, slice_index, leg.quantity, requested, attempt, *sent);
      // The entry names the attempt to use next: a slice acknowledged on attempt 1 is retried from
      // attempt 2 if Kite rejects it later.
      out.follow_up = MarginWatchEntry{std::move(leg), std::move(*sent), source_index,
                                       slice_index,    requested,        attempt + 1};
      co_return out;
    }
    last = std::move(sent.error());
    // With the outcome unknown the order may exist at Kite, so another attempt could place it
    // twice. The ledger entry makes later placements of this login refuse until orders are
    // reconciled. `recorded` keeps the same outcome from being entered a second time here.
    if (error::failed_mutation(last).is_unknown()) {
      if (!recorded->load()) {
        (void)record_unknown_placement(*state.kite_session, *state.placement_ledger, generation,
                                       leg);
      }
      break;
    }
    const auto* broker = last.get_if<ApiError::Broker>();
    // Another attempt needs a definite refusal by the broker with exactly this error type; other
    // errors end the slice.
    if (broker == nullptr || broker->error_type != "MarginException") break;
    // Leaves before the warning announces a round that won't come. After attempt 3 the record
    // therefore carries Kite's own margin error.
    if (attempt + 1 >= kMarginAttempts) break;
    flog::warn(kBatchTarget, "Confirmed margin rejection; retrying a reduced lot quantity",
               {flog::text("operation", "margin_retry"), flog::number("source", source_index),
                flog::number("slice", slice_index), flog::number("next_round", attempt + 1)});
  }
  // Reports the originally requested quantity, not the reduced one of the last attempt, and gives
  // the watch nothing to follow.
  co_return SliceOutcome{failed_record(source_index, slice_index, requested, last), std::nullopt};
}

namespace {

// Waits for order events, and for a margin rejection of a followed order places a reduced one in
// its stead. `entries` is keyed by order id and shrinks as rejections are handled; a retry that is
// acknowledged puts its new id back in.
rt::Task<void> margin_retry_watch(app::ZerodhaState state, std::uint64_t generation,
                                  module_events::EventReceiver events,
                                  broker::SessionReceiver session,
                                  std::map<std::string, MarginWatchEntry> entries) {
  const auto& clock = order_clock(state);
  // One deadline covers the whole watch. Orders placed by a retry get the time that is left, not a
  // fresh period.
  const rt::TimePoint deadline = clock.now() + kMarginWatchLimit;
  broker::Pending<broker::EventItem<module_events::EventPtr>> pending;
  while (!entries.empty()) {
    auto waited = co_await broker::select_order_event_or_timeout(state.token, session, deadline,
                                                                 events, pending, clock);
    auto* item = std::get_if<broker::EventItem<module_events::EventPtr>>(&waited);
    // Ends on the deadline, shutdown or a session change (no event item), and on a lagged or
    // closed receiver (item without value), after which a rejection could have been missed.
    if (item == nullptr || !item->has_value()) co_return;
    // Three steps: the pointer into the variant, the value in the item, then the shared event.
    const module_events::BackendEvent& event = ***item;
    if (event.event != "order" || !is_margin_rejection_event(event.data)) continue;
    const auto id = event.data.find("order_id");
    if (id == event.data.end() || !id->is_string()) continue;
    const auto found = entries.find(id->get<std::string>());
    if (found == entries.end()) continue;
    MarginWatchEntry entry = std::move(found->second);
    // Taken out before the retry, so a repeated rejection report for the same order id finds no
    // entry and can't cause a second placement.
    entries.erase(found);

    if (!gate(state, generation)) co_return;
    // A slice placed on attempt 3 arrives with next_attempt 4, so no fraction is left; this is
    // announced and the other entries are still followed.
    if (entry.next_attempt >= kMarginAttempts) {
      (void)publish_retry_exhausted(*state.kite_session, generation, state.trading_events);
      continue;
    }
    // The batch that spawned this watch holds the same lock until it returns, so a retry can't mix
    // with its last steps. The guard lives for one loop pass and is released before the next event
    // is awaited.
    auto locked = co_await broker::select_order_lock_or_timeout(state.token, session,
                                                                state.order_lock, deadline, clock);
    auto* guard = std::get_if<rt::AsyncMutex::Guard>(&locked);
    if (guard == nullptr) co_return;
    // The wait for the lock may have used up the time or outlived the login, so both are looked at
    // again before an order is sent.
    if (!gate(state, generation) || clock.now() >= deadline) co_return;
    flog::warn(
        kBatchTarget, "Confirmed margin rejection; retrying a reduced lot quantity",
        {flog::text("operation", "margin_retry"), flog::number("source", entry.source_index),
         flog::number("slice", entry.slice_index), flog::number("next_round", entry.next_attempt)});
    auto retried = co_await place_slice_with_margin_retry(
        state, generation, entry.slice, entry.source_index, entry.slice_index,
        entry.requested_quantity, entry.next_attempt);
    // Published under the id of the rejected order, which ties the new result to the order it
    // replaces. If publishing is refused, the watch ends.
    auto published = publish_retry_result(*state.kite_session, generation, state.trading_events,
                                          entry.order_id, retried.record);
    if (!published) co_return;
    if (retried.follow_up) {
      // The id is copied out first because the next line moves the entry that contains it.
      std::string next_id = retried.follow_up->order_id;
      entries.insert_or_assign(std::move(next_id), std::move(*retried.follow_up));
    }
  }
}

}  // namespace

void spawn_margin_retry_watch(app::ZerodhaState state, std::uint64_t generation,
                              module_events::EventReceiver order_events,
                              std::vector<MarginWatchEntry> entries) {
  // Without an executor the entries are dropped with a warning: the slices stay acknowledged, but
  // a later margin rejection is not retried.
  if (entries.empty() || !state.executor) {
    if (!entries.empty()) {
      flog::warn(kBatchTarget, "Margin rejection watch not started: no back-end executor",
                 {flog::text("operation", "margin_retry")});
    }
    return;
  }
  std::map<std::string, MarginWatchEntry> by_id;
  // Turns the list into a map for lookup by order id; should an id occur twice, the later entry
  // wins.
  for (auto& e : entries) {
    std::string id = e.order_id;
    by_id.insert_or_assign(std::move(id), std::move(e));
  }
  auto session = state.kite_session->subscribe_session_watch();
  // Executor, task group and session watch are taken from `state` before it is moved into the
  // coroutine, since the evaluation order of call arguments is unspecified.
  auto ex = state.executor;
  auto tasks = state.tasks;
  (void)tasks.spawn(ex, "margin retry watch",
                    margin_retry_watch(std::move(state), generation, std::move(order_events),
                                       std::move(session), std::move(by_id)));
}

rt::Task<std::expected<BatchOutcome, ApiError>> run_order_batch(app::ZerodhaState state,
                                                                PlaceOrders request) {
  using Result = std::expected<BatchOutcome, ApiError>;
  if (!state.kite_session || !state.kite_client)
    co_return std::unexpected(ApiError::unauthorized());
  // 1. Account.
  if (request.client_id) {
    // Applies only when the request names a client. A session that doesn't know its user id is
    // refused too, as the account can't be confirmed.
    const auto identity = state.kite_session->session_identity();
    if (!identity.user_id || *identity.user_id != *request.client_id) {
      co_return std::unexpected(
          ApiError::input("Client ID does not match the authenticated account"));
    }
  }
  // The back end's own executor for the margin watch (a bare state in tests has none).
  if (!state.executor) state.executor = co_await rt::asio::this_coro::executor;
  // 2. Readiness.
  auto ready = require_trading_ready(state);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // From here on the batch is bound to this generation; the later gates compare against it.
  const std::uint64_t generation = *ready;
  // 3. Exclusion: the trading operations lock, unless the back end stops or the login changes.
  auto session = state.kite_session->subscribe_session_watch();
  // The session watch is subscribed before this wait, so a login change that happens while queued
  // for the lock ends the wait.
  auto locked = co_await broker::select_order_lock(state.token, session, state.order_lock);
  // `guard` points into `locked`, which lives until the coroutine ends. The lock is thus held
  // through cancelling, placing and the summary, and released on each early return.
  auto* guard = std::get_if<rt::AsyncMutex::Guard>(&locked);
  if (guard == nullptr) co_return std::unexpected(ApiError::unauthorized());
  // 4-5.
  auto ok = gate(state, generation);
  // Asked again because the login may have changed or readiness been lost while waiting for the
  // lock.
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  if (request.orders.empty() || request.orders.size() > kMaxBatchLegs) {
    co_return std::unexpected(ApiError::input("A batch must contain between 1 and 100 order legs"));
  }
  // Comes before the cancellation step, so a login with an unreconciled placement doesn't have its
  // open orders cancelled for a batch that would then be refused.
  ok = refuse_while_outcome_unknown(state, generation);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  // 6-7. Cancel first, confirmed on the trading channel (subscribed before anything is sent).
  auto confirmations = state.trading_events.subscribe();
  if (request.cancel_all_orders_first) {
    auto confirmed = co_await cancel_open_orders_first(state, generation, session, confirmations);
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  }
  // 8. Prepare the legs in request order; the watch's receiver sees every event from here on.
  auto follow_events = state.trading_events.subscribe();
  std::vector<SliceRecord> records;
  std::vector<std::vector<Slice>> prepared;
  prepared.reserve(request.orders.size());
  std::size_t slice_count = 0;
  // Every leg's master row in one blocking read; its failure becomes each leg's failure.
  std::vector<std::uint32_t> tokens;
  tokens.reserve(request.orders.size());
  for (const auto& intent : request.orders) tokens.push_back(intent.instrument_token);
  // std::unique removes only neighbouring duplicates, hence the sort: tokens 5, 3, 5 become 3, 5
  // and two rows are looked up for three legs.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  auto rows = co_await lookup_master_rows(std::move(tokens), state);
  for (std::size_t i = 0; i < request.orders.size(); ++i) {
    OrderIntent& intent = request.orders[i];
    // Copied now because validation moves the intent away, and failure records further down still
    // need the quantity.
    const std::int64_t quantity = intent.quantity;
    auto gated = gate(state, generation);
    if (!gated) {
      // From this loop on, a lost login is a failure of the leg and no longer of the request, so
      // the caller still gets one record for each leg that fails here.
      records.push_back(leg_failure(i, quantity, gated.error()));
      continue;
    }
    if (!rows) {
      records.push_back(leg_failure(i, quantity, rows.error()));
      continue;
    }
    auto leg = validate_against_rows(std::move(intent), *rows);
    if (!leg) {
      records.push_back(leg_failure(i, quantity, leg.error()));
      continue;
    }
    // An early check on the whole leg, before slicing; placement_checks repeats it per slice with
    // the quantity about to be sent.
    auto exit_ok = reconcile_exit_quantity(state, *leg, generation);
    if (!exit_ok) {
      records.push_back(leg_failure(i, quantity, exit_ok.error()));
      continue;
    }
    auto slices = protect_and_slice_leg(state, std::move(*leg));
    if (!slices) {
      records.push_back(leg_failure(i, quantity, slices.error()));
      continue;
    }
    std::vector<Slice> leg_slices;
    leg_slices.reserve(slices->size());
    for (std::size_t s = 0; s < slices->size(); ++s) {
      leg_slices.push_back(Slice{i, s, std::move((*slices)[s])});
    }
    slice_count += leg_slices.size();
    prepared.push_back(std::move(leg_slices));
  }
  // 9.
  if (slice_count > kMaxBatchSlices) {
    co_return std::unexpected(ApiError::input("A batch may contain at most 400 local slices"));
  }
  // 10. Interleave: slice 0 of every leg, then slice 1, ...; 11. BUY first, then SELL.
  auto phases = broker_core::orders::split_by_side(
      broker_core::orders::interleave_by_round(std::move(prepared)),
      [](const Slice& slice) { return slice.leg.transaction_type == "BUY"; });
  std::vector<MarginWatchEntry> follow_ups;
  std::vector<Slice>* const sides[] = {&phases.buys, &phases.sells};
  for (auto* side : sides) {
    if (side == &phases.sells && phases.pause()) {
      // Ends early on shutdown or a login change; the gates then refuse each slice.
      (void)co_await broker::select_sleep_or_cancel(
          state.token, session, broker_core::orders::kSidePause, order_clock(state));
    }
    for (auto& slice : *side) {
      // Read before the next statement moves the leg away. It is this slice's quantity, not the
      // leg's, and the base for its margin fractions.
      const std::int64_t requested = slice.leg.quantity;
      // Awaited before the next slice starts, so an unknown outcome is in the ledger by the time
      // the following slice runs its checks, which then refuse it.
      auto placed = co_await place_slice_with_margin_retry(state, generation, std::move(slice.leg),
                                                           slice.source_index, slice.slice_index,
                                                           requested, 0);
      records.push_back(std::move(placed.record));
      if (placed.follow_up) follow_ups.push_back(std::move(*placed.follow_up));
    }
  }
  // 12-13.
  spawn_margin_retry_watch(state, generation, std::move(follow_events), std::move(follow_ups));
  // Records stand in the order they were made: legs that failed in preparation first, then slices
  // in sending order, so readers match them by their indexes and not by position.
  BatchOutcome outcome = summarize_order_batch(std::move(records));
  flog::info(kBatchTarget, "Order batch finished; acknowledgements are not fills",
             {flog::text("operation", "order_batch"), flog::number("accepted", outcome.succeeded),
              flog::number("failed", outcome.failed)});
  co_return Result(std::move(outcome));
}

rt::Task<foundation::net::Response> place_order_batch(app::ZerodhaState state,
                                                      PlaceOrders request) {
  auto current = co_await rt::asio::this_coro::executor;
  auto ex = task_executor(state, std::move(current));
  // A task of the back end's group: the batch goes on when the request goes away.
  auto tasks = state.tasks;
  // `state` is moved into the batch here, which is why the executor and the task group were copied
  // out before.
  auto batch =
      tasks.spawn(ex, "order batch", run_order_batch(std::move(state), std::move(request)));
  if (!batch) co_return error::api_error_response(ApiError::unauthorized());
  auto joined = co_await batch->join();
  // Two layers of failure: the outer one means the task itself didn't finish properly, the inner
  // one is the error run_order_batch returned.
  if (!joined) co_return error::api_error_response(ApiError::storage("Order batch task failed"));
  if (!*joined) co_return error::api_error_response(std::move(joined->error()));
  co_return foundation::net::Response::json(200, batch_outcome_json(**joined));
}

}  // namespace zerodha_backend::trading::execution
