/*
 * Runs one batch of orders: an optional cancel sweep, a plan that slices and orders the legs, two
 * submission phases with buys ahead of sells, then a log line and a JSON reply. The entry point is
 * the last function and the ones before it are its steps. One tally runs through them: planning
 * puts in the refused legs, each phase appends its answered and failed slices, and both the log
 * line and the reply derive their counts from those entries, so the shape of an entry is also the
 * input of kotak_batch_outcome. The margin watch list, guarded by its own mutex, is shared with
 * background tasks that may outlive the batch.
 */
#include "revud-iri-diradad/src/trading/batch/execute.h"

#include "broker-core/src/orders/batch_rules.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/trading/batch/cancel_first.h"
#include "revud-iri-diradad/src/trading/batch/margin_watch.h"
#include "revud-iri-diradad/src/trading/batch/prepare.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/orders/results.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace revud_iri_diradad::trading::batch {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using nlohmann::json;

namespace {

constexpr std::string_view kExecuteTarget = "revud_iri_diradad::trading::batch";

// ["a", "b"]: each text quoted and escaped.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += foundation::json::write(json(items[i]));
  }
  out += "]";
  return out;
}

// The entry of a leg that preparation turned down. It has no "state" member, which
// kotak_batch_outcome reads as "rejected".
json refused_entry(std::size_t source_index, std::string error) {
  return {{"success", false},
          {"order_id", nullptr},
          {"source_index", source_index},
          {"error", std::move(error)}};
}

// Derives the outcome from the entries again, by the same function the reply uses, so the log and
// the reply give the same counts. With 3 of 5 slices accepted it warns "3/5 succeeded, 2 failed or
// uncertain".
void log_summary(const KotakBatchTally& tally, std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const auto outcome = kotak_batch_outcome(tally.results);
  const std::string head = "[PLACE ORDER] Batch ";
  const std::string api = " (API: " + std::to_string(ms) + "ms) \u2014 ";
  const std::string total = std::to_string(outcome.total);
  const std::string ok = std::to_string(outcome.succeeded);
  const std::string bad = std::to_string(outcome.failed);
  // A named initializer_list keeps its backing array alive until the function ends, so all three
  // branches can pass it.
  const std::initializer_list<flog::Field> fields = {flog::text("operation", "place_orders")};
  if (!outcome.success) {
    flog::error(kExecuteTarget,
                head + "failed" + api + bad + "/" + total + " failed or uncertain, errors=" +
                    list_text(orders::kotak_batch_error_texts(tally.results)),
                fields);
  } else if (outcome.failed > 0) {
    flog::warn(kExecuteTarget,
               head + "partial" + api + ok + "/" + total + " succeeded, " + bad +
                   " failed or uncertain, ids=" +
                   list_text(orders::kotak_batch_order_numbers(tally.results)) +
                   ", errors=" + list_text(orders::kotak_batch_error_texts(tally.results)),
               fields);
  } else {
    flog::info(kExecuteTarget,
               head + "success" + api + ok + "/" + total +
                   " succeeded, ids=" + list_text(orders::kotak_batch_order_numbers(tally.results)),
               fields);
  }
}

}  // namespace

// Gives 0 for anything that is not plain digits after one optional "+": "+75" gives 75, while
// "-5", "7.5", "+" and an empty text give 0. A caller cannot tell these from a real "0".
std::uint64_t kotak_slice_quantity(std::string_view qt) {
  if (qt.starts_with('+')) qt.remove_prefix(1);
  if (qt.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : qt) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum; a 6 does not,
    // and the result is 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

broker_core::orders::BatchOutcome kotak_batch_outcome(std::span<const json> results) {
  std::vector<broker_core::orders::SliceRecord> records;
  records.reserve(results.size());
  for (const auto& entry : results) {
    broker_core::orders::SliceRecord r;
    const auto data = entry.find("data");
    const auto success = entry.find("success");
    // The type is tested before get<bool>, which throws on a value that is not a boolean. An
    // entry's "success" of true says only that the request was answered; the order number found in
    // "data" decides whether the slice counts.
    if (success != entry.end() && success->is_boolean() && success->get<bool>() &&
        data != entry.end()) {
      r.order_id = kotak_reply_order_id(*data);
    }
    r.success = r.order_id.has_value();
    const auto state = entry.find("state");
    // The record says "accepted" where the entry says "acknowledged". Without an order number the
    // entry's own state is kept, so "unknown" stays apart from "rejected"; an entry with no state
    // text was refused before sending.
    r.state = r.success                                    ? "accepted"
              : state != entry.end() && state->is_string() ? state->get<std::string>()
                                                           : "rejected";
    const auto error = entry.find("error");
    if (error != entry.end() && error->is_string()) r.error = error->get<std::string>();
    records.push_back(std::move(r));
  }
  return broker_core::orders::summarize_order_batch(std::move(records));
}

json kotak_batch_reply(KotakBatchTally tally) {
  // Taken before the results are moved into the reply further down; after that move the tally no
  // longer holds them. A batch with no failures gets neither "error" nor "message".
  auto outcome = kotak_batch_outcome(tally.results);
  json reply = {{"success", outcome.success}};
  if (!outcome.success) {
    // Uncertain slices carry no text of their own: the outcome's message names them.
    reply["error"] = outcome.error.value_or(outcome.message);
  } else if (outcome.failed > 0) {
    reply["message"] = std::move(outcome.message);
  }
  reply["data"] = {{"total", outcome.total},
                   {"succeeded", outcome.succeeded},
                   {"failed", outcome.failed},
                   {"results", std::move(tally.results)}};
  return reply;
}

KotakBatchPlan kotak_plan_order_batch(const std::vector<routes::PlaceOrderRouteRequest>& legs,
                                      const market::registry::InstrumentRegistry& registry,
                                      const market::broadcast::KotakMarketState& prices) {
  KotakBatchPlan plan;
  auto prepared = prepare_order_leg(legs, registry, prices);
  KotakBatchTally& tally = plan.tally;
  tally.results.reserve(prepared.legs.size() + prepared.refused.size());
  // Refused legs go in first, so their entries precede those of placed slices whatever their
  // source index.
  for (auto& refusal : prepared.refused) {
    tally.results.push_back(refused_entry(refusal.source_index, std::move(refusal.error)));
  }
  // The slices of one leg are consecutive in the prepared list: each run is a group.
  std::vector<KotakBatchLeg> slices;
  slices.reserve(prepared.legs.size());
  std::vector<std::size_t> group_sizes;
  group_sizes.reserve(legs.size());
  std::size_t buys = 0;
  for (std::size_t i = 0; i < prepared.legs.size(); ++i) {
    auto& leg = prepared.legs[i];
    // The row found by the preparation: no second registry lookup per slice.
    auto payload = kotak_place_payload_from_leg(leg, *prepared.rows[i]);
    // A new group starts where the source index changes: indices 0, 0, 0, 1 give group sizes {3,
    // 1}. Looking back at the previous leg works because only its instrument_token was moved out,
    // not its source_index.
    if (i == 0 || prepared.legs[i - 1].source_index != leg.source_index) group_sizes.push_back(0);
    ++group_sizes.back();
    if (leg.side == orders::TransactionType::Buy) ++buys;
    // The payload is built above, before the token is moved out of the leg. The exit flag comes
    // from the original request, so source_index must be a valid index into `legs`; the flag later
    // keeps the slice out of margin retries.
    slices.push_back(KotakBatchLeg{std::move(leg.instrument_token), std::move(payload),
                                   leg.source_index, leg.side,
                                   legs[leg.source_index].exit_position});
  }
  // Both sizes are exact: 5 slices with 2 buys reserve 2 and 3.
  plan.buys.reserve(buys);
  plan.sells.reserve(slices.size() - buys);
  // The positions index `slices`. Walking them in order and appending to one side or the other
  // keeps the interleaved order within each side.
  for (const std::size_t at : broker_core::orders::interleaved_positions(group_sizes)) {
    auto& slice = slices[at];
    (slice.side == orders::TransactionType::Buy ? plan.buys : plan.sells)
        .push_back(std::move(slice));
  }
  return plan;
}

json kotak_batch_answered_entry(const KotakBatchLeg& slice, json reply,
                                const std::optional<std::string>& number) {
  // One entry per slice of a batch of up to a thousand legs: each member added at the end of
  // the object in name order, without the nested lists an initializer list builds first.
  json entry = json::object();
  // The hint at the end makes each insertion cheap only while the names ascend. A new member
  // belongs at its alphabetical place; elsewhere the map still sorts it, but has to search.
  auto& members = entry.get_ref<json::object_t&>();
  members.emplace_hint(members.end(), "data", std::move(reply));
  members.emplace_hint(members.end(), "order_id", number ? json(*number) : json(nullptr));
  members.emplace_hint(members.end(), "quantity", kotak_slice_quantity(slice.order.qt));
  members.emplace_hint(members.end(), "source_index", slice.source_index);
  members.emplace_hint(members.end(), "state", number ? "acknowledged" : "unknown");
  // True even without an order number, because Kotak did answer. Such a slice is still counted as
  // failed, since kotak_batch_outcome looks for the number.
  members.emplace_hint(members.end(), "success", true);
  return entry;
}

json kotak_batch_failed_entry(const KotakBatchLeg& slice, const KotakError& error,
                              bool margin_refusal) {
  // A margin refusal placed nothing, but its retry is under way: what the slice comes to is not
  // known yet.
  const auto state = margin_refusal ? broker_core::orders::MutationState::Unknown
                                    : error::kotak_failed_mutation(error).state();
  return {{"success", false},
          {"order_id", nullptr},
          {"source_index", slice.source_index},
          {"quantity", kotak_slice_quantity(slice.order.qt)},
          {"state", broker_core::orders::mutation_state_text(state)},
          {"rate_limited", error.kind() == KotakError::Kind::RateLimited},
          {"error", error::kotak_error_display(error)}};
}

rt::Task<std::vector<std::pair<std::size_t, std::string>>> kotak_submit_batch_phase(
    std::vector<KotakBatchLeg> slices, KotakBatchTally& tally, SharedMarginWatchMap watch,
    std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    lib::SharedKotakAppState state) {
  std::vector<std::pair<std::size_t, std::string>> accepted;
  if (slices.empty()) co_return accepted;
  std::vector<orders::KotakPlacePayload> payloads;
  payloads.reserve(slices.size());
  // Copied, not moved: the quantity and the rest of each slice are needed again for the result
  // entries and for a margin retry.
  for (const auto& slice : slices) payloads.push_back(slice.order);
  auto outcomes =
      co_await orders::kotak_place_orders_concurrently(state->order_submitter, std::move(payloads));
  auto ex = co_await rt::asio::this_coro::executor;
  for (auto& placement : outcomes) {
    // Outcomes arrive in completion order, so the position links each one back to its slice.
    const KotakBatchLeg& slice = slices[placement.position];
    if (placement.outcome) {
      // Read before the reply is moved into the entry on the next statement.
      auto number = kotak_reply_order_id(*placement.outcome);
      tally.results.push_back(
          kotak_batch_answered_entry(slice, std::move(*placement.outcome), number));
      // Without a number there is nothing to match against the order feed, so the slice is neither
      // reported as accepted nor watched.
      if (!number) continue;
      accepted.emplace_back(slice.source_index, *number);
      if (slice.exit_position) continue;
      auto guard = co_await watch->mutex.lock();
      // Round 0 marks the first placement at full size. The lock is held for this one insert and
      // released at the end of the iteration.
      watch->entries.insert_or_assign(*number, MarginWatchEntry{slice, 0});
      continue;
    }
    const KotakError& error = placement.outcome.error();
    // Exit slices are left out, so a margin refusal of one is recorded by its own error state and
    // starts no retry.
    const bool margin = !slice.exit_position && kotak_is_margin_refusal(error);
    tally.results.push_back(kotak_batch_failed_entry(slice, error, margin));
    if (margin) {
      // Named first: GCC 12 copies an aggregate coroutine argument bit by bit.
      MarginWatchEntry entry{slice, 0};
      (void)state->tasks.spawn(
          ex, "margin retry",
          kotak_margin_retry_task(std::move(entry), registry, state->order_submitter, watch));
    }
  }
  co_return accepted;
}

rt::Task<std::expected<json, KotakError>> kotak_execute_order_batch(lib::SharedKotakAppState state,
                                                                    routes::PlaceOrdersBody body) {
  // Started before the sweep, so the logged milliseconds include the cancellations and the pause
  // between the sides, not only the placing.
  const auto started = std::chrono::steady_clock::now();
  auto registry = state->market->kotak_registry_snapshot();
  if (!registry) co_return std::unexpected(KotakError::kotak("market registry not loaded"));
  if (body.orders.empty()) {
    co_return json{{"error", "orders cannot be empty"}, {"success", false}};
  }
  // Runs ahead of planning, so the legs are prepared with the market state as it is after the
  // wait. An unreadable order book is returned as an error, an unconfirmed sweep as a refusal
  // value; either way nothing is placed.
  if (body.cancel_all_orders_first) {
    auto swept = co_await kotak_cancel_working_orders_first(state);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    if (!swept->confirmed) co_return json{{"error", kCancelAllIncomplete}, {"success", false}};
  }

  auto plan = kotak_plan_order_batch(body.orders, *registry, *state->market);
  KotakBatchTally& tally = plan.tally;
  std::vector<KotakBatchLeg>& buys = plan.buys;
  std::vector<KotakBatchLeg>& sells = plan.sells;
  // A new list for each batch, shared by the watcher, both phases and the retry tasks; the last
  // holder frees it.
  auto watch = std::make_shared<MarginWatchMap>();
  auto ex = co_await rt::asio::this_coro::executor;
  // Subscribed here, before anything is placed, so no rejection of this batch is missed.
  (void)state->tasks.spawn(
      ex, "margin watch",
      watch_order_feed_for_margin_rejection(state->trading_events.subscribe(), watch, registry,
                                            state->order_submitter));
  // The sizes must be read here, before the vectors are moved into the phases.
  const bool both_sides = broker_core::orders::pause_between_sides(buys.size(), sells.size());
  // Each phase is awaited to its end before the next begins, so the tally is appended to by one
  // phase at a time and needs no lock. It lives in this coroutine's frame, which outlasts both
  // phases.
  co_await kotak_submit_batch_phase(std::move(buys), tally, watch, registry, state);
  if (both_sides) co_await rt::sleep(broker_core::orders::kSidePause);
  co_await kotak_submit_batch_phase(std::move(sells), tally, watch, registry, state);

  // Logged before the tally is moved into the reply.
  log_summary(tally, std::chrono::steady_clock::now() - started);
  co_return kotak_batch_reply(std::move(tally));
}

}  // namespace revud_iri_diradad::trading::batch
