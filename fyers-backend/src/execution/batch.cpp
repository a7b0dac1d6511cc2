/*
 * Places the slices of a prepared Fyers order batch one after another and gathers their outcomes
 * into one JSON answer. fyers_place_order_batch runs preparation and dispatch as a task of the
 * state's group, while fyers_dispatch_order_batch enters at dispatch in the caller's own task.
 * Dispatch runs the cancel sweep if asked, then takes the slices, BUYs ahead, through plan_slice
 * (reconcile, read the fill generation, check the exit) and send_slice (journal, send, settle).
 * The flags `refused` and `stop_rest` travel back by reference and decide whether later slices may
 * go out. The shared order book is read under `trading_mu`, which is released before a co_await.
 */
#include "fyers-backend/src/execution/batch.h"

#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/batch_rules.h"
#include "broker-core/src/orders/cancel_first.h"
#include "broker-core/src/orders/replan.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/fixed_members.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/select.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/execution/journal.h"
#include "fyers-backend/src/execution/mutation.h"
#include "fyers-backend/src/execution/order_body.h"
#include "fyers-backend/src/execution/order_lookup.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/lookups.h"
#include "fyers-backend/src/state/order_update.h"
#include "fyers-backend/src/state/reconcile.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace fyers_backend::execution {

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace core = broker_core::orders;
using nlohmann::json;

constexpr std::string_view kBatchTarget = "fyers_backend::execution::batch";

// The sweep, the pauses and the fill deadline read this one clock, so time points taken in
// different functions can be compared.
const rt::MonotonicClock& limits_clock(const state::FyersState& state) {
  return *state.client->limits->clock;
}

// `filled_quantity` as a number: a JSON number, or a text read as a decimal number.
std::optional<double> filled_of(const json& order) {
  auto it = order.find("filled_quantity");
  if (it == order.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "25" gives 25, while "25 lots" and an empty text give
  // nothing. from_chars also accepts "inf" and "nan", which is why the caller tests isfinite.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string status_of(const json& order) {
  // A missing or non-text status becomes an empty text, which equals none of the statuses compared
  // here, so such an order counts as not yet finished unless fyers_order_is_terminal says
  // otherwise.
  auto it = order.find("status");
  return it != order.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One confirmation round: true when every order is CANCELLED now; a fill or another end stops.
rt::Task<std::expected<bool, std::string>> cancellations_confirmed(
    std::shared_ptr<state::FyersState> state, std::vector<std::string> ids) {
  bool all = true;
  for (const auto& id : ids) {
    auto fetch = fyers_fetch_order(state, id);
    auto order = co_await std::move(fetch);
    if (!order) {
      // A fetch cut short by the stop is the stop's.
      if (state->client->stop.is_cancelled())
        co_return std::unexpected(std::string(kCancelStopped));
      co_return std::unexpected(std::move(order.error()));
    }
    const std::string status = status_of(*order);
    const auto filled = filled_of(*order);
    // Fills are tested before the status: an order that reads CANCELLED with 25 filled has still
    // changed the position, so it must end the sweep instead of counting as a confirmed
    // cancellation.
    if ((filled && std::isfinite(*filled) && *filled > 0) || status == "COMPLETE") {
      co_return std::unexpected(std::string(kFilledWhileCancelling));
    }
    // COMPLETE was dealt with above, so what remains here is an order that ended some other way
    // and cannot become CANCELLED by waiting longer.
    if (state::fyers_order_is_terminal(*order) && status != "CANCELLED") {
      co_return std::unexpected(std::string(kCancelNotConfirmed));
    }
    // The loop goes on after an open order, so a fill on a later id is still noticed in this
    // round. An empty id list returns true.
    if (status != "CANCELLED") all = false;
  }
  co_return all;
}

// The confirmation pause: the round's 250 ms, the stop, or an order-socket report of one of the
// watched orders since `seen`, whichever comes first.
rt::Task<core::CancelWait> confirmation_pause(std::shared_ptr<state::FyersState> state,
                                              rt::TimePoint deadline, std::uint64_t seen) {
  const auto now = limits_clock(*state).now();
  // The deadline is tested before the stop, so when both have come the answer is Deadline.
  if (now >= deadline) co_return core::CancelWait::Deadline;
  const auto& stop = state->client->stop;
  if (stop.is_cancelled()) co_return core::CancelWait::Stopped;
  struct Stopped {};
  struct Again {};
  using Woken = std::variant<Stopped, Again>;
  auto stopped = [&stop](rt::Selection<Woken>& s) -> rt::Task<void> {
    co_await stop.cancelled();
    s.finish(Woken(Stopped{}));
  };
  // The round is cut to the time left: with 100 ms to the deadline it sleeps 100 ms, not 250, and
  // the next call then returns Deadline.
  auto round = [&state, until = std::min(deadline, now + kCancelConfirmRound)](
                   rt::Selection<Woken>& s) -> rt::Task<void> {
    co_await limits_clock(*state).sleep_until(until);
    s.finish(Woken(Again{}));
  };
  auto reported = [&state, seen](rt::Selection<Woken>& s) -> rt::Task<void> {
    // A false result from the wait finishes nothing, so the pause is then ended by the stop or the
    // timed round.
    if (co_await state->cancel_watch_reports.wait(seen)) s.finish(Woken(Again{}));
  };
  const Woken woken =
      co_await rt::select_first<Woken>(std::move(stopped), std::move(round), std::move(reported));
  if (std::holds_alternative<Stopped>(woken)) co_return core::CancelWait::Stopped;
  // The timed round and a socket report both come back as Report, since either one just calls for
  // fetching the orders again.
  co_return core::CancelWait::Report;
}

// Cancel first, on broker core's sweep: Fyers' cancel-all, its rounds of fetches, 250 ms apart
// unless the order socket reports one of the cancelled orders sooner.
rt::Task<std::expected<void, std::string>> cancel_open_orders_first(
    std::shared_ptr<state::FyersState> state) {
  core::CancelSweepPort<std::string> port;
  // A failure part-way is the sweep's CancelFailed; its text is the batch's answer.
  std::string cancel_failure;
  // Lives in this coroutine's frame, as do `cancel_failure` and `seen`. The port's callbacks hold
  // references to them, so the sweep must be awaited to its end before this function returns.
  std::optional<state::FyersCancelWatch> watch;
  // Taken before each round's fetches: a report that comes while they run ends the next pause.
  std::uint64_t seen = 0;
  port.cancel_working = [state, &cancel_failure,
                         &watch]() -> rt::Task<std::expected<core::CancelRound, std::string>> {
    auto cancel = fyers_cancel_all_orders(state);
    auto cancelled = co_await std::move(cancel);
    // A failed cancel-all still returns a round, with the order ids its error carries, and not an
    // error. The text is set aside in `cancel_failure`, because CancelFailed below brings no text
    // of its own.
    if (!cancelled) {
      cancel_failure = cancelled.error().error;
      co_return core::CancelRound{std::move(cancelled.error().order_ids), 1};
    }
    core::CancelRound round;
    if (auto it = cancelled->find("order_ids"); it != cancelled->end() && it->is_array()) {
      for (const auto& id : *it) {
        if (id.is_string()) round.acknowledged.push_back(id.get<std::string>());
      }
    }
    watch.emplace(state, round.acknowledged);
    co_return round;
  };
  port.all_final =
      [state,
       &seen](const std::vector<std::string>& ids) -> rt::Task<std::expected<bool, std::string>> {
    seen = state->cancel_watch_reports.epoch();
    // cancellations_confirmed takes the ids by value, so its task owns a copy and does not depend
    // on how long the sweep keeps its vector.
    return cancellations_confirmed(state, ids);
  };
  port.wait = [state, &seen](rt::TimePoint deadline) -> rt::Task<core::CancelWait> {
    return confirmation_pause(state, deadline, seen);
  };
  port.clock = state->client->limits->clock;
  port.limit = kCancelConfirmLimit;
  auto sweep = core::cancel_working_orders_first(std::move(port));
  auto swept = co_await std::move(sweep);
  // A round that gave up has its own text, such as kFilledWhileCancelling, and that text becomes
  // the batch's answer.
  if (!swept) co_return std::unexpected(std::move(swept.error()));
  switch (*swept) {
    case core::CancelSweepEnd::Confirmed:
      break;
    case core::CancelSweepEnd::CancelFailed:
      co_return std::unexpected(std::move(cancel_failure));
    case core::CancelSweepEnd::NotFinal:
    case core::CancelSweepEnd::StreamLost:
      co_return std::unexpected(std::string(kCancelNotTerminal));
    case core::CancelSweepEnd::Stopped:
      co_return std::unexpected(std::string(kCancelStopped));
  }
  // The slices that follow are checked against the book, so it is reconciled after the
  // cancellations are confirmed. If that fails, the batch ends with no slice sent.
  auto reconcile = state::fyers_reconcile_snapshot(state);
  co_return co_await std::move(reconcile);
}

// E1: whether every accepted BUY of the batch is COMPLETE in the book within 30 s.
rt::Task<bool> buys_filled(std::shared_ptr<state::FyersState> state, std::uint64_t generation,
                           std::vector<std::string> ids) {
  const auto deadline = limits_clock(*state).now() + kBuyFillLimit;
  for (;;) {
    {
      auto current = client::fyers_current_session(state);
      auto session = co_await std::move(current);
      // The fills waited for belong to the session the batch was prepared under; another
      // generation ends the wait at once, and the SELLs are not sent.
      if (!session || session->session_generation != generation) co_return false;
    }
    {
      auto reconcile = state::fyers_reconcile_snapshot(state);
      if (!co_await std::move(reconcile)) co_return false;
    }
    {
      // The lock covers just this scan. Its block closes before the sleep below, so the coroutine
      // does not suspend while holding it.
      std::lock_guard lock(state->trading_mu);
      bool all = true;
      for (const auto& id : ids) {
        auto it = state->trading.orders.find(id);
        // An accepted order that the book does not show yet is treated as still open and looked
        // for again in the next round.
        if (it == state->trading.orders.end()) {
          all = false;
          continue;
        }
        const std::string status = status_of(*it->second);
        if (status == "COMPLETE") continue;
        // An order that ended without being COMPLETE will not fill any further, so waiting out the
        // 30 s would gain nothing.
        if (state::fyers_order_is_terminal(*it->second)) co_return false;
        all = false;
      }
      if (all) co_return true;
    }
    const auto now = limits_clock(*state).now();
    // The deadline is tested after the book, so the last moment still gets a look: with 200 ms
    // left the sleep is 200 ms, then one more reconciliation and scan run before false is
    // returned.
    if (now >= deadline) co_return false;
    auto sleep = client::fyers_sleep_or_stop(state, std::min(deadline, now + kBuyFillRound));
    if (!co_await std::move(sleep)) co_return false;
  }
}

// Sorts send errors by their wording, and case counts. A match keeps the journal entry, and
// anything else removes it, so rewording an error text in the client can change whether an order
// that may be live stays on record.
bool is_unknown_text(std::string_view text) {
  return text.find("unknown") != std::string_view::npos ||
         text.find("interrupted") != std::string_view::npos ||
         text.find("reconcile mutations") != std::string_view::npos;
}

// The state follows from the text: one that contains "unknown" gives an Unknown record, any other
// a Refused one.
core::SliceRecord failed(const OrderSlice& slice, std::string text) {
  const auto state = text.find("unknown") != std::string::npos ? core::MutationState::Unknown
                                                               : core::MutationState::Refused;
  return core::failed_record(slice.source_index, slice.slice_index, slice.leg.quantity,
                             std::move(text), state);
}

core::SliceRecord unknown(const OrderSlice& slice, std::string text,
                          std::optional<std::string> order_id = std::nullopt) {
  auto record = core::failed_record(slice.source_index, slice.slice_index, slice.leg.quantity,
                                    std::move(text), core::MutationState::Unknown);
  // Copied here and moved on the next line; swapping the two lines would leave `order_id` with a
  // moved-from value.
  record.order_id = order_id;
  record.appOrderID = std::move(order_id);
  return record;
}

void log_slice(const OrderSlice& slice, const core::SliceRecord& record) {
  flog::info(kBatchTarget, "Fyers order slice settled",
             {flog::number("source_index", slice.source_index),
              flog::number("slice_index", slice.slice_index), flog::text("state", record.state),
              flog::text("order_id", record.order_id.value_or(""))});
}

// Whether the sender refused the slice, sending nothing, because fills or a reconciliation moved
// the book after the slice was planned.
bool moved_before_sending(const core::SliceRecord& record) {
  // Compares with the exact texts of the client, so a slice is planned again just for these two
  // refusals. A record in any state but "rejected" does not qualify, since its order may have
  // reached Fyers.
  const std::string text = record.error.value_or("");
  return record.state == "rejected" &&
         (text == client::kFyersPositionsChanged || text == client::kFyersNotReady);
}

// E8-E14 for one slice that passed its checks: journalled, sent once, settled.
rt::Task<core::SliceRecord> send_slice(std::shared_ptr<state::FyersState> state,
                                       const OrderSlice& slice, std::uint64_t fill_generation,
                                       foundation::fs::FileSystem& fs, bool& stop_rest) {
  auto correlation = fyers_batch_correlation_id();
  if (!correlation) co_return failed(slice, std::string(kFyersNoCorrelationId));
  const std::string id = std::move(*correlation);
  json body = fyers_slice_order_body(slice, id);
  // Held until this coroutine ends, so it spans the journal write, the send and the settling.
  FyersInFlightMark marked(state, id);
  // The intent is put in the journal and saved before the request leaves. If the process dies
  // after sending, the entry is already on disk; if the save fails, the entry is taken out again
  // and nothing is sent.
  fyers_put_pending_intent(*state, id, fyers_slice_journal_copy(body));
  {
    auto save = fyers_save_pending_intents(state, fs);
    auto saved = co_await std::move(save);
    if (!saved) {
      fyers_remove_pending_intent(*state, id);
      co_return failed(slice, std::move(saved.error()));
    }
  }
  // The body still carries the protection key, which the client's hook replaces. `fill_generation`
  // is the book's count at planning time and lets the client refuse the order when fills have come
  // in since.
  auto send =
      client::fyers_send_request(fill_generation, "POST", state, "/orders/sync", body, true);
  auto answer = co_await std::move(send);
  if (!answer) {
    // The entry is left in the journal on this path, because the order may exist at Fyers.
    if (is_unknown_text(answer.error())) {
      co_return unknown(slice, fyers_batch_unknown_text(id) +
                                   ". Review orders before clearing the hold; do not retry "
                                   "automatically.");
    }
    // Nothing is open at Fyers after a plain refusal, so the entry goes. If the journal cannot be
    // saved, that error takes the place of the refusal text in the record.
    fyers_remove_pending_intent(*state, id);
    auto save = fyers_save_pending_intents(state, fs);
    auto saved = co_await std::move(save);
    co_return failed(slice, saved ? std::move(answer.error()) : std::move(saved.error()));
  }
  auto it = answer->is_object() ? answer->find("id") : answer->end();
  const std::string order_id = lib::fyers_json_text(it != answer->end() ? &*it : nullptr);
  // Fyers answered without an error but gave no usable id. The order may be live, so the entry
  // stays and the outcome is unknown, not failed.
  if (order_id.empty()) {
    co_return unknown(
        slice, fyers_batch_unknown_text(id) + ": broker acknowledgement omitted the order ID");
  }
  // E14. Fyers holds the order: its id is reported whatever follows.
  json ack = body;
  // The book row is made from the body that was sent, with the id from the answer laid over it.
  // The filled quantity starts at 0 because an acknowledgement is not a fill.
  ack["id"] = order_id;
  ack["status"] = 4;
  ack["symbol"] = slice.instrument->symbol;
  ack["filledQty"] = 0;
  // The price in `body` dates from planning, and the hook priced the order again at dispatch. The
  // limit really sent is not known here, so none is shown.
  if (ack.contains(kProtectionKey)) ack.erase("limitPrice");
  std::expected<json, std::string> order;
  {
    const auto catalog = state::fyers_catalog_snapshot(*state);
    order =
        normalize::fyers_normalize_order(ack, state->client->settings.client_id, catalog->symbols);
  }
  if (!order) {
    // The order is live at Fyers: its outcome here is unknown, and the entry holds the gate.
    stop_rest = true;
    co_return unknown(slice, std::move(order.error()), order_id);
  }
  (*order)["instrument"] = normalize::fyers_instrument_descriptor(*slice.instrument);
  (*order)["exit_position"] = slice.leg.exit_position;
  // The order goes into the book before its intent is removed, so there is no moment at which
  // neither of them shows it.
  state::fyers_apply_order_update(*state, std::move(*order));
  fyers_remove_pending_intent(*state, id);
  auto record = core::accepted_record(slice.source_index, slice.slice_index, slice.leg.quantity,
                                      slice.leg.quantity, 0, order_id);
  auto save = fyers_save_pending_intents(state, fs);
  // The entry is already gone from memory, so a failed save puts it back. The record stays a
  // success, since Fyers holds the order, but it carries a warning and `stop_rest` keeps later
  // slices from being sent.
  if (!co_await std::move(save)) {
    fyers_put_pending_intent(*state, id, fyers_slice_journal_copy(std::move(body)));
    record.warning = std::string(kJournalAfterAccept);
    stop_rest = true;
  }
  co_return record;
}

// E5-E13: one plan of a slice on the book as it stands. `refused` is set when the slice failed
// before its send (the reconciliation or the exit check).
rt::Task<core::SliceRecord> plan_slice(std::shared_ptr<state::FyersState> state,
                                       const OrderSlice& slice, foundation::fs::FileSystem& fs,
                                       bool& stop_rest, bool& refused) {
  bool synced = false;
  {
    std::lock_guard lock(state->trading_mu);
    synced = state->trading.synced;
  }
  if (!synced) {
    auto reconcile = state::fyers_reconcile_snapshot(state);
    if (auto done = co_await std::move(reconcile); !done) {
      refused = true;
      co_return failed(slice, std::move(done.error()));
    }
  }
  // Read before the exit check, and the order matters. A fill that lands after this read makes the
  // number stale and the client refuses the slice; read after the check, a fill between the two
  // would go unnoticed.
  std::uint64_t fill_generation = 0;
  {
    std::lock_guard lock(state->trading_mu);
    fill_generation = state->trading.fill_generation;
  }
  if (auto exit = state::fyers_check_exit_intent(*state, slice.leg, std::nullopt); !exit) {
    refused = true;
    co_return failed(slice, std::move(exit.error()));
  }
  auto send = send_slice(state, slice, fill_generation, fs, stop_rest);
  co_return co_await std::move(send);
}

// Phases C to F, in the calling task.
rt::Task<std::expected<json, std::string>> dispatch(std::shared_ptr<state::FyersState> state,
                                                    FyersPreparedBatch batch,
                                                    foundation::fs::FileSystem& fs) {
  using Result = std::expected<json, std::string>;
  // A sweep that fails answers for the whole batch with one text and no slice records, as nothing
  // has been placed yet.
  if (batch.cancel_all_orders_first) {
    auto cancel = cancel_open_orders_first(state);
    if (auto swept = co_await std::move(cancel); !swept) {
      co_return Result(std::unexpected(std::move(swept.error())));
    }
  }
  // D. Every BUY first; Fyers needs no pause between the sides.
  auto sides = core::split_by_side(std::move(batch.slices), [](const OrderSlice& slice) {
    return slice.leg.transaction_type == "BUY";
  });
  std::vector<OrderSlice> order = std::move(sides.buys);
  for (auto& slice : sides.sells) order.push_back(std::move(slice));

  std::vector<core::SliceRecord> records;
  records.reserve(order.size());
  // Once set, later slices are not sent but still get a record, so the loop continues instead of
  // breaking. For SELL 1, BUY 2, BUY 3 where BUY 3 is refused, SELL 1 comes last, skips the fill
  // wait and is recorded with kEarlierLegFailed.
  bool failure = false;
  bool first_sell = false;
  std::optional<std::string> session_lost;
  std::vector<std::string> accepted_buys;
  for (const auto& slice : order) {
    const std::string& side = slice.leg.transaction_type;
    if (side == "SELL" && !first_sell) {
      first_sell = true;
      // The wait runs at most once, before the first SELL, and is skipped when that SELL will fail
      // anyway or when no BUY was accepted.
      if (!failure && !accepted_buys.empty()) {
        auto wait = buys_filled(state, batch.session_generation, accepted_buys);
        if (!co_await std::move(wait)) failure = true;
      }
    }
    // Tested before `failure`, which is also set when the session is lost; the other way round,
    // later slices would show kEarlierLegFailed instead of the session's own text.
    if (session_lost) {
      records.push_back(failed(slice, *session_lost));
      continue;
    }
    if (failure) {
      records.push_back(failed(slice, std::string(kEarlierLegFailed)));
      continue;
    }
    // E3. A lost session fails this slice and the rest; the earlier results still go back.
    auto current = client::fyers_current_session(state);
    auto session = co_await std::move(current);
    if (!session) {
      session_lost = std::move(session.error());
      failure = true;
      records.push_back(failed(slice, *session_lost));
      continue;
    }
    // A different session is not a lost one: this slice gets the session text, and the later ones
    // fall to kEarlierLegFailed.
    if (session->session_generation != batch.session_generation) {
      failure = true;
      records.push_back(failed(slice, std::string(kSessionChangedBeforeDispatch)));
      continue;
    }
    // E5-E13. The order socket reports an earlier slice's fill at any moment, and a report with
    // fills unsyncs the book: the sender then refuses a slice planned before it, sending nothing.
    // Such a slice is planned again on the reconciled book, a bounded number of times.
    bool refused = false;
    bool stop_rest = false;
    // The callbacks hold references to this iteration's flags and slice, which stay alive because
    // the plan is awaited within the same iteration. The flags start afresh for each slice, not
    // for each attempt.
    std::function<rt::Task<core::SliceRecord>()> attempt = [&state, &slice, &fs, &stop_rest,
                                                            &refused]() {
      return plan_slice(state, slice, fs, stop_rest, refused);
    };
    std::function<bool(const core::SliceRecord&)> again =
        [&refused, &stop_rest](const core::SliceRecord& sent) {
          // A failed reconciliation or exit check, or an order already accepted or uncertain, must
          // not lead to a second attempt.
          return !refused && !stop_rest && moved_before_sending(sent);
        };
    auto plan = core::plan_slice_until_sent(std::move(attempt), std::move(again));
    core::SliceRecord record = co_await std::move(plan);
    if (refused) {
      failure = true;
      records.push_back(std::move(record));
      continue;
    }
    // `stop_rest` can come with a success, when the order was accepted but the journal could not
    // be saved. The slice is reported as accepted and still blocks those after it.
    if (!record.success || stop_rest) failure = true;
    if (record.success && side == "BUY") accepted_buys.push_back(*record.order_id);
    log_slice(slice, record);
    records.push_back(std::move(record));
  }
  // F.
  const auto outcome = core::summarize_order_batch(std::move(records));
  flog::info(kBatchTarget, "Fyers order batch finished; acknowledgements are not fills",
             {flog::number("accepted", outcome.succeeded), flog::number("failed", outcome.failed)});
  // The orders have been sent by now, so a failure to encode loses the answer but not the orders;
  // log_slice has already written their ids.
  try {
    co_return Result(fyers_batch_outcome_json(outcome));
  } catch (const json::exception&) {
    co_return Result(std::unexpected(std::string(kUnableToEncodeBatch)));
  }
}

rt::Task<std::expected<json, std::string>> run_batch(std::shared_ptr<state::FyersState> state,
                                                     json body, foundation::fs::FileSystem& fs) {
  auto prepare = fyers_prepare_order_batch(state, std::move(body));
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The batch moves into dispatch's frame and stays there after its slices are taken out, so
  // `execution_lock` is held until the last slice has settled.
  auto run = dispatch(state, std::move(*prepared), fs);
  co_return co_await std::move(run);
}

}  // namespace

std::optional<std::string> fyers_batch_correlation_id() {
  // One id per slice: the random bits come from a block drawn once per 4 KiB.
  auto uuid = foundation::crypto::Uuid::random_v4_buffered();
  if (!uuid) return std::nullopt;
  std::string id("zq");
  // Nine bytes give 18 hex digits, so with "zq" the id is 20 characters long. Version and variant
  // take 6 of the 72 bits, leaving 66 random ones.
  id += foundation::crypto::to_hex(std::span(uuid->bytes()).first<9>());
  return id;
}

json fyers_slice_order_body(const OrderSlice& slice, std::string_view correlation_id) {
  json body = fyers_order_body(slice.leg, *slice.instrument, correlation_id);
  // NaN fails this comparison and gets no protection key, while infinity passes it and is written
  // as a null percent.
  if (slice.leg.market_protection && *slice.leg.market_protection > 0.0) {
    static const json shape = foundation::json::fixed_members_shape({"percent", "token"});
    const double percent = *slice.leg.market_protection;
    json protection = shape;
    foundation::json::FixedMembers members(protection);
    members.put("percent", std::isfinite(percent) ? json(percent) : json());
    members.put("token", slice.instrument->token);
    body[kProtectionKey] = std::move(protection);
  }
  return body;
}

json fyers_slice_journal_copy(json body) {
  // The protection key itself stays in the copy. A body without the key is returned unchanged,
  // with its limit price.
  if (body.contains(kProtectionKey)) {
    body.erase("limitPrice");
    body["price_policy"] = kProtectedPricePolicy;
  }
  return body;
}

std::string fyers_batch_unknown_text(std::string_view correlation_id) {
  std::string text = "Fyers order outcome unknown (";
  text += correlation_id;
  text += ")";
  return text;
}

rt::Task<std::expected<json, std::string>> fyers_dispatch_order_batch(
    std::shared_ptr<state::FyersState> state, FyersPreparedBatch prepared,
    foundation::fs::FileSystem& fs) {
  auto run = dispatch(std::move(state), std::move(prepared), fs);
  co_return co_await std::move(run);
}

rt::Task<std::expected<json, std::string>> fyers_place_order_batch(
    std::shared_ptr<state::FyersState> state, json body, foundation::fs::FileSystem& fs) {
  // Copied out before the call below moves `state`: the order in which arguments are evaluated is
  // not fixed, so reading `state->tasks` there could meet an emptied pointer. `fs` goes in by
  // reference and must outlive the task, not just this call.
  auto where = state->tasks;
  // A task of the back end's group: the batch goes on when the caller goes away.
  auto run = core::run_mutation_task(std::move(where), "fyers order batch",
                                     run_batch(state, std::move(body), fs));
  auto done = co_await std::move(run);
  // Two results are nested here: the outer one says whether the group ran the task to its end, the
  // inner one is the batch's own answer or text.
  if (!done) co_return std::unexpected(std::string(client::kFyersBrokerStopping));
  co_return std::move(*done);
}

}  // namespace fyers_backend::execution
